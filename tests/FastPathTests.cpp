// The fast analysis of plain WAV and AIFF files against a straightforward implementation of
// the same rules, kept here as the reference: every number and every log byte must agree.

#include "TestSupport.h"

#include "Engine/Model/ModelAnalysis.h"
#include "Engine/StepRule/SignalParameters.h"
#include "Engine/StepRule/WholeFilePass.h"

#include <cmath>
#include <random>

using namespace korvex;
using namespace korvex::test;

namespace
{
    /** The analysis of one file, step by step as the rules read, through the reader. */
    Analysis referenceAnalysis (const juce::File& file, AnalysisSettings settings)
    {
        // Taking the samples through the reader keeps this version free of file layouts. Each step
        // below rereads the blocks it needs, so the steps share nothing but the buffer and the
        // result.
        auto reader = openReader (file);
        const auto length = (juce::uint64) reader->lengthInSamples;
        const auto rate = reader->sampleRate;
        juce::AudioBuffer<float> buffer (1, 10000);

        // The index counts within the block that readBlock loaded last, not within the file, so a
        // call is only meaningful after the read it belongs to.
        const auto sample = [&] (int index) { return buffer.getSample (0, index); };

        // Only the left channel is loaded. A block may run past the end of the file, where the
        // reader supplies zeros, and the loops below rely on that to work with whole blocks of
        // 10000.
        const auto readBlock = [&] (juce::int64 position) {
            reader->read (&buffer, 0, 10000, position, true, false);
        };

        Analysis analysis;
        auto& r = analysis.result;
        r.lengthInSamples = length;
        r.sampleRate = rate;
        r.sensitivity = settings.sensitivity;

        // Blocks lie on multiples of 10000 here, counted from the start of the file. If no sample
        // is loud enough, signalStart keeps its initial value.
        for (juce::uint64 p = 0; p < length; p += 10000)
        {
            readBlock ((juce::int64) p);
            int i = 0;
            // The negated comparison also steps over NaN, which is not greater than anything.
            // Leaving with i at 10000 means that the whole block was silent.
            while (i < 10000 && ! (std::abs ((double) sample (i)) > 0.0001))
                ++i;
            if (i < 10000)
            {
                r.signalStart = p + (juce::uint64) i;
                break;
            }
        }

        // A file of 10000 samples or fewer does not enter the loop and keeps its full length as
        // the end, and so does one where the backward search finds nothing loud.
        r.signalEnd = length;
        for (auto n = (juce::int64) length; n > 10000; n -= 10000)
        {
            // Index i of this block is file sample n - 10001 + i. With n = 123456 the read starts
            // at 113455, so index 9999 is sample 123454.
            readBlock (n - 10001);
            int i = 9999;
            while (i >= 1 && ! (std::abs ((double) sample (i)) > 0.0001))
                --i;
            if (i >= 1)
            {
                // The end is exclusive, one past the loud sample. In the example above, a hit at
                // index 9999 gives 123456 - 10000 + 9999 = 123455.
                r.signalEnd = (juce::uint64) (n - 10000 + i);
                break;
            }
        }

        // A frequency of 0 in the settings asks for measurement; another value is taken as given
        // and goes unrounded into the tolerance.
        r.sineFrequency = settings.sineFrequency;
        if (r.sineFrequency == 0)
        {
            juce::uint32 count = 0;
            for (int b = 0; b < 4; ++b)
            {
                // The four measured blocks start at the signal and not at the file's start, so
                // leading silence does not lower the count.
                readBlock ((juce::int64) (r.signalStart + (juce::uint64) b * 10000));
                // Starting at 1 leaves out the pair across each join of two blocks, because the
                // previous block is no longer in the buffer. A crossing that falls there is not
                // counted.
                for (int i = 1; i < 10000; ++i)
                {
                    const auto cur = sample (i), prev = sample (i - 1);
                    // Zero belongs to the positive side, so a wave that touches zero from above
                    // and rises again adds no crossing.
                    if ((cur >= 0 && prev < 0) || (cur < 0 && prev >= 0))
                        ++count;
                }
            }
            // Two crossings make one cycle, and 40000 samples last 40000 / rate seconds. At 44100
            // Hz a 1000 Hz tone gives about 1814 crossings, so 907 cycles in 0.907 s, which the
            // cast cuts to 999.
            const auto measured = (int) ((count / 2) / (40000 / rate));
            // Integer division rounds to the nearest hundred: 999 + 50 = 1049 becomes 10 and then
            // 1000. A measurement below 50, such as the 0 of a silent file, ends as 0.
            r.sineFrequency = ((measured + 50) / 100) * 100;
        }

        // The levels cover the whole file, including samples outside the signal range, and both of
        // the first two channels, although the scan for jumps reads the left one alone.
        float lowL, highL, lowR, highR;
        reader->readMaxLevels (0, (juce::int64) length, lowL, highL, lowR, highR);
        r.peak = juce::jmax (std::abs (lowL), std::abs (highL), std::abs (lowR), std::abs (highR));
        // Roughly the steepest step between neighbouring samples of a sine at this peak, divided
        // by the sensitivity, so a lower sensitivity tolerates more. A peak of 0.6 at 1000 Hz and
        // 44100 Hz gives 0.6 * sin (0.1425), about 0.085, at sensitivity 1. The order of the
        // operations matters, since the result is compared exactly.
        r.allowedDifference = (double) r.peak * std::sin (6.283185307179586 / (rate / (double) r.sineFrequency)) / settings.sensitivity;

        MemoryLogTarget log;
        // The header has to be written before the scan, because the scan appends its error lines
        // to the same log and the logs are compared as whole texts.
        writeFileHeader (log, { file.getFileName(), length, r.signalStart, r.signalEnd, rate, r.sineFrequency,
                                (double) r.peak, settings.sensitivity, r.allowedDifference });

        // The loop below runs its body before it tests the position, so an empty range has to be
        // kept out here.
        if (r.signalStart < r.signalEnd)
        {
            // Scan blocks are counted from signalStart, unlike those of the search above. The
            // previous value lives outside the loop so that the first sample of a block is
            // compared with the last one of the block before.
            auto position = r.signalStart;
            double previous = 0.0;
            do
            {
                readBlock ((juce::int64) position);
                for (int k = 0; k < 10000; ++k)
                {
                    const double cur = sample (k);
                    // In a block that reaches past the end of the file, two zeros in a row end the
                    // scan, so the silence supplied after the last sample is not taken for a jump.
                    // The test on 9999 comes first to keep k + 1 inside the buffer. Leaving the
                    // inner loop ends the scan, as the next position lies beyond the length.
                    if (position + 10000 > length && cur == 0.0 && (k == 9999 || sample (k + 1) == 0.0f))
                        break;
                    // The first block is not judged; it only supplies the previous value. With a
                    // start of 3, the first difference that can be reported is the one at 10003,
                    // against sample 10002.
                    if (position > r.signalStart && std::abs (cur - previous) > r.allowedDifference)
                    {
                        // The count goes on without a limit, while the list and the log stop after
                        // 200 entries. The 201st error adds a single closing line and later ones
                        // add nothing.
                        ++r.errorCount;
                        if (r.errorCount <= 200)
                        {
                            r.listedGlitches.add ({ position + (juce::uint64) k, cur - previous });
                            logError (log, position + (juce::uint64) k, cur - previous, rate);
                        }
                        else if (r.errorCount == 201)
                            logLine (log, "More errors were found but not logged to save processing time.");
                    }
                    // The value is kept even after an error, so one displaced sample can count
                    // twice: once for the jump to it and once for the jump back.
                    previous = cur;
                }
                position += 10000;
            } while (position < r.signalEnd);
        }

        // The footer carries the full count, which may be larger than the number of errors listed
        // above it.
        writeFileFooter (log, r.errorCount);
        analysis.log = log.getText();
        return analysis;
    }

    void expectSameAnalysis (const juce::File& file, AnalysisSettings settings = {})
    {
        // Peak and tolerance are compared exactly as well, without any margin for rounding. A
        // change to the order of arithmetic in either version can therefore fail here even when
        // the error counts still agree.
        const auto fast = analyse (file, settings);
        const auto reference = referenceAnalysis (file, settings);

        EXPECT_EQ (fast.result.signalStart, reference.result.signalStart);
        EXPECT_EQ (fast.result.signalEnd, reference.result.signalEnd);
        EXPECT_EQ (fast.result.sineFrequency, reference.result.sineFrequency);
        EXPECT_EQ (fast.result.peak, reference.result.peak);
        EXPECT_EQ (fast.result.allowedDifference, reference.result.allowedDifference);
        EXPECT_EQ (fast.result.errorCount, reference.result.errorCount);
        EXPECT_EQ (fast.result.listedGlitches, reference.result.listedGlitches);
        EXPECT_EQ (fast.log, reference.log);
    }

    // Works on a copy and returns it. Positions past the end are ignored.
    std::vector<float> clickAt (std::vector<float> samples, std::initializer_list<size_t> positions)
    {
        // The click takes the opposite sign of the sample it replaces, so it stands out at
        // whatever point of the wave it falls: 0.3 becomes -0.45, while zero and negative samples
        // become 0.45. A position given twice is flipped twice.
        for (auto p : positions)
            if (p < samples.size())
                samples[p] = samples[p] > 0 ? -0.45f : 0.45f;
        return samples;
    }

    // One sample format under test. The name ends up in the test's own name, where GoogleTest
    // accepts only letters, digits and underscores.
    struct Format
    {
        const char* name;
        int bits;
        bool flac;   // summarised as it is decoded to count its length, on a grid of its own
    };

    // Runs each TEST_P below once for every format in the list, with write() storing the samples
    // in the format of the current run.
    class FastPathAgreement : public ::testing::TestWithParam<Format>
    {
    protected:
        juce::File write (TempFolder& temp, const std::vector<std::vector<float>>& channels, double rate) const
        {
            // The name is the same on each call, so a later case replaces the file of the one
            // before. The FLAC format object only has to live until writeAudioFile returns.
            const auto file = temp.file (GetParam().flac ? "case.flac" : "case.wav");
            juce::FlacAudioFormat flac;
            writeAudioFile (file, channels, rate, GetParam().bits, GetParam().flac ? &flac : nullptr);
            return file;
        }
    };

    INSTANTIATE_TEST_SUITE_P (Depths, FastPathAgreement,
                              ::testing::Values (Format { "8bit", 8, false }, Format { "16bit", 16, false },
                                                 Format { "24bit", 24, false }, Format { "32bitFloat", 32, false },
                                                 Format { "Flac16bit", 16, true }, Format { "Flac24bit", 24, true }),
                              [] (const auto& format) { return std::string (format.param.name); });
}

TEST_P (FastPathAgreement, GlitchesAtBlockJoinsInTheFirstAndLastBlocksAndRandomPlaces)
{
    TempFolder temp;

    // Signal starts at 3: block joins at 10003, 20003, ...; the last block reaches past the end.
    auto base = makeSine (123456, 1000.0, 44100.0, 0.6, 0.0);
    // Three zeros in front shift the scan's blocks away from multiples of 10000, and the resize
    // then cuts the length back to 123456. With a start of 3 the last block begins at 120003 and
    // would end at 130003.
    base.insert (base.begin(), 3, 0.0f);
    base.resize (123456);

    // A fixed seed, with a generator whose sequence the C++ standard prescribes, gives the same
    // positions in every run. They range from 10003 to 123002, so they lie behind the first block
    // and inside the file.
    std::mt19937 random (1234);
    std::vector<size_t> randomClicks;
    for (int i = 0; i < 25; ++i)
        randomClicks.push_back (10003 + random() % 113000);

    struct Case
    {
        const char* what;
        std::vector<float> samples;
        AnalysisSettings settings;
    };

    auto randomlyClicked = base;
    // clickAt takes an initializer_list, which cannot be made from a vector, so the positions are
    // applied one by one.
    for (auto p : randomClicks)
        randomlyClicked = clickAt (randomlyClicked, { p });

    // Two pairs of zeros on either side of the last join. The pair at 121000 is in the block that
    // reaches past the end, where two zeros stop the scan. The pair at 115000 is in the block from
    // 110003 to 120002, where zeros are judged like other samples.
    auto dropoutInLastBlock = base;
    dropoutInLastBlock[121000] = dropoutInLastBlock[121001] = 0.0f;
    dropoutInLastBlock[115000] = dropoutInLastBlock[115001] = 0.0f;

    std::vector<size_t> manyClicks;
    // Clicks from 10500 to 119700 in steps of 400 make 274, enough to pass the limit of 200 listed
    // errors and reach the closing line in the log.
    for (size_t p = 10500; p < 120000; p += 400)
        manyClicks.push_back (p);
    auto many = base;
    for (auto p : manyClicks)
        many = clickAt (many, { p });

    // The settings are the frequency, with 0 for measured, and then the sensitivity. Among the
    // clicks, 10002 and 10003 sit on the two sides of the first join, 5000 lies in the block that
    // is not judged, and 123455 is the very last sample.
    const Case cases[] = {
        { "clean, measured frequency", base, {} },
        { "clicks at block joins and in the first block", clickAt (base, { 5000, 10002, 10003, 20003, 30002, 110003 }), {} },
        { "click in the last block", clickAt (base, { 122000, 123455 }), { 1000, defaultSensitivity } },
        { "two-sample dropouts", dropoutInLastBlock, {} },
        { "more than 200 errors", many, {} },
        { "random clicks, widest tolerance", randomlyClicked, { 0, minimumSensitivity } },
        { "random clicks, exact tolerance", randomlyClicked, { 1000, 1.0 } },
    };

    for (const auto& c : cases)
    {
        // Names the case in a failure message, which would otherwise only point into
        // expectSameAnalysis.
        SCOPED_TRACE (c.what);
        expectSameAnalysis (write (temp, { c.samples }, 44100.0), c.settings);
    }
}

TEST_P (FastPathAgreement, StereoPeakOnTheSecondChannel)
{
    auto left = clickAt (makeSine (60000, 1000.0, 48000.0, 0.3, 0.5), { 30000 });
    auto right = makeSine (60000, 1000.0, 48000.0, 0.3, 0.5);
    // The loudest value is the last sample of the second channel, so it is found only by a pass
    // that covers both channels up to the full length.
    right[59999] = -0.8f;

    TempFolder temp;
    const auto file = write (temp, { left, right }, 48000.0);
    expectSameAnalysis (file);
    // The margin leaves room for the coarsest format: in 8 bits, -0.8 is stored as -102 / 128,
    // about -0.797.
    EXPECT_NEAR (analyse (file).result.peak, 0.8f, 0.01f);
}

namespace
{
    enum class Container
    {
        wav,
        wavExtensible,
        rf64,
        aiff,
        aifc
    };

    // Describes one file for encodeFile and the expected route of its analysis: takesFastPath is
    // compared with whether runWholeFilePass returns a result.
    struct SampleLayout
    {
        const char* name;
        Container container;
        int bits;
        bool isFloat;
        int channels;
        const char* compression;   // AIFC only
        bool takesFastPath;
    };

    // Writes the lowest bytes of the value in the order asked for. 0x1234 in two bytes becomes 12
    // 34 in big-endian and 34 12 in little-endian order. Negative values come out in two's
    // complement, so -2 in three little-endian bytes is fe ff ff.
    void put (juce::MemoryOutputStream& out, juce::int64 value, int bytes, bool bigEndian)
    {
        for (int i = 0; i < bytes; ++i)
            out.writeByte ((char) ((value >> (8 * (bigEndian ? bytes - 1 - i : i))) & 0xff));
    }

    /** A file of the given layout written byte by byte, so that layouts no writer makes
        (extensible WAV, little-endian AIFC, float AIFF, 64-bit float) can be tested too. */
    template <typename Sample>
    juce::MemoryBlock encodeFile (const SampleLayout& layout, const std::vector<std::vector<Sample>>& channels)
    {
        const bool isWav = layout.container == Container::wav || layout.container == Container::wavExtensible
                        || layout.container == Container::rf64;
        // AIFF data is big-endian, and "sowt" is the AIFC type for little-endian samples. The
        // header fields stay big-endian in both cases.
        const bool bigEndian = ! isWav && juce::String (layout.compression) != "sowt";
        // The first channel sets the length for all, so the others must hold at least as many
        // samples.
        const auto frames = channels.front().size();
        const auto sampleBytes = layout.bits / 8;

        // The samples are encoded before the header, because the header states their size.
        juce::MemoryOutputStream data;
        for (size_t i = 0; i < frames; ++i)
            for (const auto& channel : channels)
            {
                if (layout.isFloat && layout.bits == 64)
                {
                    const double value = channel[i];
                    juce::int64 bits;
                    // Copying the bytes gives the value's bit pattern without reading a double
                    // through a pointer to another type.
                    std::memcpy (&bits, &value, 8);
                    put (data, bits, 8, bigEndian);
                }
                else if (layout.isFloat)
                {
                    const auto value = (float) channel[i];
                    juce::int32 bits;
                    std::memcpy (&bits, &value, 4);
                    put (data, bits, 4, bigEndian);
                }
                else
                {
                    // Full scale is 2 to the power of bits - 1, so 32768 for 16 bits, and 0.6
                    // becomes 19661. The limit is needed because +1.0 would give 32768, one more
                    // than 16 bits can hold.
                    const auto scale = std::ldexp (1.0, layout.bits - 1);
                    auto value = (juce::int64) juce::jlimit (-scale, scale - 1, std::round (channel[i] * scale));
                    // WAV stores 8-bit samples unsigned with silence at 128, so 0.45 becomes 58 +
                    // 128 = 186. AIFF stores them signed and gets the 58 as it is.
                    put (data, isWav && layout.bits == 8 ? value + 128 : value, sampleBytes, bigEndian);
                }
            }

        // The header takes its channel count from the data; layout.channels is not read here, so
        // the caller has to pass as many channels as the layout names.
        const auto channelCount = (int) channels.size();
        const auto frameSize = channelCount * sampleBytes;
        juce::MemoryOutputStream header;

        if (isWav)
        {
            const bool extensible = layout.container == Container::wavExtensible;
            // In a WAV header, 1 stands for integer PCM and 3 for IEEE float.
            const auto formatTag = layout.isFloat ? 3 : 1;
            // RF64 gives its sizes in a ds64 chunk and leaves the 32-bit ones at their maximum.
            const bool rf64 = layout.container == Container::rf64;
            const auto dataSize = (juce::int64) data.getDataSize();
            // The size leaves out the first eight bytes of the file. For 70000 frames of 16-bit
            // stereo it is 4 + 8 + 16 + 8 + 280000 = 280036. RF64 adds 36 for its ds64 chunk, an
            // 8-byte chunk header and 28 bytes of content.
            const auto riffSize = 4 + (rf64 ? 36 : 0) + 8 + (extensible ? 40 : 16) + 8 + dataSize;
            header.write (rf64 ? "RF64" : "RIFF", 4);
            put (header, rf64 ? 0xffffffff : riffSize, 4, false);
            header.write ("WAVE", 4);

            if (rf64)
            {
                header.write ("ds64", 4);
                put (header, 28, 4, false);
                put (header, riffSize, 8, false);
                put (header, dataSize, 8, false);
                put (header, (juce::int64) frames, 8, false);
                put (header, 0, 4, false);
            }

            header.write ("fmt ", 4);
            put (header, extensible ? 40 : 16, 4, false);
            // An extensible header carries a marker here and gives the real format tag further
            // down, as the first four bytes of the sub-format GUID.
            put (header, extensible ? 0xfffe : formatTag, 2, false);
            put (header, channelCount, 2, false);
            // The rate is fixed, so tones passed to this function have to be made for 44100 Hz.
            put (header, 44100, 4, false);
            put (header, 44100 * frameSize, 4, false);
            put (header, frameSize, 2, false);
            put (header, layout.bits, 2, false);

            if (extensible)
            {
                // The extension's 22 bytes are the valid bits (2), the speaker mask (4) and the
                // GUID (16). With the 16 basic bytes and this field itself they make the 40
                // declared above.
                put (header, 22, 2, false);
                put (header, layout.bits, 2, false);
                // The speaker mask is front centre for mono and front left plus front right for
                // all other counts.
                put (header, channelCount == 1 ? 4 : 3, 4, false);
                put (header, formatTag, 4, false);
                const juce::uint8 guidTail[] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
                header.write (guidTail, sizeof (guidTail));
            }

            header.write ("data", 4);
            put (header, rf64 ? 0xffffffff : dataSize, 4, false);
        }
        else
        {
            const bool aifc = layout.container == Container::aifc;
            const auto commSize = aifc ? 18 + 4 + 2 : 18;   // compression, then an empty name and its pad
            header.write ("FORM", 4);
            // Counts everything after this field: the form type, the optional 12-byte FVER chunk,
            // the COMM chunk with its 8-byte header, 16 bytes of SSND header and fields, and the
            // samples.
            put (header, 4 + (aifc ? 12 : 0) + 8 + commSize + 16 + (juce::int64) data.getDataSize(), 4, true);
            header.write (aifc ? "AIFC" : "AIFF", 4);

            if (aifc)
            {
                header.write ("FVER", 4);
                put (header, 4, 4, true);
                put (header, 0xa2805140, 4, true);
            }

            header.write ("COMM", 4);
            put (header, commSize, 4, true);
            put (header, channelCount, 2, true);
            put (header, (juce::int64) frames, 4, true);
            put (header, layout.bits, 2, true);
            // AIFF holds the sample rate as a 10-byte extended float, which has no portable C++
            // type to write it from.
            const juce::uint8 rate44100[] = { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 };
            header.write (rate44100, sizeof (rate44100));

            if (aifc)
            {
                header.write (layout.compression, 4);
                put (header, 0, 2, true);
            }

            header.write ("SSND", 4);
            // The chunk's size includes its two 4-byte fields, offset and block size, which are
            // both written as zero, so the samples follow at once.
            put (header, 8 + (juce::int64) data.getDataSize(), 4, true);
            put (header, 0, 8, true);
        }

        header << data;
        return header.getMemoryBlock();
    }
}

TEST (FastPath, EveryLayoutAgreesWithTheReaderAndUnreadLayoutsTakeTheReader)
{
    // clang-format off
    const SampleLayout layouts[] = {
        { "WAV 8-bit mono",                  Container::wav,           8,  false, 1, "",     true },
        { "WAV 8-bit 6 channels",            Container::wav,           8,  false, 6, "",     true },
        { "WAV 16-bit stereo",               Container::wav,           16, false, 2, "",     true },
        { "WAV 16-bit 5 channels",           Container::wav,           16, false, 5, "",     true },
        { "WAV 24-bit 3 channels",           Container::wav,           24, false, 3, "",     true },
        { "WAV 32-bit integer stereo",       Container::wav,           32, false, 2, "",     true },
        { "WAV 32-bit float stereo",         Container::wav,           32, true,  2, "",     true },
        { "WAV 32-bit float 4 channels",     Container::wav,           32, true,  4, "",     true },
        { "extensible WAV 24-bit stereo",    Container::wavExtensible, 24, false, 2, "",     true },
        { "extensible WAV 32-bit float",     Container::wavExtensible, 32, true,  1, "",     true },
        { "RF64 16-bit stereo",              Container::rf64,          16, false, 2, "",     true },
        { "RF64 32-bit float mono",          Container::rf64,          32, true,  1, "",     true },
        { "WAV 64-bit float mono",           Container::wav,           64, true,  1, "",     true },
        { "WAV 64-bit float stereo",         Container::wav,           64, true,  2, "",     true },
        { "WAV 64-bit float 3 channels",     Container::wav,           64, true,  3, "",     true },
        { "extensible 64-bit float mono",    Container::wavExtensible, 64, true,  1, "",     true },
        { "extensible 64-bit float stereo",  Container::wavExtensible, 64, true,  2, "",     true },
        { "RF64 64-bit float stereo",        Container::rf64,          64, true,  2, "",     true },
        { "AIFF 8-bit stereo",               Container::aiff,          8,  false, 2, "",     true },
        { "AIFF 16-bit mono",                Container::aiff,          16, false, 1, "",     true },
        { "AIFF 16-bit stereo",              Container::aiff,          16, false, 2, "",     true },
        { "AIFF 24-bit stereo",              Container::aiff,          24, false, 2, "",     true },
        { "AIFF 24-bit 3 channels",          Container::aiff,          24, false, 3, "",     true },
        { "AIFF 32-bit integer stereo",      Container::aiff,          32, false, 2, "",     true },
        { "AIFC NONE 16-bit stereo",         Container::aifc,          16, false, 2, "NONE", true },
        { "AIFC twos 24-bit mono",           Container::aifc,          24, false, 1, "twos", true },
        { "AIFC sowt 16-bit stereo",         Container::aifc,          16, false, 2, "sowt", true },
        { "AIFC sowt 24-bit 3 channels",     Container::aifc,          24, false, 3, "sowt", true },
        { "AIFC fl32 stereo",                Container::aifc,          32, true,  2, "fl32", true },
    };
    // clang-format on

    const auto frames = 70000;
    // The same shift by three samples as in the test above, with clicks in the unjudged first
    // block, on both sides of the first join and ten samples before the end.
    auto first = makeSine (frames, 1000.0, 44100.0, 0.6, 0.0);
    first.insert (first.begin(), 3, 0.0f);
    first.resize (frames);
    first = clickAt (first, { 5000, 10002, 10003, 20003, 45000, 69990 });

    // The peak is on the second channel; the third and later ones must not count.
    auto second = makeSine (frames, 1000.0, 44100.0, 0.3, 0.5);
    second[frames - 1] = -0.8f;
    auto third = makeSine (frames, 1000.0, 44100.0, 0.95, 0.2);

    TempFolder temp;
    UninterruptedAnalysis observer;

    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (layout.name);
        std::vector<std::vector<float>> channels { first, second, third };
        // One channel keeps only the first tone and two keep the first pair; beyond three, copies
        // of the third are added. If the third were counted, its 0.95 would replace the 0.8 as the
        // peak and change the tolerance.
        channels.resize ((size_t) layout.channels, third);

        const auto file = temp.file (layout.container == Container::aiff || layout.container == Container::aifc ? "case.aiff" : "case.wav");
        const auto bytes = encodeFile (layout, channels);
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));

        const auto opened = openFile (file);
        ASSERT_NE (opened.reader, nullptr);
        // Equal results alone would not show which way was taken, because a file that goes through
        // the reader agrees too. This check settles it.
        EXPECT_EQ (runWholeFilePass (opened, 3, observer).has_value(), layout.takesFastPath);
        expectSameAnalysis (file);
        // Two analyses that both find nothing would agree as well, so the clicks must really be
        // reported.
        EXPECT_GT (analyse (file).result.errorCount, 0u);
    }

    // Samples the reader cannot read are refused with a reason, not read as something else.
    const auto file = temp.file ("int64.wav");
    // The sample type is given explicitly because it cannot be deduced from a braced list of
    // channels.
    const auto bytes = encodeFile<float> ({ "WAV 64-bit integer", Container::wav, 64, false, 1, "", false }, { first });
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    const auto opened = openFile (file);
    EXPECT_EQ (opened.reader, nullptr);
    EXPECT_TRUE (opened.problem.isNotEmpty());
}

TEST (FastPath, Float64FilesAreAnalysedAsTheirSamplesRoundedToFloat)
{
    // A tone in double precision with a click, a sample beyond full scale and a 10 ms
    // dropout; the 32-bit float file holds each value rounded to the nearest float.
    constexpr size_t frames = 90000;
    std::vector<double> left (frames), right (frames);

    for (size_t i = 0; i < frames; ++i)
    {
        const auto phase = 2.0 * juce::MathConstants<double>::pi * 997.0 * (double) i / 44100.0;
        left[i] = 0.5 * std::sin (phase + 0.3);
        right[i] = 0.25 * std::sin (phase);
    }

    left[30000] = left[30000] > 0 ? -0.45 : 0.45;
    left[60000] = 1.5;
    // 441 samples at 44100 Hz are 10 ms. The dropout is in the right channel, which the step rule
    // does not scan, so it matters for the model analysis of channel 1.
    std::fill (right.begin() + 45000, right.begin() + 45441, 0.0);

    const std::vector<std::vector<double>> channels { left, right };
    std::vector<std::vector<float>> rounded;
    // Building a float vector from double iterators converts each value, and this gives the
    // reference samples.
    for (const auto& channel : channels)
        rounded.emplace_back (channel.begin(), channel.end());

    TempFolder temp;
    const auto floatFile = temp.file ("float.wav");
    const auto floatBytes = encodeFile ({ "WAV 32-bit float", Container::wav, 32, true, 2, "", true }, rounded);
    ASSERT_TRUE (floatFile.replaceWithData (floatBytes.getData(), floatBytes.getSize()));

    const auto expected = analyse (floatFile).result;
    // 1.5 is exact in both formats, so equality is fair, and it shows that the sample beyond full
    // scale is not limited to 1.
    EXPECT_EQ (expected.peak, 1.5f);
    EXPECT_GE (expected.errorCount, 3u);

    UninterruptedAnalysis observer;
    const auto expectedOpened = openFile (floatFile);
    const auto expectedModel = analyseChannelWithModel (expectedOpened, 1, observer);
    // Without at least one event, the comparisons of events for this channel further down would
    // check nothing.
    ASSERT_FALSE (expectedModel.events.empty());

    const auto samplesOf = [] (const juce::File& file) {
        juce::AudioBuffer<float> buffer (2, (int) frames);
        openReader (file)->read (&buffer, 0, (int) frames, 0, true, true);
        return buffer;
    };
    const auto expectedSamples = samplesOf (floatFile);

    for (const auto container : { Container::wav, Container::wavExtensible, Container::rf64 })
    {
        SCOPED_TRACE ((int) container);
        const auto file = temp.file ("double.wav");
        const auto bytes = encodeFile ({ "64-bit float", container, 64, true, 2, "", true }, channels);
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));

        const auto samples = samplesOf (file);
        // Comparing bytes is stricter than comparing values, as it also tells -0 from 0.
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_EQ (0, std::memcmp (samples.getReadPointer (channel), expectedSamples.getReadPointer (channel), frames * sizeof (float)));

        const auto result = analyse (file).result;
        EXPECT_EQ (result.lengthInSamples, frames);
        EXPECT_EQ (result.signalStart, expected.signalStart);
        EXPECT_EQ (result.signalEnd, expected.signalEnd);
        EXPECT_EQ (result.sineFrequency, expected.sineFrequency);
        EXPECT_EQ (result.peak, expected.peak);
        EXPECT_EQ (result.errorCount, expected.errorCount);
        EXPECT_EQ (result.listedGlitches, expected.listedGlitches);

        const auto opened = openFile (file);
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto model = analyseChannelWithModel (opened, channel, observer);
            // Channel 1 of the float file was already analysed above and is reused; channel 0 is
            // analysed here for each container.
            const auto reference = channel == 1 ? expectedModel : analyseChannelWithModel (expectedOpened, channel, observer);
            EXPECT_EQ (model.tone.frequency, reference.tone.frequency);
            EXPECT_EQ (model.tone.amplitude, reference.tone.amplitude);
            // The loop below indexes both lists with one counter, so unequal sizes must end the
            // test here.
            ASSERT_EQ (model.events.size(), reference.events.size());

            for (size_t i = 0; i < model.events.size(); ++i)
            {
                EXPECT_EQ (model.events[i].position, reference.events[i].position);
                EXPECT_EQ (model.events[i].length, reference.events[i].length);
                EXPECT_EQ (model.events[i].type, reference.events[i].type);
                EXPECT_EQ (model.events[i].size, reference.events[i].size);
            }
        }
    }

    // Values the float range cannot hold become infinite; NaN stays NaN.
    const auto file = temp.file ("extremes.wav");
    // 0.1 has no exact form in either type and shows the rounding, while 1e300 is far beyond the
    // largest float, about 3.4e38.
    const std::vector<double> extremes { 0.1, -3.0, 1e300, -1e300, std::numeric_limits<double>::quiet_NaN() };
    const auto bytes = encodeFile<double> ({ "64-bit float", Container::wav, 64, true, 1, "", true }, { extremes });
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    juce::AudioBuffer<float> read (1, 5);
    ASSERT_TRUE (openReader (file)->read (&read, 0, 5, 0, true, false));
    EXPECT_EQ (read.getSample (0, 0), 0.1f);
    EXPECT_EQ (read.getSample (0, 1), -3.0f);
    EXPECT_EQ (read.getSample (0, 2), std::numeric_limits<float>::infinity());
    EXPECT_EQ (read.getSample (0, 3), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE (std::isnan (read.getSample (0, 4)));
}

TEST (FastPath, CompressedFilesAreReadOnceAndAgreeWithTheReader)
{
    // Long enough for clean blocks between the clicks, which the scan passes over and
    // reaches the next clicked block by a seek.
    const auto tone = clickAt (makeSine (150000, 1000.0, 44100.0), { 25000, 98765 });
    TempFolder temp;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    writeAudioFile (temp.file ("tone.flac"), { tone }, 44100.0, 16, &flac);
    writeAudioFile (temp.file ("tone.ogg"), { tone, tone }, 44100.0, 16, &ogg);

    // A FLAC file is summarised as its length is counted, not read a second time.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    UninterruptedAnalysis observer;
    DecodedSummaryHook decodedSummary;
    // The hook has to be passed while opening, since that is when the FLAC file is decoded to
    // count its length. The whole-file pass then returns nothing and the summary is taken from the
    // hook.
    const auto opened = openAudioFile (formats, temp.file ("tone.flac"), observer, &decodedSummary);
    EXPECT_FALSE (runWholeFilePass (opened, 0, observer).has_value());
    EXPECT_TRUE (decodedSummary.take().has_value());

    for (const auto* name : { "tone.flac", "tone.ogg" })
    {
        SCOPED_TRACE (name);
        // Vorbis is lossy and does not return the written samples, but both analyses decode the
        // same file, so they must still agree exactly.
        expectSameAnalysis (temp.file (name));
        EXPECT_GE (analyse (temp.file (name)).result.errorCount, 2u);
    }
}

TEST (FastPath, HeaderThatPromisesMoreDataThanTheFileHolds)
{
    // The missing samples read as silence, exactly as through the reader.
    TempFolder temp;
    const auto file = temp.file ("cut.wav");
    writeWav (file, clickAt (makeSine (80000, 1000.0, 44100.0), { 40000 }), 44100.0, 16);

    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    // 50000 bytes of 16-bit mono are 25000 samples, which leaves about 55000 of the 80000 promised
    // and keeps the click at 40000. The stream opens the existing file without emptying it, and
    // truncate cuts at the position set here. The header is left untouched.
    out.setPosition (file.getSize() - 50000);
    ASSERT_TRUE (out.truncate().wasOk());
    out.flush();

    expectSameAnalysis (file);
}
