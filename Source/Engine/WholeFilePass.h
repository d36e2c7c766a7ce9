#pragma once

#include "AudioFile.h"

namespace korvex
{
    /** The largest step between consecutive first-channel samples in each scan block,
        measured exactly as the scan compares them. A block whose largest step is not
        above the allowed difference cannot hold a glitch, so the scan need not read it. */
    class BlockStepSummary
    {
    public:
        BlockStepSummary() = default;
        BlockStepSummary (juce::uint64 firstComparedBlockPosition, std::vector<double> largestSteps);

        /** False only for a block that is known to have no step above the allowed difference. */
        bool mayHoldGlitch (juce::uint64 blockPosition, double allowedDifference) const noexcept;

    private:
        juce::uint64 firstBlock = 0;        // position of the block that the first entry describes
        std::vector<double> largestSteps;   // one per block, in order; later blocks are not known
    };

    struct WholeFilePassResult
    {
        float peak = 0.0f;
        BlockStepSummary steps;
    };

    /** One read over a plain PCM WAV or AIFF file's sample data that yields the peak value
        (bit-identical to the reader's level measurement) and every scan block's largest
        step. Returns nothing for other formats and layouts, where the caller measures
        through the reader, or when the observer asks the analysis to end. */
    std::optional<WholeFilePassResult> runWholeFilePass (const OpenedAudioFile& opened,
                                                         juce::uint64 signalStart,
                                                         AnalysisObserver& observer);
}
