#include "StepSummary.h"

#include "Engine/Core/HotLoop.h"
#include "GlitchScan.h"

namespace korvex
{
    BlockStepSummary::BlockStepSummary (juce::uint64 firstComparedBlockPosition, std::vector<double> steps)
        : firstBlock (firstComparedBlockPosition), largestSteps (std::move (steps))
    {
    }

    bool BlockStepSummary::mayHoldGlitch (juce::uint64 blockPosition, double allowedDifference) const noexcept
    {
        if (blockPosition < firstBlock)
            return true;

        // The block's pairs lie in the entries it overlaps: one when it starts on the
        // grid, the two it straddles otherwise.
        const auto first = (blockPosition - firstBlock) / analysisBlockSize;
        const auto last = (blockPosition - firstBlock + analysisBlockSize - 1) / analysisBlockSize;

        for (auto index = first; index <= last; ++index)
            if (index >= largestSteps.size() || isGlitchStep (largestSteps[index], allowedDifference))
                return true;

        return false;
    }

    KORVEX_HOT_LOOP
    juce::int32 largestIntegerStep (const juce::int32* samples, int count, juce::int32 previous) noexcept
    {
        juce::int32 largest = std::abs (samples[0] - previous);

        for (int i = 1; i < count; ++i)
        {
            const auto step = std::abs (samples[i] - samples[i - 1]);
            largest = step > largest ? step : largest;
        }

        return largest;
    }

    KORVEX_HOT_LOOP
    void integerRange (const juce::int32* samples, int count, juce::int32& lowest, juce::int32& highest) noexcept
    {
        auto low = lowest, high = highest;

        for (int i = 0; i < count; ++i)
        {
            low = samples[i] < low ? samples[i] : low;
            high = samples[i] > high ? samples[i] : high;
        }

        lowest = low;
        highest = high;
    }

    IntegerSummaryBuilder::IntegerSummaryBuilder (int bitsPerSample, juce::uint64 firstComparedPosition, juce::uint64 expectedLength)
        : stepScale (1.0 / (double) (1 << (bitsPerSample - 1))),
          fullScale ((float) (1 << (bitsPerSample - 1))),
          steps (firstComparedPosition, expectedLength)
    {
        jassert (bitsPerSample >= 2 && bitsPerSample <= 24);
    }

    void IntegerSummaryBuilder::addSteps (juce::uint64 position, const juce::int32* samples, int count)
    {
        steps.add (position, samples, count, [this] (const juce::int32* s, int n, juce::int32 previous) {
            return (double) largestIntegerStep (s, n, previous) * stepScale;
        });
    }

    SampleSummary IntegerSummaryBuilder::finish()
    {
        // The level reader scales left-justified 32-bit values by 1 / 2^31; for these
        // depths that is exactly the sample over its own full scale.
        const bool anySample = lowest <= highest;
        const auto peak = anySample ? juce::jmax (std::abs ((float) lowest / fullScale), std::abs ((float) highest / fullScale)) : 0.0f;
        return { peak, steps.finish() };
    }

    void DecodedSummaryHook::decodingStarts (int bitsPerSample, int numChannels, juce::uint64)
    {
        headerBits = bitsPerSample;
        headerChannels = numChannels;

        // The reader gives samples left-justified in 32 bits, which floats hold exactly up
        // to 24 bits: only there is the summary the same to the bit.
        if (bitsPerSample >= 4 && bitsPerSample <= 24)
            builder.emplace (bitsPerSample, 0, 0);
    }

    void DecodedSummaryHook::frameDecoded (juce::uint64 position, const juce::int32* const* channels, int bitsPerSample, int numChannels, int count)
    {
        // The reader scales every frame by the header's depth and channels.
        if (bitsPerSample != headerBits || numChannels != headerChannels)
            builder.reset();

        if (! builder)
            return;

        for (int channel = 0; channel < juce::jmin (2, headerChannels); ++channel)
            builder->addToPeak (channels[channel], count);

        builder->addSteps (position, channels[0], count);
    }

    void DecodedSummaryHook::decodingEnds (juce::uint64 length)
    {
        if (builder && length > 0)
            summary = builder->finish();

        builder.reset();
    }
}
