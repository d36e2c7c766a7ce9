#include "TestSupport.h"

#include "Engine/StepRule/GlitchScan.h"
#include "Engine/StepRule/SignalParameters.h"
#include "Engine/StepRule/WholeFilePass.h"

#include <cmath>

using namespace korvex;
using namespace korvex::test;

namespace
{
    // A 1 kHz tone of amplitude 0.5 at 44.1 kHz, with the frequency set so nothing is measured.
    constexpr double rate = 44100.0;
    const AnalysisSettings oneKilohertz { 1000, defaultSensitivity };

    juce::Array<juce::uint64> positionsOf (const juce::Array<Glitch>& glitches)
    {
        juce::Array<juce::uint64> positions;
        for (const auto& g : glitches)
            positions.add (g.position);
        return positions;
    }

    /** Collects every event of a pass. */
    struct CollectedEvents final : public EventSink
    {
        void eventFound (const Event& event) override { events.push_back (event); }
        std::vector<Event> events;
    };

    std::vector<Event> stepsFound (juce::AudioFormatReader& reader, juce::uint64 length, double allowedDifference,
                                   AnalysisObserver& observer)
    {
        StepRuleDetector detector ({ 0, length, length, allowedDifference, {} });
        CollectedEvents collected;
        runBlockPass (reader, length, detector, collected, observer);
        return collected.events;
    }

    /** Stops the scan after a number of blocks, as a cancel would. */
    class StopAfterBlocks final : public AnalysisObserver
    {
    public:
        explicit StopAfterBlocks (int blocks) : remaining (blocks) {}

        void progressChanged (int percent) override { progress.add (percent); }
        bool shouldAbort() override { return --remaining <= 0; }

        juce::Array<int> progress;

    private:
        int remaining;
    };
}

TEST (GlitchScan, FirstBlockIsReadButNeverCompared)
{
    // The signal starts at 0; a click at 9999 lies in the first block and is missed, a
    // click at 10000 is compared with sample 9999 and found (twice: into and out of it).
    TempFolder temp;
    writeWav (temp.file ("clicks.wav"), toneWithClicks (50000, { 5000, 9998, 10000 }));

    const auto result = analyse (temp.file ("clicks.wav"), oneKilohertz).result;
    EXPECT_EQ (positionsOf (result.listedGlitches), (juce::Array<juce::uint64> { 10000, 10001 }));
    EXPECT_EQ (result.errorCount, 2u);
}

TEST (GlitchScan, StepEqualToTheAllowedDifferenceIsNotAnError)
{
    // Constant 0.25 with one step to 0.5: a difference of exactly 0.25.
    std::vector<float> samples (30000, 0.25f);
    for (size_t i = 15000; i < samples.size(); ++i)
        samples[i] = 0.5f;

    TempFolder temp;
    const auto file = temp.file ("step.wav");
    writeWav (file, samples);
    auto reader = openReader (file);
    UninterruptedAnalysis observer;

    EXPECT_TRUE (stepsFound (*reader, 30000, 0.25, observer).empty());

    const auto justBelow = stepsFound (*reader, 30000, std::nextafter (0.25, 0.0), observer);
    ASSERT_EQ (justBelow.size(), 1u);
    EXPECT_EQ (justBelow[0].position, 15000u);
    EXPECT_EQ (justBelow[0].size, 0.25);
}

TEST (GlitchScan, OnlyTheFirst200ErrorsAreListedAndAllAreCounted)
{
    // 175 isolated clicks make 350 errors: one step into each click and one out of it.
    std::vector<size_t> clicks;
    for (size_t i = 0; i < 175; ++i)
        clicks.push_back (20000 + i * 2000);

    const auto samples = toneWithClicks (400000, clicks);

    TempFolder temp;
    writeWav (temp.file ("many.wav"), samples);
    const auto analysis = analyse (temp.file ("many.wav"), oneKilohertz);
    const auto lines = logLines (analysis.log);

    EXPECT_EQ (analysis.result.errorCount, 350u);
    EXPECT_EQ (analysis.result.listedGlitches.size(), 200);

    const auto firstError = lines.indexOf ("Position       Sample difference") + 1;
    EXPECT_EQ (lines[firstError + 200], "More errors were found but not logged to save processing time.");
    EXPECT_EQ (lines[firstError + 201], "");
    EXPECT_EQ (lines[firstError + 202], "Errors Total: 350");
    EXPECT_EQ (lines.size() - firstError, 206);   // ... hyphens, an empty line, and the end
}

TEST (GlitchScan, TwoZerosInTheBlockPastTheEndOfTheFileEndTheScan)
{
    // The last block reaches past the end of the file. A dropout of two exact zeros in
    // it stops the scan there; the same dropout in a full block is two errors.
    auto samples = makeSine (35000, 1000.0, rate, 0.5, 0.3);
    samples[32000] = samples[32001] = 0.0f;
    samples[15000] = samples[15001] = 0.0f;
    samples[33000] = samples[33000] > 0 ? -0.45f : 0.45f;   // after the stop: not seen

    TempFolder temp;
    writeWav (temp.file ("dropout.wav"), samples);
    const auto result = analyse (temp.file ("dropout.wav"), oneKilohertz).result;

    EXPECT_EQ (positionsOf (result.listedGlitches), (juce::Array<juce::uint64> { 15000, 15002 }));
}

TEST (GlitchScan, ScanOfAToneWithoutGlitchesReachesTheEndOfTheFileSilently)
{
    // The zeros read past the end of the file are never compared: no error at the end.
    TempFolder temp;
    writeWav (temp.file ("clean.wav"), makeSine (123457, 1000.0, rate, 0.5, 0.3));
    const auto analysis = analyse (temp.file ("clean.wav"));

    EXPECT_EQ (analysis.result.errorCount, 0u);
    EXPECT_TRUE (analysis.log.contains ("\r\nNo Errors! :-)\r\n"));
}

TEST (GlitchScan, NothingToScanWhenTheSignalDoesNotStartBeforeItsEnd)
{
    TempFolder temp;
    writeWav (temp.file ("empty.wav"), {});
    auto reader = openReader (temp.file ("empty.wav"));
    StopAfterBlocks observer (100);

    EXPECT_TRUE (stepsFound (*reader, 0, 0.1, observer).empty());
    EXPECT_TRUE (observer.progress.isEmpty());
}

TEST (GlitchScan, StopAfterABlockLogsAbortedBeforeTheFooter)
{
    TempFolder temp;
    writeWav (temp.file ("long.wav"), toneWithClicks (100000, { 15000, 45000 }));
    const auto opened = openFile (temp.file ("long.wav"));

    MemoryLogTarget log;
    StopAfterBlocks observer (2);
    const auto result = analyseFile (opened, oneKilohertz, log, observer);

    EXPECT_TRUE (result.aborted);
    EXPECT_EQ (result.errorCount, 2u);   // the click at 15000, in the second block
    EXPECT_EQ (observer.progress, (juce::Array<int> { 10, 20 }));
    EXPECT_TRUE (log.getText().endsWith ("ABORTED!\r\n\r\nErrors Total: 2\r\n-------------------------------------\r\n\r\n"));
}

TEST (GlitchScan, ProgressStaysBelow100WhenTheSignalEndsEarly)
{
    auto samples = makeSine (100000, 1000.0, rate, 0.5, 0.3);
    std::fill (samples.begin() + 40000, samples.end(), 0.0f);

    TempFolder temp;
    writeWav (temp.file ("early.wav"), samples);
    const auto opened = openFile (temp.file ("early.wav"));
    MemoryLogTarget log;
    StopAfterBlocks observer (1000);
    analyseFile (opened, oneKilohertz, log, observer);

    EXPECT_EQ (observer.progress.getLast(), 40);
}

TEST (GlitchScan, EveryReadableFormatGoesThroughTheSamePath)
{
    struct Case
    {
        const char* name;
        int bits;
        std::unique_ptr<juce::AudioFormat> format;
    };

    Case cases[] = {
        { "tone8.wav", 8, std::make_unique<juce::WavAudioFormat>() },
        { "tone16.wav", 16, std::make_unique<juce::WavAudioFormat>() },
        { "tone24.wav", 24, std::make_unique<juce::WavAudioFormat>() },
        { "tone32.wav", 32, std::make_unique<juce::WavAudioFormat>() },
        { "tone16.aiff", 16, std::make_unique<juce::AiffAudioFormat>() },
        { "tone24.flac", 24, std::make_unique<juce::FlacAudioFormat>() },
    };

    TempFolder temp;
    const auto samples = toneWithClicks (60000, { 20000, 40000 });

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = temp.file (c.name);
        writeAudioFile (file, { samples }, rate, c.bits, c.format.get());

        // The widest tolerance keeps 8-bit quantisation steps from counting.
        const auto result = analyse (file, { 0, minimumSensitivity }).result;
        EXPECT_EQ (result.lengthInSamples, 60000u);
        EXPECT_EQ (result.sineFrequency, 1000);
        EXPECT_EQ (positionsOf (result.listedGlitches),
                   (juce::Array<juce::uint64> { 20000, 20001, 40000, 40001 }));
    }
}

TEST (GlitchScan, NonFiniteSamplesAreGlitchesAndNeverThePeak)
{
    const auto infinity = std::numeric_limits<float>::infinity();
    const auto clean = makeSine (60000, 1000.0, rate, 0.5, 0.3);

    // Through the one-read path of a plain WAV, and through the reader (the peak alone).
    for (const bool stereo : { false, true })
    {
        SCOPED_TRACE (stereo ? "stereo" : "mono");
        auto samples = clean;
        samples[5000] = std::numeric_limits<float>::quiet_NaN();   // in the first block, which is never compared
        samples[30000] = infinity;
        samples[40000] = std::numeric_limits<float>::quiet_NaN();
        samples[50000] = -infinity;

        TempFolder temp;
        const auto file = temp.file ("float.wav");
        writeAudioFile (file, stereo ? std::vector<std::vector<float>> { samples, clean } : std::vector<std::vector<float>> { samples }, rate);
        writeAudioFile (temp.file ("clean.wav"), { clean }, rate);

        const auto analysis = analyse (file, oneKilohertz);
        const auto reference = analyse (temp.file ("clean.wav"), oneKilohertz).result;

        EXPECT_EQ (analysis.result.peak, reference.peak);
        EXPECT_EQ (analysis.result.allowedDifference, reference.allowedDifference);
        EXPECT_EQ (analysis.result.errorCount, 4u);
        EXPECT_EQ (positionsOf (analysis.result.listedGlitches), (juce::Array<juce::uint64> { 5000, 30000, 40000, 50000 }));

        UninterruptedAnalysis observer;
        const auto throughReader = summariseThroughReader (*openReader (file), 60000, observer);
        ASSERT_TRUE (throughReader.has_value());
        EXPECT_EQ (throughReader->peak, reference.peak);
    }
}
