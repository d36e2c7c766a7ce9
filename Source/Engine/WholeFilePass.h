#pragma once

#include "AudioFile.h"
#include "StepSummary.h"

namespace korvex
{
    /** One read over a plain PCM WAV or AIFF file's sample data that yields the peak value
        and every scan block's largest step, on blocks from signalStart. Returns nothing for other formats and layouts, where the caller measures
        through the reader, or when the observer asks the analysis to end. */
    std::optional<SampleSummary> runWholeFilePass (const OpenedAudioFile& opened,
                                                   juce::uint64 signalStart,
                                                   AnalysisObserver& observer);
}
