/*
 * Reports glitches in the first channel: steps larger than the allowed difference, and samples
 * that are NaN or infinite. The plan sets the range and block size, needsBlock filters the blocks,
 * and processBlock sends an event for each glitch. All three only read the stored request.
 */
#include "GlitchScan.h"

namespace korvex
{
    Detector::Plan StepRuleDetector::getPlan() const
    {
        return { request.signalStart, request.signalEnd, analysisBlockSize, 1 };
    }

    bool StepRuleDetector::needsBlock (juce::uint64 position) const
    {
        // The first block primes the previous sample, so it is always read.
        return position == request.signalStart || ! request.blockMayHoldGlitch || request.blockMayHoldGlitch (position);
    }

    void StepRuleDetector::processBlock (const SampleBlock& block, EventSink& events)
    {
        const auto* samples = block.channels[0];
        const bool compare = block.position > request.signalStart;
        const bool reachesPastEnd = block.position + (juce::uint64) block.numSamples > request.fileLength;
        double previous = block.previous[0];

        for (int k = 0; k < block.numSamples; ++k)
        {
            const double current = samples[k];

            // Testing for the block's last sample first keeps samples[k + 1] inside the block;
            // there a single 0.0 is enough to stop.
            if (reachesPastEnd && current == 0.0 && (k == block.numSamples - 1 || samples[k + 1] == 0.0f))
                break;

            const auto position = block.position + (juce::uint64) k;

            // This applies in the first block too, where compare is false.
            if (isGlitchSample (current))
                events.eventFound ({ 1, position, 1, EventType::step, current - previous });
            else if (compare && ! isGlitchSample (previous) && isGlitchStep (current - previous, request.allowedDifference))
                events.eventFound ({ 1, position, 1, EventType::step, current - previous });

            previous = current;
        }
    }
}
