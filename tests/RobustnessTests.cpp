/*
 * Builds damaged or lying audio files in memory, writes them to a temporary folder and checks that
 * the analysis still ends in a defined way. The byte builders at the top let a header disagree
 * with the samples behind it. The malformed-file tests pass such bytes to openReader and analyse,
 * or to an AudioProcessorThread, and compare length, glitch position or log ending with what the
 * samples really hold. The fault tests instead start from a sound file and disturb the
 * surroundings during or before a run: the log cannot be written, the log is deleted, or the audio
 * file shrinks.
 */
#include "TestSupport.h"

#include "AudioProcessorThread.h"

#include <cmath>
#include <unistd.h>

using namespace korvex;
using namespace korvex::test;

namespace
{
    /** A WAV file put together chunk by chunk, so that its header can lie. */
    struct WavBytes
    {
        juce::uint32 riffSize = 0;   // 0: the real size
        juce::uint16 formatTag = 1;
        juce::uint16 channels = 1;
        juce::uint32 sampleRate = 44100;
        juce::uint16 bits = 16;
        // An optional instead of the 0 that riffSize uses, so that a claimed data size of 0 can
        // still be told apart from no claim.
        std::optional<juce::uint32> dataSizeField;   // nothing: the real size
        juce::MemoryBlock data;
        bool dataBeforeFormat = false;
        bool emptyChunkBeforeData = false;
        juce::MemoryBlock chunkAfterData;

        // Builds the format and data chunks in streams of their own and joins them in the body
        // afterwards. Their order can then vary, and the RIFF size can be taken from the finished
        // body.
        juce::MemoryBlock build() const
        {
            juce::MemoryOutputStream fmt, dataChunk, out;
            // The product is cut to 16 bits. 1000 channels of 16 bits give 2000 bytes, but 40000
            // channels give 80000, which is stored as 14464.
            const auto frameBytes = (juce::uint16) (channels * bits / 8);
            fmt.write ("fmt ", 4);
            fmt.writeInt (16);
            // The casts to short and int only satisfy the stream's signatures. The bit pattern
            // stays, so 40000 channels still reach the file as 0x9C40.
            fmt.writeShort ((short) formatTag);
            fmt.writeShort ((short) channels);
            fmt.writeInt ((int) sampleRate);
            fmt.writeInt ((int) (sampleRate * frameBytes));
            fmt.writeShort ((short) frameBytes);
            fmt.writeShort ((short) bits);

            dataChunk.write ("data", 4);
            dataChunk.writeInt ((int) dataSizeField.value_or ((juce::uint32) data.getSize()));
            // No pad byte follows the data, although RIFF aligns chunks to even offsets. A chunk
            // placed after it is therefore only found where it should be when the data has an even
            // size.
            dataChunk << data;

            juce::MemoryOutputStream body;
            body.write ("WAVE", 4);

            // This branch writes neither the empty chunk nor chunkAfterData, so those two settings
            // have no effect together with dataBeforeFormat.
            if (dataBeforeFormat)
                body << dataChunk.getMemoryBlock() << fmt.getMemoryBlock();
            else
            {
                body << fmt.getMemoryBlock();

                if (emptyChunkBeforeData)
                {
                    body.write ("LIST", 4);
                    body.writeInt (0);
                }

                body << dataChunk.getMemoryBlock() << chunkAfterData;
            }

            out.write ("RIFF", 4);
            // The RIFF size leaves out its own 8 bytes of id and size. For 30000 samples of 16-bit
            // mono it is 4 + 24 + 8 + 60000 = 60036.
            out.writeInt ((int) (riffSize != 0 ? riffSize : (juce::uint32) body.getDataSize()));
            out << body.getMemoryBlock();
            return out.getMemoryBlock();
        }
    };

    // Returns bare little-endian samples without any header, ready for WavBytes::data. A negative
    // clickAt gives a tone without a click.
    juce::MemoryBlock int16Tone (size_t numSamples, int clickAt = -1)
    {
        const auto tone = toneWithClicks (numSamples, clickAt >= 0 ? std::vector<size_t> { (size_t) clickAt } : std::vector<size_t> {});
        juce::MemoryOutputStream out;

        // Scaling by 32767 instead of 32768 keeps a sample of 1.0 within the range of a short.
        for (auto sample : tone)
            out.writeShort ((short) std::lround (sample * 32767.0f));

        return out.getMemoryBlock();
    }

    juce::MemoryBlock floatSamples (const std::vector<float>& samples)
    {
        // The block takes a copy of the bytes, so the vector may go away afterwards. They are in
        // the host's byte order, which matches WAV only on a little-endian machine.
        return { samples.data(), samples.size() * sizeof (float) };
    }

    // Returns the description and not the finished bytes, so that a case can still change header
    // fields before it calls build().
    WavBytes float64Tone (size_t numSamples)
    {
        const auto tone = makeSine (numSamples, 1000.0, 44100.0);
        const std::vector<double> samples (tone.begin(), tone.end());
        WavBytes w;
        // Format tag 3 marks IEEE float samples in a WAV header; the default of 1 marks integer
        // PCM.
        w.formatTag = 3;
        w.bits = 64;
        w.data = { samples.data(), samples.size() * sizeof (double) };
        return w;
    }

    /** A 16-bit mono AIFF at 44.1 kHz with the given chunks between COMM and SSND. */
    juce::MemoryBlock aiffBytes (const std::vector<float>& tone, const juce::MemoryBlock& extraChunks = {}, int dataOffset = 0)
    {
        juce::MemoryOutputStream body;
        body.write ("AIFFCOMM", 8);
        // The COMM size: 2 bytes of channels, 4 of frame count, 2 of sample size and 10 of sample
        // rate.
        body.writeIntBigEndian (18);
        body.writeShortBigEndian (1);
        body.writeIntBigEndian ((int) tone.size());
        body.writeShortBigEndian (16);
        // AIFF stores the rate as a 10-byte extended float. The six bytes not listed here are zero
        // by the rules of aggregate initialisation.
        const juce::uint8 rate44100[10] = { 0x40, 0x0e, 0xac, 0x44 };
        body.write (rate44100, 10);
        body << extraChunks;
        body.write ("SSND", 4);
        // The chunk size includes the two 4-byte fields, offset and block size, that precede the
        // samples: 30000 samples give 60008.
        body.writeIntBigEndian (8 + (int) tone.size() * 2);
        // Only the header field changes. The samples still follow directly, so an offset other
        // than 0 makes the file point away from them: 100000 lies past the end of a file of about
        // 60 KB.
        body.writeIntBigEndian (dataOffset);
        body.writeIntBigEndian (0);

        for (auto sample : tone)
            body.writeShortBigEndian ((short) std::lround (sample * 32767.0f));

        juce::MemoryOutputStream out;
        out.write ("FORM", 4);
        out.writeIntBigEndian ((int) body.getDataSize());
        out << body.getMemoryBlock();
        return out.getMemoryBlock();
    }
}

TEST (MalformedFiles, EachEndsInAReadErrorOrASoundAnalysisOfWhatIsThere)
{
    struct Case
    {
        const char* what;
        // A function, so that the bytes of a case are built only when the loop reaches it.
        std::function<juce::MemoryBlock()> bytes;
        bool readable;
        juce::int64 expectedLength;   // -1: any length the data can hold
        const char* extension = ".wav";
    };

    // The lambdas below capture this by reference, so it has to outlive the case table.
    const auto tone = int16Tone (30000, 20000);

    // The expected lengths are whole frames in the bytes present, whatever the header claims. The
    // tone has 60000 bytes: at 2 bytes a frame that is 30000, with one byte cut off 29999, and
    // with 1000 channels, or 2000 bytes a frame, 30.
    const Case cases[] = {
        { "empty file", [] { return juce::MemoryBlock(); }, false, 0 },
        { "text named .wav", [] { return juce::MemoryBlock ("this is not audio\n", 18); }, false, 0 },
        { "no data", [] { return WavBytes().build(); }, true, 0 },
        { "data size larger than the file", [&] { WavBytes w; w.data = tone; w.dataSizeField = 2000000; return w.build(); }, true, 30000 },
        { "sizes of 0xFFFFFFFF", [&] { WavBytes w; w.data = tone; w.dataSizeField = 0xffffffffu; w.riffSize = 0xffffffffu; return w.build(); }, true, 30000 },
        { "truncated last sample", [&] { WavBytes w; w.data = tone; auto b = w.build(); b.setSize (b.getSize() - 1); return b; }, true, 29999 },
        { "data chunk before the format chunk", [&] { WavBytes w; w.data = tone; w.dataBeforeFormat = true; return w.build(); }, true, -1 },
        { "zero-length chunk", [&] { WavBytes w; w.data = tone; w.emptyChunkBeforeData = true; return w.build(); }, true, 30000 },
        { "sample rate 0", [&] { WavBytes w; w.data = tone; w.sampleRate = 0; return w.build(); }, false, 0 },
        { "sample rate of 2 MHz", [&] { WavBytes w; w.data = tone; w.sampleRate = 2000000; return w.build(); }, true, 30000 },
        { "zero channels", [&] { WavBytes w; w.data = tone; w.channels = 0; return w.build(); }, false, 0 },
        { "very many channels", [&] { WavBytes w; w.data = tone; w.channels = 1000; return w.build(); }, true, 30 },
        { "a broadcast chunk after the data that claims 4 GB", [&] {
             WavBytes w;
             w.data = tone;
             // Only the chunk's id and size are added, so the file ends where the claimed 4 GB
             // would begin.
             w.chunkAfterData.append ("bext\xff\xff\xff\xff", 8);
             return w.build();
         },
          true, 30000 },
        { "frames larger than the framework reads at once", [&] { WavBytes w; w.data = tone; w.channels = 3000; return w.build(); }, false, 0 },
        { "12-bit samples, which the framework does not convert", [&] { WavBytes w; w.data = tone; w.bits = 12; return w.build(); }, false, 0 },
        { "64-bit float with no data, whose header the framework keeps only for samples", [] { return float64Tone (0).build(); }, false, 0 },
        { "64-bit float, last frame cut", [] { auto b = float64Tone (30000).build(); b.setSize (b.getSize() - 3); return b; }, true, 29999 },
        { "64-bit float, data size larger than the file", [] { auto w = float64Tone (30000); w.dataSizeField = 2000000; return w.build(); }, true, 30000 },
        { "64-bit float stereo, sizes of 0xFFFFFFFF", [] {
             // The mono tone is relabelled as stereo: 240000 bytes at 16 bytes a frame leave 15000
             // frames.
             auto w = float64Tone (30000);
             w.channels = 2;
             w.dataSizeField = 0xffffffffu;
             w.riffSize = 0xffffffffu;
             return w.build();
         },
          true, 15000 },
        { "64-bit integer samples", [] { auto w = float64Tone (30000); w.formatTag = 1; return w.build(); }, false, 0 },
        { "an AIFF whose data starts before the file", [] { return aiffBytes (toneWithClicks (30000, { 20000 }), {}, -100000); }, false, 0, ".aiff" },
        { "an AIFF whose data starts after the file", [] { return aiffBytes (toneWithClicks (30000, { 20000 }), {}, 100000); }, true, 0, ".aiff" },
        { "a channel count past 32767", [&] { WavBytes w; w.data = tone; w.channels = 40000; return w.build(); }, false, 0 },
        { "NaN and infinite float samples", [] {
             // Of this case only the length, the log's ending and the signal end are checked, not
             // how many errors the three odd samples cause.
             auto samples = makeSine (30000, 1000.0, 44100.0);
             samples[12000] = std::numeric_limits<float>::quiet_NaN();
             samples[15000] = std::numeric_limits<float>::infinity();
             samples[18000] = -std::numeric_limits<float>::infinity();
             WavBytes w;
             w.formatTag = 3;
             w.bits = 32;
             w.data = floatSamples (samples);
             return w.build();
         },
          true, 30000 },
    };

    TempFolder temp;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = temp.file (juce::String ("case") + c.extension);
        const auto bytes = c.bytes();
        file.replaceWithData (bytes.getData(), bytes.getSize());

        auto reader = openReader (file);
        // Fails in both directions: when a bad file opens and when a usable one is refused. A
        // mismatch ends the whole test, so later cases do not run.
        ASSERT_EQ (reader != nullptr, c.readable);

        if (reader == nullptr)
            continue;

        const auto analysis = analyse (file);
        const auto length = (juce::int64) analysis.result.lengthInSamples;

        // Without an exact length the file size sets the limit. A sample takes 2 bytes, so the
        // 60044 bytes of that case can hold at most 30022.
        if (c.expectedLength >= 0)
            EXPECT_EQ (length, c.expectedLength);
        else
            EXPECT_LE (length * 2, (juce::int64) bytes.getSize());

        // The closing rule comes last in the log, so finding it at the end shows that the analysis
        // ran through to its summary.
        EXPECT_TRUE (analysis.log.endsWith ("-------------------------------------\r\n\r\n"));
        EXPECT_LE (analysis.result.signalEnd, analysis.result.lengthInSamples);
    }
}

TEST (MalformedFiles, FlacIsAnalysedAsTheSamplesItReallyHolds)
{
    constexpr int toneLength = 100000;
    constexpr size_t clickAt = 20000;

    TempFolder temp;
    juce::FlacAudioFormat flac;
    const auto original = temp.file ("tone.flac");
    writeAudioFile (original, { toneWithClicks (toneLength, { clickAt }) }, 44100.0, 16, &flac);

    juce::MemoryBlock bytes;
    ASSERT_TRUE (original.loadFileAsData (bytes));

    // The stream info block follows "fLaC" and its own 4-byte header; the sample count
    // is the low 36 bits of the 8 bytes at offset 18.
    const auto withHeaderCount = [] (juce::MemoryBlock b, juce::uint64 count) {
        // The block is passed by value, so the edit leaves the caller's bytes untouched and one
        // original serves several cases.
        auto* p = static_cast<juce::uint8*> (b.getData()) + 18;
        juce::uint64 field = 0;

        // FLAC stores the field with its highest byte first, so shifting in from the left gives
        // its value on any host.
        for (int i = 0; i < 8; ++i)
            field = (field << 8) | p[i];

        // The upper 28 bits hold sample rate, channels and sample size and must survive. The count
        // has to stay below 2^36, or it would spill into them.
        field = (field & ~((juce::uint64 { 1 } << 36) - 1)) | count;

        // Writes the lowest byte to p[7] first and shifts the next one down, which restores the
        // big-endian order.
        for (int i = 7; i >= 0; --i, field >>= 8)
            p[i] = (juce::uint8) field;

        return b;
    };

    // Halves the bytes but leaves the header alone, so the copy still claims all 100000 samples.
    const auto cutShort = [] (juce::MemoryBlock b) { b.setSize (b.getSize() / 2); return b; };

    // The framework's own reader counts by decoding when the header leaves the count
    // open: the length that the cut file really decodes to.
    const auto cutFile = temp.file ("uncounted.flac");
    const auto uncounted = withHeaderCount (cutShort (bytes), 0);
    cutFile.replaceWithData (uncounted.getData(), uncounted.getSize());
    // The format takes over the released stream; the true makes it delete the stream when no
    // reader can be made.
    const std::unique_ptr<juce::AudioFormatReader> framework (flac.createReaderFor (cutFile.createInputStream().release(), true));
    const auto cutLength = (juce::uint64) framework->lengthInSamples;
    // The cut has to fall well behind the click and before the end of the tone. Otherwise the
    // click could be missing from the cut copy, or the copy would not be short at all.
    ASSERT_GT (cutLength, clickAt + 10000);
    ASSERT_LT (cutLength, (juce::uint64) toneLength);

    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
        juce::uint64 expectedLength;
    } cases[] = {
        { "a copy cut short", cutShort (bytes), cutLength },
        { "a stream that leaves the count open", withHeaderCount (bytes, 0), toneLength },
        { "a count of 2^36 - 1", withHeaderCount (bytes, (juce::uint64 { 1 } << 36) - 1), toneLength },
        { "a count of 2^32 + 5, which a 32-bit count would read as 5", withHeaderCount (bytes, (juce::uint64 { 1 } << 32) + 5), toneLength },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = temp.file ("case.flac");
        file.replaceWithData (c.bytes.getData(), c.bytes.getSize());

        const auto analysis = analyse (file);
        EXPECT_EQ (analysis.result.lengthInSamples, c.expectedLength);

        EXPECT_EQ (analysis.result.sineFrequency, 1000);
        // One click counts as two errors, here and in the other click tests.
        EXPECT_EQ (analysis.result.errorCount, 2u);
        ASSERT_FALSE (analysis.result.listedGlitches.isEmpty());
        EXPECT_EQ (analysis.result.listedGlitches.getFirst().position, clickAt);
    }
}

TEST (MalformedFiles, AiffWithDamagedMetadataIsAnalysedAsItsSamples)
{
    constexpr int toneLength = 60000;
    constexpr size_t clickAt = 20000;
    const auto tone = toneWithClicks (toneLength, { clickAt });

    // A marker chunk with real entries (id, position, empty padded name) and a claimed count.
    const auto markers = [] (int claimed, int real) {
        juce::MemoryOutputStream chunk;
        chunk.write ("MARK", 4);
        // The size follows the entries really written, at 2 bytes for the count and 8 for an
        // entry. markers (0xffff, 3) thus has a correct size of 26 and only its count is wrong.
        chunk.writeIntBigEndian (2 + real * 8);
        chunk.writeShortBigEndian ((short) claimed);

        for (int i = 0; i < real; ++i)
        {
            chunk.writeShortBigEndian ((short) (i + 1));
            chunk.writeIntBigEndian (i * 1000);
            // An empty name is a length byte of 0 and a pad byte, so one zero short covers both
            // and byte order does not matter.
            chunk.writeShort (0);
        }

        return chunk.getMemoryBlock();
    };

    // Fifty chunks without entries take only 500 bytes, yet together they claim 50 * 65535 =
    // 3276750 markers.
    const auto repeated = [] (const juce::MemoryBlock& chunk, int times) {
        juce::MemoryOutputStream out;

        for (int i = 0; i < times; ++i)
            out << chunk;

        return out.getMemoryBlock();
    };

    juce::MemoryOutputStream comments;
    comments.write ("COMT", 4);
    // The size covers just the 2-byte count, so not one comment follows.
    comments.writeIntBigEndian (2);
    comments.writeShortBigEndian ((short) 0xffff);

    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "three markers", aiffBytes (tone, markers (3, 3)) },
        { "three markers that claim to be 65535", aiffBytes (tone, markers (0xffff, 3)) },
        { "fifty empty marker chunks that claim 65535 each", aiffBytes (tone, repeated (markers (0xffff, 0), 50)) },
        { "an empty comment chunk that claims 65535", aiffBytes (tone, comments.getMemoryBlock()) },
    };

    TempFolder temp;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = temp.file ("case.aiff");
        file.replaceWithData (c.bytes.getData(), c.bytes.getSize());

        const auto analysis = analyse (file);
        EXPECT_EQ (analysis.result.lengthInSamples, (juce::uint64) toneLength);
        EXPECT_EQ (analysis.result.errorCount, 2u);
        ASSERT_FALSE (analysis.result.listedGlitches.isEmpty());
        // The right position also shows that the samples were read from the right place: a wrong
        // start of the sound data would shift the click.
        EXPECT_EQ (analysis.result.listedGlitches.getFirst().position, clickAt);
    }
}

TEST (MalformedFiles, ThreadTurnsEveryCaseIntoAFinalState)
{
    TempFolder temp;
    ScopedHome home (temp.file ("home"));
    // Declared after home, so it is destroyed first and the thread is gone before its surroundings
    // are.
    AudioProcessorThread thread;

    WavBytes lying;
    lying.data = int16Tone (30000, 20000);
    lying.dataSizeField = 0x7ffffff0;   // claims hours of audio
    const auto lyingBytes = lying.build();
    temp.file ("lying.wav").replaceWithData (lyingBytes.getData(), lyingBytes.getSize());
    temp.file ("empty.wav").create();

    for (const auto& name : { "lying.wav", "empty.wav" })
    {
        thread.setFile (temp.file (name));
        thread.setSineFrequency (0);
        thread.setSensitivity (defaultSensitivity);
        thread.startProcessing();

        // Either final state is accepted for either file. What matters is that the run ends, and
        // that after reset the same thread object can take the next file.
        ASSERT_TRUE (pumpUntil ([&] { const auto s = thread.getState(); return s == AudioProcessorThread::finished || s == AudioProcessorThread::readError; }));
        thread.reset();
    }

    // 30000 samples at 44100 Hz last 0.680 s, so the logged length comes from the data present and
    // not from the claimed size of over six hours.
    EXPECT_TRUE (home.logFile().loadFileAsString().contains ("New File: lying.wav --------------------\r\nLength: 00:00:00.680\r\n"));
}

TEST (Faults, AnalysisCompletesWhenTheLogCannotBeWritten)
{
    TempFolder temp;
    ScopedHome home (temp.file ("home"));
    writeWav (temp.file ("tone.wav"), toneWithErrors (60000, 3), 44100.0, 16);

    AudioProcessorThread thread;
    // The file has to go first, because a directory cannot be created under a name that is taken.
    home.logFile().deleteFile();
    home.logFile().createDirectory();   // every append now fails

    thread.setFile (temp.file ("tone.wav"));
    thread.setSensitivity (defaultSensitivity);
    thread.startProcessing();

    ASSERT_TRUE (pumpUntil ([&] { return thread.getState() == AudioProcessorThread::finished; }));
    // The results are read from the thread itself, so they do not depend on the log.
    EXPECT_EQ (thread.getErrorCount(), 3u);
    EXPECT_EQ (thread.getSineFrequency(), 1000);
}

TEST (Faults, ClearingTheLogWhileARunWritesStartsANewFile)
{
    TempFolder temp;
    ScopedHome home (temp.file ("home"));

    std::vector<size_t> clicks;
    // Clicks from 20000 to 399000 in steps of 1000 make 380, and at two errors each the 760
    // expected below.
    for (size_t p = 20000; p < 400000; p += 1000)
        clicks.push_back (p);
    writeWav (temp.file ("tone.wav"), toneWithClicks (500000, clicks), 44100.0, 16);

    AudioProcessorThread thread;

    for (int run = 0; run < 5; ++run)
    {
        thread.setFile (temp.file ("tone.wav"));
        thread.setSensitivity (defaultSensitivity);
        thread.startProcessing();

        // Deletes for as long as the run lasts, so a deletion can fall before, between or after
        // the log's writes. Five runs give the timing more chances to vary.
        while (thread.getState() != AudioProcessorThread::finished)
            home.logFile().deleteFile();   // as fast as Clear Log could ever be pressed

        EXPECT_EQ (thread.getErrorCount(), 760u);
        thread.reset();
    }

    // A run after the last deletion leaves a log that starts directly with its block.
    home.logFile().deleteFile();
    thread.setFile (temp.file ("tone.wav"));
    thread.startProcessing();
    ASSERT_TRUE (pumpUntil ([&] { return thread.getState() == AudioProcessorThread::finished; }));
    EXPECT_TRUE (home.logFile().loadFileAsString().startsWith ("\r\nNew File: tone.wav"));
}

TEST (MalformedFiles, InputsTheFuzzerFoundAreHandled)
{
    const auto folder = juce::File (KORVEX_SOURCE_DIR).getChildFile ("tests/fuzz/regressions");
    const auto inputs = folder.findChildFiles (juce::File::findFiles, false);
    // A missing or empty folder would let the loop below pass without testing anything.
    ASSERT_FALSE (inputs.isEmpty());

    TempFolder temp;

    for (const auto& input : inputs)
    {
        for (const auto* extension : { ".wav", ".aiff", ".flac", ".ogg" })
        {
            SCOPED_TRACE (input.getFileName() + extension);
            const auto file = temp.file (juce::String ("input") + extension);
            ASSERT_TRUE (input.copyFileTo (file));

            // A refused file is a valid outcome. The limit of 4194304 samples, about 95 s at 44.1
            // kHz, keeps an input that claims an enormous length from holding up the test; such a
            // file is only opened.
            if (auto reader = openReader (file); reader != nullptr && reader->lengthInSamples < (1 << 22))
            {
                EXPECT_TRUE (analyse (file).log.endsWith ("-------------------------------------\r\n\r\n"));
            }
        }
    }
}

TEST (Faults, FileThatShrinksDuringItsAnalysisEndsAsACancelledOne)
{
    // Cut to nothing as soon as the scan begins: what is left would read as silence.
    class CutWhenScanStarts final : public AnalysisObserver
    {
    public:
        explicit CutWhenScanStarts (juce::File fileToCut) : file (std::move (fileToCut)) {}

        // May be called repeatedly, since truncating an empty file again changes nothing. A
        // failing ASSERT here leaves only this method and not the test.
        void progressChanged (int) override
        {
            ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), 0), 0);
        }

        // Never asks for an abort, so the aborted flag checked below can only stem from the
        // shrunken file.
        bool shouldAbort() override { return false; }

    private:
        juce::File file;
    };

    for (const int bits : { 16, 32 })
    {
        SCOPED_TRACE (bits);
        TempFolder temp;
        const auto file = temp.file ("shrinking.wav");
        writeWav (file, toneWithErrors (400000, 0), 44100.0, bits);

        // Opened before the cut, so the reader has already taken the full length from the header
        // when the samples vanish.
        const auto opened = openFile (file);
        ASSERT_NE (opened.reader, nullptr);
        MemoryLogTarget log;
        CutWhenScanStarts cutter (file);
        const auto result = analyseFile (opened, { 1000, defaultSensitivity }, log, cutter);

        EXPECT_TRUE (result.fileShrank);
        EXPECT_TRUE (result.aborted);
        // The tone has no errors of its own, so this ending also proves that the lost samples were
        // not reported as glitches.
        EXPECT_TRUE (log.getText().endsWith ("ABORTED!\r\n\r\nNo Errors! :-)\r\n-------------------------------------\r\n\r\n")) << log.getText();
    }
}
