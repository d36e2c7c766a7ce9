/*
 * Cuts a stretch of samples into equal segments laid end to end and fits each by least squares
 * twice, from one set of basis rows. The rows of the tone and the offset come first, so the small
 * fit uses the leading part of what the large one uses. Rows and Gram matrices are built once
 * before the loop; each segment adds only its projections and two solves. What the large fit
 * leaves is the noise, what the small one leaves is the residual, and medians over the segments
 * form the result.
 */
#include "ToneQuality.h"

#include "ModelMaths.h"

#include <algorithm>

namespace korvex
{
    namespace
    {
        constexpr double segmentSeconds = 0.1;
        constexpr int highestHarmonic = 10;
        constexpr double highestHarmonicShare = 0.49;   // of the sample rate: a harmonic at half of it has no sine

        /** Rows of basis functions over one segment, counted from its centre. */
        struct Basis
        {
            int length = 0;
            std::vector<std::vector<double>> rows;

            // Rows are appended in the order cos, sin, t·cos, t·sin. The power loops in
            // measureToneQuality rely on it when they step by 4 through the tones and by 2 through
            // the harmonics.
            void addTone (double omega, bool withChange)
            {
                std::vector<double> c ((size_t) length), s ((size_t) length), tc ((size_t) length), ts ((size_t) length);

                for (int k = 0; k < length; ++k)
                {
                    // Counted from the centre, t stays within ±0.5 and the cos and sin
                    // coefficients give the tone mid-segment: a length of 4 has the distances
                    // -1.5, -0.5, 0.5, 1.5.
                    const auto fromCentre = k - 0.5 * (length - 1);
                    const auto t = fromCentre / length;
                    c[(size_t) k] = std::cos (omega * fromCentre);
                    s[(size_t) k] = std::sin (omega * fromCentre);
                    tc[(size_t) k] = t * c[(size_t) k];
                    ts[(size_t) k] = t * s[(size_t) k];
                }

                rows.push_back (std::move (c));
                rows.push_back (std::move (s));

                if (withChange)
                {
                    rows.push_back (std::move (tc));
                    rows.push_back (std::move (ts));
                }
            }

            /** The Gram matrix of the first terms rows. */
            std::vector<double> gram (size_t terms) const
            {
                std::vector<double> g (terms * terms);

                for (size_t i = 0; i < terms; ++i)
                    for (size_t j = 0; j <= i; ++j)
                        g[i * terms + j] = g[j * terms + i] = std::inner_product (rows[i].begin(), rows[i].end(), rows[j].begin(), 0.0);

                return g;
            }
        };
    }

    std::optional<ToneQuality> measureToneQuality (const std::vector<float>& stretch, const ToneMeasurement& tone, double sampleRate)
    {
        if (! tone.hasTone())
            return {};

        std::vector<double> frequencies;

        for (const auto& component : tone.components)
            frequencies.push_back (component.frequency);

        if (frequencies.empty())
            frequencies.push_back (tone.frequency);

        const auto lowest = *std::min_element (frequencies.begin(), frequencies.end());
        // Below 40 Hz four periods outlast 0.1 s: at 48 kHz a 1 kHz tone gets 4800 samples, a 20
        // Hz tone 9600. A 0 from toneSumBlockSize simply loses the comparison.
        const auto wanted = juce::jmax (segmentSeconds * sampleRate, 4.0 * sampleRate / lowest,
                                        tone.isToneSum() ? (double) toneSumBlockSize (frequencies, sampleRate) : 0.0);
        const auto length = (int) juce::jmin ((double) stretch.size(), std::round (wanted));

        // The tone's terms, the offset, then (for one tone) the harmonics.
        Basis basis { length, {} };

        for (auto f : frequencies)
            basis.addTone (twoPi * f / sampleRate, true);

        basis.rows.emplace_back ((size_t) length, 1.0);
        const auto toneTerms = basis.rows.size();

        // At 48 kHz the limit is 23520 Hz, so a 3 kHz tone stops at its 7th harmonic, 21000 Hz.
        for (int h = 2; ! tone.isToneSum() && h <= highestHarmonic && h * tone.frequency < highestHarmonicShare * sampleRate; ++h)
            basis.addTone (twoPi * h * tone.frequency / sampleRate, false);

        const auto allTerms = basis.rows.size();

        // This also keeps the divisors below above zero. One tone with nine harmonics has 4 + 1 +
        // 18 = 23 terms and needs 46 samples.
        if (length < 2 * (int) allTerms)
            return {};

        const auto toneGram = basis.gram (toneTerms), allGram = basis.gram (allTerms);
        std::vector<double> toneRms, noise, residual, harmonics;

        for (size_t start = 0; start + (size_t) length <= stretch.size(); start += (size_t) length)
        {
            const auto* x = stretch.data() + start;

            // One NaN or infinity would spread through the inner products into the coefficients,
            // so the whole segment is left out.
            if (! std::all_of (x, x + length, [] (float s) { return std::isfinite (s); }))
                continue;

            std::vector<double> projection (allTerms);

            for (size_t i = 0; i < allTerms; ++i)
                projection[i] = std::inner_product (basis.rows[i].begin(), basis.rows[i].end(), x, 0.0);

            std::vector<double> toneFit (projection.begin(), projection.begin() + (std::ptrdiff_t) toneTerms), allFit = projection;

            // The solver gets copies of the matrices, so they serve the next segment too, and it
            // turns the projections into coefficients. The matrices are the same for each segment,
            // so a singular one ends the measurement.
            if (! solveSymmetricSystem (toneGram, toneFit) || ! solveSymmetricSystem (allGram, allFit))
                return {};

            double toneSquares = 0.0, allSquares = 0.0;

            for (int k = 0; k < length; ++k)
            {
                double toneModel = 0.0, allModel = 0.0;

                for (size_t i = 0; i < allTerms; ++i)
                {
                    const auto value = basis.rows[i][(size_t) k];
                    allModel += allFit[i] * value;

                    if (i < toneTerms)
                        toneModel += toneFit[i] * value;
                }

                toneSquares += (x[k] - toneModel) * (x[k] - toneModel);
                allSquares += (x[k] - allModel) * (x[k] - allModel);
            }

            // Each fitted term takes one sample's worth of the noise with it.
            const auto noisePower = allSquares / (length - (int) allTerms);
            double tonePower = 0.0, harmonicPower = 0.0;

            // Half of a² + b² is the power of a tone with that peak: a peak of 1 gives 0.5. The
            // change terms are skipped, and the bound stops before the offset.
            for (size_t i = 0; i + 1 < toneTerms; i += 4)
                tonePower += 0.5 * (toneFit[i] * toneFit[i] + toneFit[i + 1] * toneFit[i + 1]);

            // Each harmonic's fitted power holds 2σ²/length of noise on top of its own.
            for (auto i = toneTerms; i < allTerms; i += 2)
                harmonicPower += juce::jmax (0.0, 0.5 * (allFit[i] * allFit[i] + allFit[i + 1] * allFit[i + 1]) - 2.0 * noisePower / length);

            toneRms.push_back (std::sqrt (tonePower));
            noise.push_back (std::sqrt (noisePower));
            residual.push_back (std::sqrt (toneSquares / (length - (int) toneTerms)));
            harmonics.push_back (std::sqrt (harmonicPower));
        }

        if (toneRms.empty())
            return {};

        return ToneQuality { median (toneRms), median (noise), median (residual), median (harmonics), ! tone.isToneSum() };
    }

    std::optional<double> decibelsAboveFloor (double rms)
    {
        const auto db = 20.0 * std::log10 (rms);

        // The negated comparison also turns NaN away; an RMS of 0 arrives as minus infinity and
        // gives nothing.
        if (! (db >= measurementFloorDb))
            return {};

        return db;
    }
}
