#pragma once

#include "Engine/Formats/AudioFile.h"
#include "StepSummary.h"

namespace korvex
{
    /** One read over a plain PCM WAV or AIFF file's sample data that yields the peak value
        and every scan block's largest step, on blocks from signalStart. Returns nothing for
        other formats and layouts, where the caller reads through the reader, or when the
        observer asks the analysis to end. */
    std::optional<SampleSummary> runWholeFilePass (const OpenedAudioFile& opened,
                                                   juce::uint64 signalStart,
                                                   AnalysisObserver& observer);

    /** The same summary, on blocks from the file's start, from one read of the first two
        channels through the reader, whose samples are the scan's: for compressed files
        and the layouts the whole-file pass leaves alone. Returns nothing when the observer
        asks the analysis to end. */
    std::optional<SampleSummary> summariseThroughReader (juce::AudioFormatReader& reader,
                                                         juce::uint64 length,
                                                         AnalysisObserver& observer);
}
