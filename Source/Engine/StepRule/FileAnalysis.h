#pragma once

#include "Engine/Formats/AudioFile.h"
#include "ErrorLog.h"
#include "StepSummary.h"

namespace korvex
{
    /** Everything the analysis learns about one file. */
    struct FileAnalysisResult
    {
        juce::uint64 lengthInSamples = 0;
        double sampleRate = 0.0;
        juce::uint64 lengthMs = 0;
        juce::uint64 signalStart = 0;
        juce::uint64 signalEnd = 0;
        int sineFrequency = 0;                   // the frequency used: as set, or measured and rounded
        juce::int64 measuredSineFrequency = 0;   // measured before rounding; 0 when it was set
        float peak = 0.0f;
        double sensitivity = 0.0;
        double allowedDifference = 0.0;
        juce::uint64 errorCount = 0;
        bool aborted = false;                 // stopped early: by the observer, or because the file shrank
        bool fileShrank = false;              // the file lost bytes while it was analysed: the scan was aborted
        juce::Array<Glitch> listedGlitches;   // the first maxLoggedErrors, as logged
    };

    /** The analysis of one opened file: signal parameters, header block, glitch scan and
        footer, in that order. The observer sees the scan's progress and can stop it; an
        exit request during the parameters ends the analysis there, before any log line.
        A file that shrinks meanwhile would read as silence: its scan is aborted instead.
        A summary that a DecodedSummaryHook gathered as the file was opened spares the
        whole-file pass. */
    FileAnalysisResult analyseFile (const OpenedAudioFile& opened,
                                    const AnalysisSettings& settings,
                                    LogTarget& log,
                                    AnalysisObserver& observer,
                                    const std::optional<SampleSummary>& decodedSummary = {});
}
