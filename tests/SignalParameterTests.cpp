#include "TestSupport.h"

#include "Engine/StepRule/SignalParameters.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    struct FrequencyCase
    {
        double toneHz;
        double sampleRate;
        int expectedHz;
    };

    class FrequencyDetection : public ::testing::TestWithParam<FrequencyCase>
    {};

    // Measured frequencies of a tone of amplitude 0.5 and phase 0 at the start of the file.
    INSTANTIATE_TEST_SUITE_P (Tones, FrequencyDetection, ::testing::Values (FrequencyCase { 1000.0, 44100.0, 1000 },                                           // 1814 sign changes, F = 999
                                                                            FrequencyCase { 1000.0, 48000.0, 1000 },                                           // F = 998
                                                                            FrequencyCase { 997.0, 44100.0, 1000 }, FrequencyCase { 1049.0, 44100.0, 1000 },   // F = 1048 rounds down
                                                                            FrequencyCase { 1051.0, 44100.0, 1100 },                                           // F = 1050 rounds up
                                                                            FrequencyCase { 440.0, 48000.0, 400 }),                                            // F = 439
                              [] (const ::testing::TestParamInfo<FrequencyCase>& tone) {
                                  return std::to_string ((int) tone.param.toneHz) + "HzAt" + std::to_string ((int) tone.param.sampleRate);
                              });

    TEST_P (FrequencyDetection, RoundsTheMeasuredFrequencyToHundredsWithHalvesUp)
    {
        const auto& c = GetParam();
        TempFolder temp;
        const auto file = temp.file ("tone.wav");
        writeWav (file, makeSine (60000, c.toneHz, c.sampleRate), c.sampleRate);

        const auto analysis = analyse (file);
        EXPECT_EQ (analysis.result.signalStart, 1u);   // sin (0) is silent
        EXPECT_EQ (analysis.result.sineFrequency, c.expectedHz);
    }
}

TEST (SignalParameters, SignChangesAcrossBlockJoinsAreNotCounted)
{
    // A square wave that changes sign exactly at every block join, and nowhere else,
    // measures nothing.
    std::vector<float> samples (50000);

    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = ((i / 10000) % 2 == 0) ? 0.5f : -0.5f;

    TempFolder temp;
    writeWav (temp.file ("square.wav"), samples);
    EXPECT_EQ (analyse (temp.file ("square.wav")).result.sineFrequency, 0);
}

TEST (SignalParameters, ShortToneMeasuresInProportionToItsLength)
{
    // 20000 samples of a 2000 Hz tone, then the end of the file: the missing samples of
    // the 40000-sample window read as zero.
    TempFolder temp;
    writeWav (temp.file ("short.wav"), makeSine (20000, 2000.0, 44100.0));
    EXPECT_EQ (analyse (temp.file ("short.wav")).result.sineFrequency, 1000);
}

TEST (SignalParameters, SetFrequencyIsUsedUnchanged)
{
    TempFolder temp;
    writeWav (temp.file ("tone.wav"), makeSine (44100, 1000.0, 44100.0));
    EXPECT_EQ (analyse (temp.file ("tone.wav"), { 440, 1.0 }).result.sineFrequency, 440);
}

TEST (SignalParameters, AllowedDifferenceIsExactToTheLastDigit)
{
    EXPECT_EQ (computeAllowedDifference (1.0, 44100.0, 1000, 1.0), 0.14199431795762676);
    EXPECT_EQ (computeAllowedDifference (1.0, 44100.0, 1000, 0.9900990099009901), 0.14341426113720304);
    EXPECT_EQ (juce::String (0.14199431795762676), "0.141994");
    EXPECT_EQ (juce::String (0.14341426113720304), "0.143414");

    // A frequency of 0 allows no step at all.
    EXPECT_EQ (computeAllowedDifference (1.0, 44100.0, 0, 1.0), 0.0);
}

TEST (SignalParameters, StartAndEndOfSignal)
{
    struct Case
    {
        const char* what;
        std::vector<float> samples;
        juce::uint64 expectedStart, expectedEnd;
    };

    auto tone = [] (size_t n) { return makeSine (n, 1000.0, 44100.0, 0.5, 1.0); };

    auto withSilenceAround = [&] (size_t before, size_t toneLength, size_t after) {
        std::vector<float> s (before, 0.0f);
        const auto t = tone (toneLength);
        s.insert (s.end(), t.begin(), t.end());
        s.resize (s.size() + after, 0.0f);
        return s;
    };

    auto lastSampleOnlyLoudAtEnd = [&] {
        auto s = tone (30000);
        s[29998] = 0.0f;   // the last loud sample before the file's last one is 29997
        s[29999] = 0.9f;   // never looked at
        return s;
    };

    const Case cases[] = {
        { "tone from the first sample", tone (30000), 0, 30000 - 1 },
        { "silence around the tone", withSilenceAround (12345, 40000, 15000), 12345, 12345 + 40000 },
        { "last loud sample is the file's last", lastSampleOnlyLoudAtEnd(), 0, 29998 },
        { "file of 10000 samples", tone (10000), 0, 10000 },
        { "silence throughout", std::vector<float> (25000, 0.0f), 0, 25000 },
        { "empty file", {}, 0, 0 },
    };

    TempFolder temp;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = temp.file ("case.wav");
        writeWav (file, c.samples);
        const auto result = analyse (file).result;
        EXPECT_EQ (result.signalStart, c.expectedStart);
        EXPECT_EQ (result.signalEnd, c.expectedEnd);
    }
}

TEST (SignalParameters, EndSearchNeverLooksAtEveryTenThousandthPositionBeforeTheEnd)
{
    // Positions L - 1 - 10000 k are skipped: the loud 39999 is not found, and of the
    // tone that ends at 19999 the search finds 19998.
    std::vector<float> samples (50000, 0.0f);
    for (size_t i = 0; i < 20000; ++i)
        samples[i] = 0.5f;
    samples[50000 - 1 - 10000] = 0.5f;

    TempFolder temp;
    writeWav (temp.file ("skip.wav"), samples);
    EXPECT_EQ (analyse (temp.file ("skip.wav")).result.signalEnd, 19999u);   // 19999 is skipped too
}

TEST (SignalParameters, PeakCoversTheFirstTwoChannelsOfTheWholeFile)
{
    auto left = makeSine (30000, 1000.0, 44100.0, 0.25);
    auto right = makeSine (30000, 1000.0, 44100.0, 0.25);
    auto third = std::vector<float> (30000, 0.0f);
    right[29990] = -0.75f;   // after the signal end, on the second channel
    third[100] = 0.95f;      // third channel: not looked at

    TempFolder temp;
    const auto file = temp.file ("stereo.wav");
    writeAudioFile (file, { left, right, third }, 44100.0);
    EXPECT_EQ (analyse (file).result.peak, 0.75f);
}

TEST (SignalParameters, EmptyFileGivesZeroes)
{
    TempFolder temp;
    writeWav (temp.file ("empty.wav"), {});
    const auto result = analyse (temp.file ("empty.wav")).result;

    EXPECT_EQ (result.lengthInSamples, 0u);
    EXPECT_EQ (result.sineFrequency, 0);
    EXPECT_EQ (result.peak, 0.0f);
    EXPECT_EQ (result.allowedDifference, 0.0);
    EXPECT_EQ (result.errorCount, 0u);
}
