/*
 * Feeds a detector the blocks of its plan, from either of two sources that give the same sample
 * values. One loop decides which blocks are read, carries each channel's last sample over to the
 * next block, reports progress and ends the pass; the source is a callable handed to it. An opened
 * file whose frames are plain 16- or 24-bit WAV data is read and decoded here from its own stream,
 * and everything else goes through the format reader. Both sources must fill the whole buffer,
 * with zeros where the file has no samples.
 */
#include "Detector.h"

#include <cstring>

namespace korvex
{
    namespace
    {
        void readBlock (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer, int firstChannel,
                        juce::int64 position, int numSamples)
        {
            // The first channel alone is read as the analysis always has; others go through
            // the general read, which converts samples the same way and skips the channels
            // whose destination is null.
            if (buffer.getNumChannels() == 1 && firstChannel == 0)
            {
                reader.read (&buffer, 0, numSamples, position, true, false);
                return;
            }

            // The reader numbers its destinations from channel 0, so the channels before the first
            // wanted one get null entries. For one channel from firstChannel 1 the list is a null
            // and one pointer, and two channels are asked for.
            std::vector<float*> destinations ((size_t) firstChannel, nullptr);

            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                destinations.push_back (buffer.getWritePointer (channel));

            reader.read (destinations.data(), (int) destinations.size(), position, numSamples);
        }

        /** The pass over blocks that read (buffer, position, numSamples) fills. */
        template <typename Read>
        bool passBlocks (juce::uint64 fileLength, Detector& detector, EventSink& events, AnalysisObserver& observer, Read read)
        {
            const auto plan = detector.getPlan();

            // An empty plan returns before any read, and without a call to finish.
            if (plan.start >= plan.end || plan.numChannels <= 0 || plan.blockSize <= 0)
                return false;

            juce::AudioBuffer<float> buffer (plan.numChannels, plan.blockSize);
            juce::AudioBuffer<float> sampleBefore (plan.numChannels, 1);
            std::vector<float> previous ((size_t) plan.numChannels, 0.0f);
            bool previousIsCurrent = true;   // false after a block passed over unread

            for (auto position = plan.start;;)
            {
                const bool wanted = detector.needsBlock (position);

                if (wanted)
                {
                    // With blocks of 10000, if the block at 10000 was passed over, the one at
                    // 20000 first needs sample 19999. The first block of a pass never comes here,
                    // so position - 1 cannot wrap, and its previous samples stay 0 even when the
                    // plan starts later in the file.
                    if (! previousIsCurrent)
                    {
                        read (sampleBefore, position - 1, 1);

                        for (int channel = 0; channel < plan.numChannels; ++channel)
                            previous[(size_t) channel] = sampleBefore.getSample (channel, 0);
                    }

                    // The block is read at full size even when it crosses plan.end, so a detector
                    // can be handed samples beyond its end.
                    read (buffer, position, plan.blockSize);
                    detector.processBlock ({ position, buffer.getArrayOfReadPointers(), previous.data(), plan.numChannels, plan.blockSize },
                                           events);

                    for (int channel = 0; channel < plan.numChannels; ++channel)
                        previous[(size_t) channel] = buffer.getSample (channel, plan.blockSize - 1);
                }

                previousIsCurrent = wanted;
                position += (juce::uint64) plan.blockSize;
                observer.progressChanged ((int) juce::jmin ((juce::uint64) 100, (position * 100) / fileLength));

                // Asked before the end test, so a stop after the very last block still answers
                // true and leaves finish uncalled.
                if (observer.shouldAbort())
                    return true;

                if (position >= plan.end)
                {
                    detector.finish (events);
                    return false;
                }
            }
        }

        /** A WAV file of 16- or 24-bit integer frames with nothing between them. */
        struct PlainFrames
        {
            juce::int64 dataStart = 0;
            int frameSize = 0, bytesPerSample = 0;
        };

        std::optional<PlainFrames> findPlainFrames (const OpenedAudioFile& opened)
        {
            const auto& reader = *opened.reader;
            const auto bits = (int) reader.bitsPerSample;

            // The frame size must equal the channels times their bytes: stereo 24-bit gives 2 * 24
            // / 8 = 6. Frames with padding, such as 8 bytes for the same samples, fail here and
            // are left to the reader.
            if (reader.getFormatName() != juce::WavAudioFormat().getFormatName() || ! opened.layout
                || reader.usesFloatingPointData || (bits != 16 && bits != 24)
                || opened.layout->frameSize != (int) reader.numChannels * bits / 8)
                return std::nullopt;

            return PlainFrames { opened.layout->dataStart, opened.layout->frameSize, bits / 8 };
        }

        /** One channel of the frames as the reader gives it: left-aligned in 32 bits, then
            scaled by 1 / (2^31 - 1), so the values are the same to the bit. */
        void decodeChannel (const juce::uint8* frames, int count, int frameSize, int bytesPerSample, float* out) noexcept
        {
            // As a float, 0x7fffffff rounds to 2^31, so the scale is exactly 2^-31 and full
            // negative scale becomes -1.
            constexpr auto scale = 1.0f / static_cast<float> (0x7fffffff);

            if (bytesPerSample == 2)
            {
#if JUCE_LITTLE_ENDIAN
                if (frameSize == 2)
                {
                    // Mono 16-bit, the common recording: a widening the compiler vectorises.
                    for (int i = 0; i < count; ++i)
                    {
                        juce::int16 value;
                        std::memcpy (&value, frames + 2 * i, 2);
                        // Multiplying by 65536 moves the sample to the top 16 bits without
                        // shifting a negative number, and cannot overflow 32 bits. A value of
                        // 16384 becomes 2^30, and so 0.5.
                        out[i] = (float) ((juce::int32) value * 65536) * scale;
                    }

                    return;
                }
#endif

                for (int i = 0; i < count; ++i)
                {
                    const auto* p = frames + i * frameSize;
                    out[i] = (float) (juce::int32) ((juce::uint32) p[0] << 16 | (juce::uint32) p[1] << 24) * scale;
                }

                return;
            }

            for (int i = 0; i < count; ++i)
            {
                const auto* p = frames + i * frameSize;
                // The low byte stays zero and the sign lands in bit 31: bytes 00 00 40 make
                // 0x40000000, which is 0.5. At most 24 bits are significant, so the conversion to
                // float loses nothing.
                out[i] = (float) (juce::int32) ((juce::uint32) p[0] << 8 | (juce::uint32) p[1] << 16 | (juce::uint32) p[2] << 24) * scale;
            }
        }
    }

    bool runBlockPass (juce::AudioFormatReader& reader, juce::uint64 fileLength, Detector& detector,
                       EventSink& events, AnalysisObserver& observer)
    {
        const auto firstChannel = detector.getPlan().firstChannel;

        return passBlocks (fileLength, detector, events, observer, [&] (juce::AudioBuffer<float>& buffer, juce::uint64 position, int numSamples) {
            readBlock (reader, buffer, firstChannel, (juce::int64) position, numSamples);
        });
    }

    bool runBlockPass (const OpenedAudioFile& opened, Detector& detector, EventSink& events, AnalysisObserver& observer)
    {
        const auto frames = findPlainFrames (opened);
        juce::FileInputStream input (opened.file);

        // A file that cannot be opened a second time still has its reader, so the pass falls back
        // to that.
        if (! frames || ! input.openedOk())
            return runBlockPass (*opened.reader, opened.length, detector, events, observer);

        const auto plan = detector.getPlan();
        // Holds one full block of whole frames, all channels included. The pass asks the detector
        // for its plan again, so getPlan must give the same block size both times.
        juce::HeapBlock<juce::uint8> bytes ((size_t) plan.blockSize * (size_t) frames->frameSize);

        return passBlocks (opened.length, detector, events, observer, [&] (juce::AudioBuffer<float>& buffer, juce::uint64 position, int numSamples) {
            // Past the end of the file, and where it lost bytes since it was opened, the
            // reader gives zeros: so does this.
            const auto available = position < opened.length ? (int) juce::jmin ((juce::uint64) numSamples, opened.length - position) : 0;
            auto got = 0;

            // Counted in whole frames: a failed read counts as none, and a frame cut short is
            // dropped, so 1001 bytes of 4-byte frames give 250.
            if (available > 0 && input.setPosition (frames->dataStart + (juce::int64) position * frames->frameSize))
                got = juce::jmax (0, input.read (bytes, available * frames->frameSize)) / frames->frameSize;

            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            {
                auto* out = buffer.getWritePointer (channel);
                // Each channel starts at its own offset in the first frame, and decodeChannel then
                // steps by whole frames. The second channel of 24-bit stereo starts at byte 3 and
                // steps by 6.
                decodeChannel (bytes + (plan.firstChannel + channel) * frames->bytesPerSample, got, frames->frameSize,
                               frames->bytesPerSample, out);
                std::fill (out + got, out + numSamples, 0.0f);
            }
        });
    }
}
