#pragma once

#include "Engine/Core/Detector.h"

#include <cmath>
#include <functional>

namespace korvex
{
    /** The glitch rule: a step between consecutive samples is a glitch when its magnitude
        is strictly greater than the allowed difference. */
    inline bool isGlitchStep (double difference, double allowedDifference) noexcept
    {
        return std::abs (difference) > allowedDifference;
    }

    /** A sample with no value (NaN or infinite) is a glitch of its own, and the step out
        of it measures nothing. */
    inline bool isGlitchSample (double sample) noexcept
    {
        return ! std::isfinite (sample);
    }

    /** The step rule over the first channel, in blocks of analysisBlockSize from the signal
        start until a block reaches the signal end. The first block is read but its steps
        are never compared. In the block that reaches past the end of the file, two
        consecutive samples of exactly 0.0 end the block. Each glitch is an event of type
        step whose size is the later sample minus the earlier one. */
    class StepRuleDetector final : public Detector
    {
    public:
        struct Request
        {
            juce::uint64 signalStart = 0;
            juce::uint64 signalEnd = 0;
            juce::uint64 fileLength = 0;
            double allowedDifference = 0.0;

            /** False for a block known to have no step above the allowed difference; none
                means every block is read. */
            std::function<bool (juce::uint64 blockPosition)> blockMayHoldGlitch;
        };

        explicit StepRuleDetector (Request scanRequest) : request (std::move (scanRequest)) {}

        Plan getPlan() const override;
        bool needsBlock (juce::uint64 position) const override;
        void processBlock (const SampleBlock& block, EventSink& events) override;

    private:
        Request request;
    };
}
