#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace korvex
{
    /** Every read of the analysis takes this many samples of the first channel. */
    constexpr int analysisBlockSize = 10000;

    /** A sample is loud when its magnitude is strictly greater than this. */
    constexpr double silenceThreshold = 0.0001;

    /** Only this many glitches per file are listed in the log; the rest are counted. */
    constexpr juce::uint64 maxLoggedErrors = 200;

    constexpr double twoPi = 6.283185307179586;

    constexpr double defaultSensitivity = 100.0 / 101.0;
    constexpr double minimumSensitivity = 5.0 / 6.0;
    constexpr double maximumSensitivity = 1.0;

    /** What the user chose for one file. A frequency of 0 means: measure it. */
    struct AnalysisSettings
    {
        int sineFrequency = 0;
        double sensitivity = defaultSensitivity;
    };

    /** One step between two consecutive samples that was larger than allowed. */
    struct Glitch
    {
        juce::uint64 position = 0;   // the later sample of the pair, from the start of the file
        double difference = 0.0;     // later sample minus earlier sample

        bool operator== (const Glitch& other) const noexcept
        {
            return position == other.position && difference == other.difference;
        }
    };

    /** Follows one file's analysis. The scan reports its progress and asks whether to
        stop after every block (a cancel or an exit); the estimation of the signal's
        parameters, which has no cancel, asks only whether the program is exiting. */
    class AnalysisObserver
    {
    public:
        virtual ~AnalysisObserver() = default;

        virtual void progressChanged (int percent) = 0;
        virtual bool shouldAbort() = 0;
        virtual bool exitRequested() { return false; }
    };

    /** An observer for callers that neither show progress nor cancel. */
    class UninterruptedAnalysis final : public AnalysisObserver
    {
    public:
        void progressChanged (int) override {}
        bool shouldAbort() override { return false; }
    };
}
