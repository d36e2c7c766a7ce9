#include "FittedTone.h"

#include "ToneFit.h"
#include "ToneMeasurement.h"

#include <optional>

namespace korvex
{
    std::vector<float> fitToneAroundSpan (const std::vector<float>& samples, double frequency, double sampleRate,
                                          int spanBegin, int spanEnd)
    {
        const auto size = (int) samples.size();
        spanBegin = juce::jlimit (0, size, spanBegin);
        spanEnd = juce::jlimit (spanBegin, size, spanEnd);

        const ToneFitter fitter (twoPi * frequency / sampleRate, modelBlockSize (frequency, sampleRate));
        const auto blockSize = fitter.getBlockSize();

        if (! fitter.isUsable())
            return {};

        struct SideFit
        {
            ToneFitCoefficients fit;
            double centre;   // in samples of the stretch
        };

        const auto fitBlockAt = [&] (int first) -> std::optional<SideFit> {
            if (first < 0 || first + blockSize > size)
                return std::nullopt;

            std::vector<float> block ((size_t) fitter.getPaddedSize(), 0.0f);
            std::copy (samples.begin() + first, samples.begin() + first + blockSize, block.begin());
            return SideFit { fitter.fitBlock (block.data()).coefficients, first + fitter.getCentre() };
        };

        const auto before = fitBlockAt (spanBegin - blockSize);
        const auto after = fitBlockAt (spanEnd);

        if (! before && ! after)
            return {};

        std::vector<float> tone ((size_t) size);

        for (int k = 0; k < size; ++k)
        {
            const auto& side = (k < spanEnd && before) || ! after ? *before : *after;
            tone[(size_t) k] = (float) fitter.extrapolate (side.fit, k - side.centre);
        }

        return tone;
    }
}
