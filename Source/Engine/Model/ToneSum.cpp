#include "ToneSum.h"

namespace korvex
{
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

        for (size_t i = n; i-- > 0;)
        {
            for (size_t k = i + 1; k < n; ++k)
                b[i] -= a[k * n + i] * b[k];

            b[i] /= a[i * n + i];
        }

        return true;
    }

    ToneSumFitter::ToneSumFitter (std::vector<double> omegasToFit, int size)
        : omegas (std::move (omegasToFit)),
          blockSize (size),
          numTerms (4 * (int) omegas.size() + 1)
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
                basis[(4 * i + 0) * (size_t) blockSize + (size_t) k] = c;
                basis[(4 * i + 1) * (size_t) blockSize + (size_t) k] = s;
                basis[(4 * i + 2) * (size_t) blockSize + (size_t) k] = t * c;
                basis[(4 * i + 3) * (size_t) blockSize + (size_t) k] = t * s;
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
            value += (fit[4 * i] + t * fit[4 * i + 2]) * c + (fit[4 * i + 1] + t * fit[4 * i + 3]) * s;
        }

        return value;
    }

    double ToneSumFitter::extrapolate (const std::vector<double>& fit, double fromCentre) const noexcept
    {
        double value = fit[(size_t) numTerms - 1];

        for (size_t i = 0; i < omegas.size(); ++i)
            value += fit[4 * i] * std::cos (omegas[i] * fromCentre) + fit[4 * i + 1] * std::sin (omegas[i] * fromCentre);

        return value;
    }

    double ToneSumFitter::amplitude (const std::vector<double>& fit, int tone) noexcept
    {
        return std::hypot (fit[4 * (size_t) tone], fit[4 * (size_t) tone + 1]);
    }

    double ToneSumFitter::centrePhase (const std::vector<double>& fit, int tone) noexcept
    {
        return std::atan2 (-fit[4 * (size_t) tone + 1], fit[4 * (size_t) tone]);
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

        const auto seconds = juce::jmax (shortest, cyclesApart / smallestDistance);
        return seconds > longest ? 0 : (int) std::ceil (seconds * sampleRate);
    }
}
