/*
 * Fits sums of tones to blocks by linear least squares and reads the fits. The constructor
 * tabulates the basis and solves once per sample for a pseudo-inverse, so that fitting a whole
 * block is only a matrix product; fitting a subset of samples has to build and solve its own
 * system. Both give coefficients in the same order, six per tone and the offset last, which the
 * evaluating, continuing and phase methods index directly. A separate function picks a block size
 * from the spacing of the tones.
 */
#include "ToneSum.h"

#include <complex>

namespace korvex
{
    // Factors a into L·Lᵀ in its lower triangle, then solves forwards and backwards in b. For the
    // rows (4, 2), (2, 3) and b = (6, 5), L has 2, 1 and √2; the forward pass gives (3, √2), the
    // backward pass x = (1, 1). When it returns false, b is still unchanged.
    bool solveSymmetricSystem (std::vector<double> a, std::vector<double>& b)
    {
        const auto n = b.size();
        jassert (a.size() == n * n);
        double scale = 0.0;

        for (size_t i = 0; i < n; ++i)
            scale = juce::jmax (scale, a[i * n + i]);

        for (size_t j = 0; j < n; ++j)
        {
            auto diagonal = a[j * n + j];

            for (size_t k = 0; k < j; ++k)
                diagonal -= a[j * n + k] * a[j * n + k];

            // The limit is relative, so the level of the samples does not matter. Written as a
            // negation, it also rejects NaN, and a matrix of zeros fails because 0 is not above 0.
            if (! (diagonal > 1.0e-9 * scale))
                return false;

            const auto root = std::sqrt (diagonal);
            a[j * n + j] = root;

            for (size_t i = j + 1; i < n; ++i)
            {
                auto value = a[i * n + j];

                for (size_t k = 0; k < j; ++k)
                    value -= a[i * n + k] * a[j * n + k];

                a[i * n + j] = value / root;
            }
        }

        for (size_t i = 0; i < n; ++i)
        {
            for (size_t k = 0; k < i; ++k)
                b[i] -= a[i * n + k] * b[k];

            b[i] /= a[i * n + i];
        }

        // The transpose of L is read from the same lower triangle with its indices swapped. The
        // test comes before the decrement because an unsigned index cannot go below 0.
        for (size_t i = n; i-- > 0;)
        {
            for (size_t k = i + 1; k < n; ++k)
                b[i] -= a[k * n + i] * b[k];

            b[i] /= a[i * n + i];
        }

        return true;
    }

    // The count of terms is taken from the member omegas, which is declared first and so already
    // filled; the parameter has been moved from by then. Two tones give 2 · 6 + 1 = 13 terms.
    ToneSumFitter::ToneSumFitter (std::vector<double> omegasToFit, int size)
        : omegas (std::move (omegasToFit)),
          blockSize (size),
          numTerms ((int) (termsPerTone * omegas.size()) + 1)
    {
        const auto terms = (size_t) numTerms;
        basis.assign (terms * (size_t) blockSize, 0.0);
        pseudoInverse.assign (terms * (size_t) blockSize, 0.0);

        for (int k = 0; k < blockSize; ++k)
        {
            const auto fromCentre = k - getCentre();
            const auto t = fromCentre / blockSize;

            for (size_t i = 0; i < omegas.size(); ++i)
            {
                const auto c = std::cos (omegas[i] * fromCentre), s = std::sin (omegas[i] * fromCentre);
                const auto row = [&] (size_t term) -> double& { return basis[(termsPerTone * i + term) * (size_t) blockSize + (size_t) k]; };
                row (0) = c;
                row (1) = s;
                row (2) = t * c;
                row (3) = t * s;
                row (4) = t * t * c;
                row (5) = t * t * s;
            }

            basis[(terms - 1) * (size_t) blockSize + (size_t) k] = 1.0;
        }

        std::vector<double> gram (terms * terms, 0.0);

        for (size_t i = 0; i < terms; ++i)
            for (size_t j = 0; j <= i; ++j)
            {
                double sum = 0.0;

                for (int k = 0; k < blockSize; ++k)
                    sum += basis[i * (size_t) blockSize + (size_t) k] * basis[j * (size_t) blockSize + (size_t) k];

                gram[i * terms + j] = gram[j * terms + i] = sum;
            }

        // Each column of the pseudo-inverse solves the normal equations for one sample.
        std::vector<double> column (terms);

        for (int k = 0; k < blockSize; ++k)
        {
            for (size_t i = 0; i < terms; ++i)
                column[i] = basis[i * (size_t) blockSize + (size_t) k];

            // The matrix is the same for each sample, so a singular one fails at the first. The
            // pseudo-inverse then stays zero and usable stays false: fitBlock would return zero
            // coefficients and the samples themselves as residual.
            if (! solveSymmetricSystem (gram, column))
                return;

            for (size_t i = 0; i < terms; ++i)
                pseudoInverse[i * (size_t) blockSize + (size_t) k] = column[i];
        }

        usable = true;
    }

    ToneSumFitter::BlockFit ToneSumFitter::fitBlock (const float* samples) const
    {
        BlockFit result;
        result.coefficients.assign ((size_t) numTerms, 0.0);

        for (size_t i = 0; i < (size_t) numTerms; ++i)
        {
            const auto* row = pseudoInverse.data() + i * (size_t) blockSize;
            double sum = 0.0;

            for (int k = 0; k < blockSize; ++k)
                sum += row[k] * samples[k];

            result.coefficients[i] = sum;
        }

        for (int k = 0; k < blockSize; ++k)
        {
            const auto residual = samples[k] - evaluate (result.coefficients, k);
            result.residualSquares += residual * residual;
            result.largestResidual = juce::jmax (result.largestResidual, std::abs (residual));
        }

        return result;
    }

    // Leaving samples out changes the Gram matrix, so the stored pseudo-inverse does not apply.
    // The flags must cover blockSize samples, and result is written only on success, so a caller's
    // earlier fit survives a failure.
    bool ToneSumFitter::fitSubset (const float* samples, const std::vector<bool>& use, BlockFit& result) const
    {
        const auto terms = (size_t) numTerms;
        std::vector<double> gram (terms * terms, 0.0), projection (terms, 0.0);
        int used = 0;

        for (int k = 0; k < blockSize; ++k)
        {
            if (! use[(size_t) k])
                continue;

            ++used;

            for (size_t i = 0; i < terms; ++i)
            {
                const auto bi = basis[i * (size_t) blockSize + (size_t) k];
                projection[i] += bi * samples[k];

                for (size_t j = 0; j <= i; ++j)
                    gram[i * terms + j] += bi * basis[j * (size_t) blockSize + (size_t) k];
            }
        }

        for (size_t i = 0; i < terms; ++i)
            for (size_t j = 0; j < i; ++j)
                gram[j * terms + i] = gram[i * terms + j];

        // At least two samples per term are asked for: 26 for two tones.
        if (used < 2 * numTerms || ! solveSymmetricSystem (std::move (gram), projection))
            return false;

        result = {};
        result.coefficients = std::move (projection);

        for (int k = 0; k < blockSize; ++k)
        {
            if (! use[(size_t) k])
                continue;

            const auto residual = samples[k] - evaluate (result.coefficients, k);
            result.residualSquares += residual * residual;
            result.largestResidual = juce::jmax (result.largestResidual, std::abs (residual));
        }

        return true;
    }

    // Reads the tabulated basis, so k must lie from 0 to blockSize - 1; evaluateAt computes the
    // same model at any distance.
    double ToneSumFitter::evaluate (const std::vector<double>& fit, int k) const noexcept
    {
        double value = 0.0;

        for (size_t i = 0; i < (size_t) numTerms; ++i)
            value += fit[i] * basis[i * (size_t) blockSize + (size_t) k];

        return value;
    }

    double ToneSumFitter::evaluateAt (const std::vector<double>& fit, double fromCentre) const noexcept
    {
        double value = fit[(size_t) numTerms - 1];
        const auto t = fromCentre / blockSize;

        for (size_t i = 0; i < omegas.size(); ++i)
        {
            const auto c = std::cos (omegas[i] * fromCentre), s = std::sin (omegas[i] * fromCentre);
            const auto* f = fit.data() + termsPerTone * i;
            value += (f[0] + t * f[2] + t * t * f[4]) * c + (f[1] + t * f[3] + t * t * f[5]) * s;
        }

        return value;
    }

    // The terms in t and t² are left out because they grow outside the block: t² is at most 0.25
    // inside it, but 4 at two blocks from the centre.
    double ToneSumFitter::extrapolate (const std::vector<double>& fit, double fromCentre) const noexcept
    {
        double value = fit[(size_t) numTerms - 1];

        for (size_t i = 0; i < omegas.size(); ++i)
            value += fit[termsPerTone * i] * std::cos (omegas[i] * fromCentre) + fit[termsPerTone * i + 1] * std::sin (omegas[i] * fromCentre);

        return value;
    }

    double ToneSumFitter::frequencyOffset (const std::vector<double>& fit, int tone) const noexcept
    {
        // The tone is Re {z(t)·e^(iωk)} with z(t) = (a - ib) + t·(d - ie), t = k/B: its
        // phase turns at Im (z'/z) per block.
        const auto first = termsPerTone * (size_t) tone;
        // a·cos + b·sin is the real part of (a - ib)·e^(iωk), hence the minus signs. The t² terms
        // have no slope at the centre and play no part. With a = 1, b = 0, d = 0, e = 0.5 and a
        // block of 200, the result is -0.5 / 200 = -0.0025 radians per sample.
        const std::complex<double> level (fit[first], -fit[first + 1]);
        const std::complex<double> change (fit[first + 2], -fit[first + 3]);

        // A tone of no level has no phase, and the division would not give a number.
        if (std::abs (level) == 0.0)
            return 0.0;

        return (change / level).imag() / blockSize;
    }

    double ToneSumFitter::continueFit (const std::vector<double>& fit, double fromCentre) const noexcept
    {
        double value = fit[(size_t) numTerms - 1];

        for (size_t i = 0; i < omegas.size(); ++i)
        {
            // Only the frequency is shifted; level and phase stay those of the centre, so with an
            // offset of 0 this equals extrapolate.
            const auto omega = omegas[i] + frequencyOffset (fit, (int) i);
            value += fit[termsPerTone * i] * std::cos (omega * fromCentre) + fit[termsPerTone * i + 1] * std::sin (omega * fromCentre);
        }

        return value;
    }

    double ToneSumFitter::amplitude (const std::vector<double>& fit, int tone) noexcept
    {
        return std::hypot (fit[termsPerTone * (size_t) tone], fit[termsPerTone * (size_t) tone + 1]);
    }

    double ToneSumFitter::centrePhase (const std::vector<double>& fit, int tone) noexcept
    {
        // A·cos (ωk + ψ) has a = A·cos ψ and b = -A·sin ψ, hence the minus: a pure sine gives
        // -π/2. Results lie within ±π, so differences of two phases need wrapping.
        return std::atan2 (-fit[termsPerTone * (size_t) tone + 1], fit[termsPerTone * (size_t) tone]);
    }

    int toneSumBlockSize (const std::vector<double>& frequencies, double sampleRate)
    {
        constexpr double cyclesApart = 2.5, shortest = 0.004, longest = 0.1;
        auto smallestDistance = sampleRate / 2.0;

        for (size_t i = 0; i < frequencies.size(); ++i)
        {
            smallestDistance = juce::jmin (smallestDistance, frequencies[i], sampleRate / 2.0 - frequencies[i]);

            for (size_t j = 0; j < i; ++j)
                smallestDistance = juce::jmin (smallestDistance, std::abs (frequencies[i] - frequencies[j]));
        }

        // At 48 kHz, tones 100 Hz apart need 0.025 s, about 1200 samples. From 625 Hz apart the 4
        // ms minimum holds, and below 25 Hz the result is 0, as for two equal frequencies, whose
        // distance of 0 makes the time infinite.
        const auto seconds = juce::jmax (shortest, cyclesApart / smallestDistance);
        return seconds > longest ? 0 : (int) std::ceil (seconds * sampleRate);
    }
}
