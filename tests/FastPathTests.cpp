// The fast analysis of plain WAV files against a straightforward implementation of
// the same rules, kept here as the reference: every number and every log byte must agree.

#include "TestSupport.h"

#include "Engine/SignalParameters.h"
#include "Engine/WholeFilePass.h"

#include <cmath>
#include <random>

using namespace korvex;
using namespace korvex::test;

namespace
{
    /** The analysis of one file, step by step as the rules read, through the reader. */
    Analysis referenceAnalysis (const juce::File& file, AnalysisSettings settings)
    {
        auto reader = openReader (file);
        const auto length = (juce::uint64) reader->lengthInSamples;
        const auto rate = reader->sampleRate;
        juce::AudioBuffer<float> buffer (1, 10000);

        const auto sample = [&] (int index) { return buffer.getSample (0, index); };

        const auto readBlock = [&] (juce::int64 position) {
            reader->read (&buffer, 0, 10000, position, true, false);
        };

        Analysis analysis;
        auto& r = analysis.result;
        r.lengthInSamples = length;
        r.sampleRate = rate;
        r.sensitivity = settings.sensitivity;

        for (juce::uint64 p = 0; p < length; p += 10000)
        {
            readBlock ((juce::int64) p);
            int i = 0;
            while (i < 10000 && ! (std::abs ((double) sample (i)) > 0.0001))
                ++i;
            if (i < 10000)
            {
                r.signalStart = p + (juce::uint64) i;
                break;
            }
        }

        r.signalEnd = length;
        for (auto n = (juce::int64) length; n > 10000; n -= 10000)
        {
            readBlock (n - 10001);
            int i = 9999;
            while (i >= 1 && ! (std::abs ((double) sample (i)) > 0.0001))
                --i;
            if (i >= 1)
            {
                r.signalEnd = (juce::uint64) (n - 10000 + i);
                break;
            }
        }

        r.sineFrequency = settings.sineFrequency;
        if (r.sineFrequency == 0)
        {
            juce::uint32 count = 0;
            for (int b = 0; b < 4; ++b)
            {
                readBlock ((juce::int64) (r.signalStart + (juce::uint64) b * 10000));
                for (int i = 1; i < 10000; ++i)
                {
                    const auto cur = sample (i), prev = sample (i - 1);
                    if ((cur >= 0 && prev < 0) || (cur < 0 && prev >= 0))
                        ++count;
                }
            }
            const auto measured = (int) ((count / 2) / (40000 / rate));
            r.sineFrequency = ((measured + 50) / 100) * 100;
        }

        float lowL, highL, lowR, highR;
        reader->readMaxLevels (0, (juce::int64) length, lowL, highL, lowR, highR);
        r.peak = juce::jmax (std::abs (lowL), std::abs (highL), std::abs (lowR), std::abs (highR));
        r.allowedDifference = (double) r.peak * std::sin (6.283185307179586 / (rate / (double) r.sineFrequency)) / settings.sensitivity;

        MemoryLogTarget log;
        writeFileHeader (log, { file.getFileName(), length, r.signalStart, r.signalEnd, rate, r.sineFrequency,
                                (double) r.peak, settings.sensitivity, r.allowedDifference });

        if (r.signalStart < r.signalEnd)
        {
            auto position = r.signalStart;
            double previous = 0.0;
            do
            {
                readBlock ((juce::int64) position);
                for (int k = 0; k < 10000; ++k)
                {
                    const double cur = sample (k);
                    if (position + 10000 > length && cur == 0.0 && (k == 9999 || sample (k + 1) == 0.0f))
                        break;
                    if (position > r.signalStart && std::abs (cur - previous) > r.allowedDifference)
                    {
                        ++r.errorCount;
                        if (r.errorCount <= 200)
                        {
                            r.listedGlitches.add ({ position + (juce::uint64) k, cur - previous });
                            logError (log, position + (juce::uint64) k, cur - previous, rate);
                        }
                        else if (r.errorCount == 201)
                            logLine (log, "More errors were found but not logged to save processing time.");
                    }
                    previous = cur;
                }
                position += 10000;
            } while (position < r.signalEnd);
        }

        writeFileFooter (log, r.errorCount);
        analysis.log = log.getText();
        return analysis;
    }

    void expectSameAnalysis (const juce::File& file, AnalysisSettings settings = {})
    {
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

    std::vector<float> clickAt (std::vector<float> samples, std::initializer_list<size_t> positions)
    {
        for (auto p : positions)
            if (p < samples.size())
                samples[p] = samples[p] > 0 ? -0.45f : 0.45f;
        return samples;
    }

    struct Format
    {
        const char* name;
        int bits;
    };

    class FastPathAgreement : public ::testing::TestWithParam<Format>
    {};

    INSTANTIATE_TEST_SUITE_P (WavDepths, FastPathAgreement,
                              ::testing::Values (Format { "8bit", 8 }, Format { "16bit", 16 },
                                                 Format { "24bit", 24 }, Format { "32bitFloat", 32 }),
                              [] (const auto& format) { return std::string (format.param.name); });
}

TEST_P (FastPathAgreement, GlitchesAtBlockJoinsInTheFirstAndLastBlocksAndRandomPlaces)
{
    const auto bits = GetParam().bits;
    TempFolder temp;

    // Signal starts at 3: block joins at 10003, 20003, ...; the last block reaches past the end.
    auto base = makeSine (123456, 1000.0, 44100.0, 0.6, 0.0);
    base.insert (base.begin(), 3, 0.0f);
    base.resize (123456);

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
    for (auto p : randomClicks)
        randomlyClicked = clickAt (randomlyClicked, { p });

    auto dropoutInLastBlock = base;
    dropoutInLastBlock[121000] = dropoutInLastBlock[121001] = 0.0f;
    dropoutInLastBlock[115000] = dropoutInLastBlock[115001] = 0.0f;

    std::vector<size_t> manyClicks;
    for (size_t p = 10500; p < 120000; p += 400)
        manyClicks.push_back (p);
    auto many = base;
    for (auto p : manyClicks)
        many = clickAt (many, { p });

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
        SCOPED_TRACE (c.what);
        const auto file = temp.file ("case.wav");
        writeWav (file, c.samples, 44100.0, bits);
        expectSameAnalysis (file, c.settings);
    }
}

TEST_P (FastPathAgreement, StereoPeakOnTheSecondChannel)
{
    auto left = clickAt (makeSine (60000, 1000.0, 48000.0, 0.3, 0.5), { 30000 });
    auto right = makeSine (60000, 1000.0, 48000.0, 0.3, 0.5);
    right[59999] = -0.8f;

    TempFolder temp;
    const auto file = temp.file ("stereo.wav");
    writeAudioFile (file, { left, right }, 48000.0, GetParam().bits);
    expectSameAnalysis (file);
    EXPECT_NEAR (analyse (file).result.peak, 0.8f, 0.01f);
}

TEST (FastPath, TakesPlainWavFilesAndLeavesOtherFormatsToTheReader)
{
    TempFolder temp;
    const auto samples = clickAt (makeSine (50000, 1000.0, 44100.0), { 25000 });

    writeAudioFile (temp.file ("tone.wav"), { samples }, 44100.0, 16);
    juce::AiffAudioFormat aiff;
    writeAudioFile (temp.file ("tone.aiff"), { samples }, 44100.0, 16, &aiff);

    UninterruptedAnalysis observer;
    EXPECT_TRUE (runWholeFilePass (openFile (temp.file ("tone.wav")), 0, observer).has_value());
    EXPECT_FALSE (runWholeFilePass (openFile (temp.file ("tone.aiff")), 0, observer).has_value());

    expectSameAnalysis (temp.file ("tone.wav"));
    expectSameAnalysis (temp.file ("tone.aiff"));
}

TEST (FastPath, HeaderThatPromisesMoreDataThanTheFileHolds)
{
    // The missing samples read as silence, exactly as through the reader.
    TempFolder temp;
    const auto file = temp.file ("cut.wav");
    writeWav (file, clickAt (makeSine (80000, 1000.0, 44100.0), { 40000 }), 44100.0, 16);

    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    out.setPosition (file.getSize() - 50000);
    ASSERT_TRUE (out.truncate().wasOk());
    out.flush();

    expectSameAnalysis (file);
}
