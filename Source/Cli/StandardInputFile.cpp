/*
 * Copies a WAV stream from standard input into a temporary file, so that the rest of the program
 * can treat it as a file on disk. The constructor makes the folder, registers it for cleanup and
 * runs the whole copy; the destructor deletes the folder. Bytes go from read through the stream
 * decoder, which yields float samples, to a writer that encodes them again and patches the header
 * at the end. Failures are not thrown: the reason is left in problem, so a caller must look there
 * before using the file.
 */
#include "StandardInputFile.h"

#include "CliSupport/OutputFiles.h"
#include "Live/PcmStream.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace korvex::cli
{
    namespace
    {
        // A TMPDIR that is unset, empty or relative is passed over for /tmp, so the folder never
        // depends on the working folder.
        juce::File temporaryFolderBase()
        {
            const auto* tmpdir = std::getenv ("TMPDIR");
            return juce::File (tmpdir != nullptr && *tmpdir == '/' ? juce::String::fromUTF8 (tmpdir) : juce::String ("/tmp"));
        }

        /** A WAV file written as the samples come: the stream's own sample format, each
            sample turned back into the bytes it was decoded from, and the sizes filled in
            at the end (as RF64 past 4 GiB). */
        class CopyWriter
        {
        public:
            CopyWriter (std::unique_ptr<juce::FileOutputStream> target, const StreamFormat& streamFormat)
                : out (std::move (target)), format (streamFormat)
            {
                const auto isFloat = format.format == SampleFormat::f32;
                const auto bytesPerSample = format.bytesPerFrame() / format.numChannels;
                // Both the RIFF size and the data size start as zero, because the length of the
                // stream is not known until it ends; complete() seeks back to fill them in.
                out->write ("RIFF\0\0\0\0WAVE", 12);
                // Room for the ds64 chunk of RF64, should the copy grow past 4 GiB.
                out->write ("JUNK", 4);
                // 28 bytes is what the body of a ds64 chunk takes: three 64-bit sizes and a 32-bit
                // table length, 8 + 8 + 8 + 4. The header can thus become RF64 in place, without
                // moving any samples.
                out->writeInt (28);
                out->writeRepeatedByte (0, 28);
                out->write ("fmt ", 4);
                out->writeInt (16);
                // The WAV format tag: 3 for floating point, 1 for integer PCM.
                out->writeShort ((short) (isFloat ? 3 : 1));
                out->writeShort ((short) format.numChannels);
                out->writeInt ((int) format.sampleRate);
                out->writeInt ((int) format.sampleRate * format.bytesPerFrame());
                out->writeShort ((short) format.bytesPerFrame());
                out->writeShort ((short) (8 * bytesPerSample));
                out->write ("data\0\0\0\0", 8);
                // The header takes 12 + 36 + 24 + 8 = 80 bytes, so the samples start at 80 and the
                // data size sits in the four bytes before, at 76.
                dataStart = out->getPosition();
            }

            bool write (const std::vector<float>& samples)
            {
                bytes.clear();

                for (const auto sample : samples)
                {
                    switch (format.format)
                    {
                        // 8-bit WAV samples are unsigned around 128: 0.5 becomes 64 + 128 = 192,
                        // -1.0 becomes 0, and 1.0 would give 256 and is held at 255.
                        case SampleFormat::u8: bytes.push_back ((char) (juce::jlimit (0, 255, (int) std::lround (sample * 128.0f) + 128))); break;
                        case SampleFormat::s16: putLittle ((juce::uint32) (juce::int32) std::lround (sample * 32768.0f), 2); break;
                        case SampleFormat::s24: putLittle ((juce::uint32) (juce::int32) std::lround (sample * 8388608.0f), 3); break;
                        case SampleFormat::s32:
                            // Worked out in double, as a float cannot hold every 32-bit value. A
                            // sample of 1.0 gives 2147483648, one more than fits, and is limited
                            // to 2147483647.
                            putLittle ((juce::uint32) (juce::int32) juce::jlimit (-2147483648.0, 2147483647.0, std::round ((double) sample * 2147483648.0)), 4);
                            break;
                        case SampleFormat::f32:
                        {
                            juce::uint32 bits = 0;
                            std::memcpy (&bits, &sample, 4);
                            putLittle (bits, 4);
                            break;
                        }
                    }
                }

                return out->write (bytes.data(), bytes.size());
            }

            /** Fills in the sizes; false when the file could not be completed. */
            bool complete()
            {
                // Taken before the padding byte, which a chunk's own size must not count. Nine
                // bytes of samples give a data size of 9, one byte of padding and a RIFF size of
                // 80 + 10 - 8 = 82.
                const auto dataSize = (juce::uint64) (out->getPosition() - dataStart);

                if (dataSize & 1u)
                    out->writeByte (0);

                const auto riffSize = (juce::uint64) out->getPosition() - 8;

                if (riffSize <= 0xffffffffu)
                {
                    out->setPosition (4);
                    out->writeInt ((int) (juce::uint32) riffSize);
                    out->setPosition (dataStart - 4);
                    out->writeInt ((int) (juce::uint32) dataSize);
                }
                else
                {
                    out->setPosition (0);
                    // These 16 bytes cover the RIFF header and the JUNK name, turning the reserved
                    // chunk into ds64. The 32-bit sizes are set to all ones, which tells a reader
                    // to take the 64-bit ones from ds64.
                    out->write ("RF64\xff\xff\xff\xffWAVEds64", 16);
                    out->writeInt (28);
                    out->writeInt64 ((juce::int64) riffSize);
                    out->writeInt64 ((juce::int64) dataSize);
                    out->writeInt64 ((juce::int64) (dataSize / (juce::uint64) format.bytesPerFrame()));
                    out->writeInt (0);
                    out->setPosition (dataStart - 4);
                    out->writeInt (-1);
                }

                // Flushed first, so that a write failing only now is still seen in the status.
                out->flush();
                return out->getStatus().wasOk();
            }

        private:
            void putLittle (juce::uint32 value, int count)
            {
                // Lowest byte first, as WAV wants it. A negative sample keeps its two's complement
                // bytes: -2 in 16 bits is written as FE FF.
                for (int i = 0; i < count; ++i)
                    bytes.push_back ((char) (value >> (8 * i)));
            }

            std::unique_ptr<juce::FileOutputStream> out;
            StreamFormat format;
            juce::int64 dataStart = 0;
            std::vector<char> bytes;
        };
    }

    StandardInputFile::StandardInputFile()
    {
        // Without this the program would sit waiting for someone to type a WAV file.
        if (::isatty (STDIN_FILENO) == 1)
        {
            problem = "standard input is a terminal; pipe a WAV stream into it";
            return;
        }

        auto pattern = temporaryFolderBase().getChildFile ("korvex-stdin-XXXXXX").getFullPathName().toStdString();
        {
            // Held from before the folder exists until it is registered: a signal between the two
            // would leave behind a folder the cleanup knows nothing of. The hold ends before the
            // copy, which may take long.
            const CleanupSignalsHeldBack held;

            if (::mkdtemp (pattern.data()) == nullptr)
            {
                problem = "could not make a temporary folder in " + temporaryFolderBase().getFullPathName() + ": " + juce::String (std::strerror (errno));
                return;
            }

            folder = juce::File (juce::String::fromUTF8 (pattern.c_str()));
            slot = registerPendingFolder (folder, true);
        }

        file = folder.getChildFile ("stdin.wav");
        copy();
    }

    StandardInputFile::~StandardInputFile()
    {
        // The folder is unset when the constructor gave up before making one; then there is
        // nothing to delete and no slot to give back.
        if (folder == juce::File())
            return;

        const CleanupSignalsHeldBack held;
        folder.deleteRecursively();
        unregisterPendingFolder (slot);
    }

    void StandardInputFile::copy()
    {
        PcmStreamDecoder decoder;
        std::unique_ptr<CopyWriter> writer;
        std::vector<char> buffer (1 << 16);
        std::vector<float> frames;
        const auto diskFailure = "could not write a temporary copy to " + file.getFullPathName() + " (is the disk full?)";

        // The writer is made at the first samples, since the format is known only once the decoder
        // has read the header. A stream without samples therefore makes no file, and a null writer
        // later tells that case apart.
        const auto write = [&] {
            if (frames.empty())
                return true;

            if (writer == nullptr)
            {
                auto stream = file.createOutputStream();

                if (stream == nullptr || stream->failedToOpen())
                {
                    problem = "could not write a temporary copy to " + file.getFullPathName();
                    return false;
                }

                writer = std::make_unique<CopyWriter> (std::move (stream), decoder.getFormat());
            }

            if (writer->write (frames))
                return true;

            problem = diskFailure;
            return false;
        };

        for (;;)
        {
            const auto got = ::read (STDIN_FILENO, buffer.data(), buffer.size());

            // A signal interrupted the read before any byte came; nothing is lost, so it is tried
            // again.
            if (got < 0 && errno == EINTR)
                continue;

            if (got < 0)
            {
                problem = "could not be read: " + juce::String (std::strerror (errno));
                return;
            }

            frames.clear();

            if (got == 0)
            {
                // The end of input may still release samples the decoder held, so they are written
                // before leaving the loop.
                decoder.finish (frames);

                if (! write())
                    return;

                break;
            }

            if (! decoder.addBytes (buffer.data(), (size_t) got, frames))
            {
                // The decoder's hint at --raw belongs to monitor; analyze reads WAV alone.
                problem = decoder.getProblem().upToFirstOccurrenceOf (" (use --raw", false, false);
                return;
            }

            if (! write())
                return;

            if (decoder.reachedEndOfData())
                break;
        }

        // The order matters: a missing header also means no writer, so it is told first, and
        // complete() runs only when there is a writer. The note on leftover bytes is set only for
        // a copy that succeeded.
        if (! decoder.hasFormat())
            problem = "the stream ended before its header did";
        else if (writer == nullptr)
            problem = "the stream holds no samples";
        else if (! writer->complete())
            problem = diskFailure;
        else if (decoder.getLeftoverBytes() > 0)
            note = "the last " + juce::String (decoder.getLeftoverBytes()) + " bytes do not make a whole frame and were left out";
    }
}
