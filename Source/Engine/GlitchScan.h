#pragma once

#include "ErrorLog.h"
#include "WholeFilePass.h"

namespace korvex
{
    struct ScanOutcome
    {
        juce::uint64 errorCount = 0;
        bool aborted = false;
        juce::Array<Glitch> listedGlitches;   // the first maxLoggedErrors, as logged
    };

    /** The one place where a glitch is decided.

        Walks the first channel block by block from the signal start, and counts every
        step between consecutive samples whose magnitude is strictly greater than the
        allowed difference, and every sample that is NaN or infinite. The first block is
        read but its steps are never compared. In the block that
        reaches past the end of the file, two consecutive samples of exactly 0.0 end the
        scan of that block. The observer is told the progress and asked whether to stop
        after every block; a stop logs "ABORTED!".

        With a summary of each block's largest step, blocks that cannot hold a glitch are
        passed over unread; progress and the stop check still come after every block. */
    ScanOutcome scanForGlitches (juce::AudioFormatReader& reader,
                                 juce::AudioBuffer<float>& buffer,
                                 juce::uint64 signalStart,
                                 juce::uint64 signalEnd,
                                 juce::uint64 fileLength,
                                 double sampleRate,
                                 double allowedDifference,
                                 LogTarget& log,
                                 AnalysisObserver& observer,
                                 const BlockStepSummary* steps = nullptr);
}
