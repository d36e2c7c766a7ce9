/*
 * Rebuilds the steady tone under a stretch of samples from one fitted block just before a span and
 * one just after it. fitToneAroundSpan clamps the span and picks the fitter, ToneFitter for one
 * frequency or ToneSumFitter for several. fitAround then does the same work for either, through a
 * callable that returns the fit's coefficients. An empty result means that no tone could be
 * fitted.
 */
#include "FittedTone.h"

#include "ToneFit.h"
#include "ToneMeasurement.h"

#include <optional>

namespace korvex
{
    namespace
    {
        /** Either fitter, seen as a block size, a fit of one block and its continuation. */
        template <typename Fitter, typename Fit>
        std::vector<float> fitAround (const Fitter& fitter, int paddedSize, const std::vector<float>& samples, int spanBegin, int spanEnd, Fit fitOf)
        {
            const auto size = (int) samples.size();
            const auto blockSize = fitter.getBlockSize();

            using Coefficients = decltype (fitOf (samples.data()));

            struct SideFit
            {
                Coefficients fit;
                double centre;   // in samples of the stretch
            };

            // A side counts only when its whole block lies inside the samples: with blocks of 480
            // in 1000 samples, a span 400..410 has none before it (it would start at -80), but one
            // after it, from 410 to 889.
            const auto fitBlockAt = [&] (int first) -> std::optional<SideFit> {
                if (first < 0 || first + blockSize > size)
                    return std::nullopt;

                // Zeros fill the block up to paddedSize, so that a fitter that works on padded
                // blocks never takes in samples beyond its own.
                std::vector<float> block ((size_t) paddedSize, 0.0f);
                std::copy (samples.begin() + first, samples.begin() + first + blockSize, block.begin());
                return SideFit { fitOf (block.data()), first + fitter.getCentre() };
            };

            const auto before = fitBlockAt (spanBegin - blockSize);
            const auto after = fitBlockAt (spanEnd);

            if (! before && ! after)
                return {};

            std::vector<float> tone ((size_t) size);

            for (int k = 0; k < size; ++k)
            {
                // Without a block after the span, the one before must exist, since the check above
                // returned otherwise. Positions count from the fitted block's centre, where
                // extrapolate has its zero.
                const auto& side = (k < spanEnd && before) || ! after ? *before : *after;
                tone[(size_t) k] = (float) fitter.extrapolate (side.fit, k - side.centre);
            }

            return tone;
        }
    }

    std::vector<float> fitToneAroundSpan (const std::vector<float>& samples, const std::vector<double>& frequencies, double sampleRate,
                                          int spanBegin, int spanEnd)
    {
        const auto size = (int) samples.size();
        // The end is limited from the clamped begin, so a reversed span becomes an empty one, with
        // both blocks meeting at the same sample.
        spanBegin = juce::jlimit (0, size, spanBegin);
        spanEnd = juce::jlimit (spanBegin, size, spanEnd);

        if (frequencies.size() == 1)
        {
            const ToneFitter fitter (twoPi * frequencies[0] / sampleRate, modelBlockSize (frequencies[0], sampleRate));

            if (! fitter.isUsable())
                return {};

            return fitAround (fitter, fitter.getPaddedSize(), samples, spanBegin, spanEnd,
                              [&] (const float* block) { return fitter.fitBlock (block).coefficients; });
        }

        const auto blockSize = toneSumBlockSize (frequencies, sampleRate);

        if (frequencies.empty() || blockSize == 0)
            return {};

        std::vector<double> omegas;

        for (auto f : frequencies)
            omegas.push_back (twoPi * f / sampleRate);

        const ToneSumFitter fitter (omegas, blockSize);

        if (! fitter.isUsable())
            return {};

        return fitAround (fitter, blockSize, samples, spanBegin, spanEnd, [&] (const float* block) { return fitter.fitBlock (block).coefficients; });
    }

    int fittedBlockSize (const std::vector<double>& frequencies, double sampleRate)
    {
        if (frequencies.size() == 1)
            return modelBlockSize (frequencies[0], sampleRate);

        return frequencies.empty() ? 0 : toneSumBlockSize (frequencies, sampleRate);
    }
}
