/*
 * Fits a tone of known frequency to a block of samples by linear least squares, with five terms: a
 * cosine, a sine, an offset, and the same cosine and sine growing linearly across the block. The
 * constructor tabulates the terms and the pseudo-inverse, so that fitBlock needs only
 * multiply-and-add passes over a whole block. The pseudo-inverse holds for the full set of samples
 * alone, so fitSubset sets up and solves the normal equations afresh for the samples it is told to
 * use. Either way the coefficients have the same meaning, and evaluate and extrapolate turn them
 * back into sample values.
 */
#include "ToneFit.h"

#include "Engine/Core/HotLoop.h"

#include <cstring>

namespace korvex
{
    // Solves a·x = b by a Cholesky factorisation and leaves x in b. The matrix is a copy,
    // factorised in place in its lower triangle, the only part read. With two terms, a = {4, 2; 2,
    // 5} and b = {8, 12} give the factor {2; 1, 2}, then b = {4, 4} going forward and {1, 2} going
    // back. It returns false before b is touched, so a failed call leaves b as it was.
    bool solveSymmetric (std::array<std::array<double, numFitTerms>, numFitTerms> a, std::array<double, numFitTerms>& b)
    {
        constexpr int n = (int) numFitTerms;
        double scale = 0.0;

        for (size_t i = 0; i < numFitTerms; ++i)
            scale = juce::jmax (scale, a[i][i]);

        for (int j = 0; j < n; ++j)
        {
            // What is left of this diagonal entry once the columns before it are taken out; it
            // shrinks towards zero when term j is nearly a mix of the earlier terms. The negated
            // test below also turns away a NaN and an all-zero matrix.
            auto diagonal = a[(size_t) j][(size_t) j];

            for (int k = 0; k < j; ++k)
                diagonal -= a[(size_t) j][(size_t) k] * a[(size_t) j][(size_t) k];

            // Relative to the largest diagonal entry: a basis function that vanishes on the
            // samples given (a tone at half the sample rate has no sine) makes it singular.
            if (! (diagonal > 1.0e-9 * scale))
                return false;

            const auto root = std::sqrt (diagonal);
            a[(size_t) j][(size_t) j] = root;

            for (int i = j + 1; i < n; ++i)
            {
                auto value = a[(size_t) i][(size_t) j];

                for (int k = 0; k < j; ++k)
                    value -= a[(size_t) i][(size_t) k] * a[(size_t) j][(size_t) k];

                a[(size_t) i][(size_t) j] = value / root;
            }
        }

        // Forward substitution through the lower factor: each row needs the finished values of the
        // rows above it, so the order matters.
        for (int i = 0; i < n; ++i)
        {
            for (int k = 0; k < i; ++k)
                b[(size_t) i] -= a[(size_t) i][(size_t) k] * b[(size_t) k];

            b[(size_t) i] /= a[(size_t) i][(size_t) i];
        }

        // Back substitution through the transposed factor, hence the swapped indices, from the
        // last term up.
        for (int i = n - 1; i >= 0; --i)
        {
            for (int k = i + 1; k < n; ++k)
                b[(size_t) i] -= a[(size_t) k][(size_t) i] * b[(size_t) k];

            b[(size_t) i] /= a[(size_t) i][(size_t) i];
        }

        return true;
    }

    namespace
    {
        using Gram = std::array<std::array<double, numFitTerms>, numFitTerms>;

        // The five terms at sample k, with time counted from the block's middle: for 5 samples
        // fromCentre runs from -2 to 2 and t from -0.4 to 0.4. The first two coefficients are
        // therefore the tone at the middle of the block, and the last two its change over one
        // block length.
        std::array<double, numFitTerms> basisAt (double omega, int k, int blockSize) noexcept
        {
            const auto fromCentre = k - 0.5 * (blockSize - 1);
            const auto c = std::cos (omega * fromCentre);
            const auto s = std::sin (omega * fromCentre);
            const auto t = fromCentre / blockSize;
            return { c, s, 1.0, t * c, t * s };
        }
    }

    // Rounds the row length up to a whole number of lanes: with 16 lanes, 177 samples would take
    // rows of 192. The entries past the block stay zero, so they add nothing to a fit.
    ToneFitter::ToneFitter (double omegaToFit, int size)
        : omega (omegaToFit),
          blockSize (size),
          paddedSize ((size + lanes - 1) / lanes * lanes)
    {
        for (auto& row : basis)
            row.assign ((size_t) paddedSize, 0.0f);

        for (auto& row : pseudoInverse)
            row.assign ((size_t) paddedSize, 0.0f);

        // Summed in double from the unrounded terms; only the stored tables are rounded to single
        // precision.
        Gram gram {};

        for (int k = 0; k < blockSize; ++k)
        {
            const auto b = basisAt (omega, k, blockSize);

            for (size_t i = 0; i < numFitTerms; ++i)
            {
                basis[i][(size_t) k] = (float) b[i];

                for (size_t j = 0; j < numFitTerms; ++j)
                    gram[i][j] += b[i] * b[j];
            }
        }

        // Each column of the pseudo-inverse solves the normal equations for one sample.
        for (int k = 0; k < blockSize; ++k)
        {
            auto column = basisAt (omega, k, blockSize);

            // The matrix is the same for every sample, so a singular one shows at the first column
            // and the constructor leaves before usable is set.
            if (! solveSymmetric (gram, column))
                return;

            for (size_t i = 0; i < numFitTerms; ++i)
                pseudoInverse[i][(size_t) k] = (float) column[i];
        }

        usable = true;
    }

    namespace
    {
        // Eight floats: two SSE registers, or one AVX register in the AVX2 build of the loops.
        typedef float Floats __attribute__ ((vector_size (32)));
        constexpr int floatsPerVector = (int) (sizeof (Floats) / sizeof (float));
        static_assert (ToneFitter::lanes % floatsPerVector == 0, "blocks are padded to whole vectors");

        /** The fit's coefficients, and the sum of squares and the largest magnitude of what
            it leaves. Every row holds paddedSize values, zero past the block. */
        KORVEX_HOT_LOOP
        void fitPaddedBlock (const float* samples, int paddedSize, const float* const* pseudoInverse, const float* const* basis,
                             float* coefficients, float& squares, float& largest) noexcept
        {
            // Vectors are loaded with memcpy: the rows need no more than a float's alignment.
            // The sums are named one by one so that they stay in registers.
            static_assert (numFitTerms == 5, "one sum per term");
            constexpr auto bytes = sizeof (Floats);
            const float *p0 = pseudoInverse[0], *p1 = pseudoInverse[1], *p2 = pseudoInverse[2], *p3 = pseudoInverse[3], *p4 = pseudoInverse[4];
            Floats s0 {}, s1 {}, s2 {}, s3 {}, s4 {}, x, v0, v1, v2, v3, v4;

            // First pass: each coefficient is the dot product of its pseudo-inverse row with the
            // samples, gathered as eight partial sums.
            for (int k = 0; k < paddedSize; k += floatsPerVector)
            {
                std::memcpy (&x, samples + k, bytes);
                std::memcpy (&v0, p0 + k, bytes);
                std::memcpy (&v1, p1 + k, bytes);
                std::memcpy (&v2, p2 + k, bytes);
                std::memcpy (&v3, p3 + k, bytes);
                std::memcpy (&v4, p4 + k, bytes);
                s0 += v0 * x;
                s1 += v1 * x;
                s2 += v2 * x;
                s3 += v3 * x;
                s4 += v4 * x;
            }

            std::fill (coefficients, coefficients + numFitTerms, 0.0f);

            // Adds up the eight partial sums of each term; the second pass needs the finished
            // coefficients.
            for (int l = 0; l < floatsPerVector; ++l)
            {
                coefficients[0] += s0[l];
                coefficients[1] += s1[l];
                coefficients[2] += s2[l];
                coefficients[3] += s3[l];
                coefficients[4] += s4[l];
            }

            // Adding a scalar to a zero vector copies it into every lane.
            const auto c0 = Floats {} + coefficients[0], c1 = Floats {} + coefficients[1], c2 = Floats {} + coefficients[2],
                       c3 = Floats {} + coefficients[3], c4 = Floats {} + coefficients[4];
            const float *b0 = basis[0], *b1 = basis[1], *b2 = basis[2], *b3 = basis[3], *b4 = basis[4];
            Floats squareSums {}, largestMagnitudes {};

            // Second pass: rebuilds the fit from the basis rows and measures what the samples
            // leave of it.
            for (int k = 0; k < paddedSize; k += floatsPerVector)
            {
                std::memcpy (&x, samples + k, bytes);
                std::memcpy (&v0, b0 + k, bytes);
                std::memcpy (&v1, b1 + k, bytes);
                std::memcpy (&v2, b2 + k, bytes);
                std::memcpy (&v3, b3 + k, bytes);
                std::memcpy (&v4, b4 + k, bytes);
                const auto residual = x - (c0 * v0 + c1 * v1 + c2 * v2 + c3 * v3 + c4 * v4);
                squareSums += residual * residual;
                const auto magnitude = residual < 0.0f ? -residual : residual;
                // Chosen lane by lane, so each lane keeps its own maximum until the loop below
                // joins them.
                largestMagnitudes = largestMagnitudes < magnitude ? magnitude : largestMagnitudes;
            }

            squares = 0.0f;
            largest = 0.0f;

            for (int l = 0; l < floatsPerVector; ++l)
            {
                squares += squareSums[l];
                largest = juce::jmax (largest, largestMagnitudes[l]);
            }
        }
    }

    // Reads paddedSize samples, not blockSize: the caller's buffer must reach that far and hold
    // zeros past the block. residualSquares is a plain sum, not yet divided by any count.
    ToneFitter::BlockFit ToneFitter::fitBlock (const float* samples) const noexcept
    {
        const float* rows[numFitTerms];
        const float* basisRows[numFitTerms];

        for (size_t i = 0; i < numFitTerms; ++i)
        {
            rows[i] = pseudoInverse[i].data();
            basisRows[i] = basis[i].data();
        }

        float coefficients[numFitTerms], squares = 0.0f;
        BlockFit result;
        fitPaddedBlock (samples, paddedSize, rows, basisRows, coefficients, squares, result.largestResidual);
        result.residualSquares = squares;

        // The padding is zero in the samples and in every row, so its residual is zero.
        for (size_t i = 0; i < numFitTerms; ++i)
            result.coefficients.values[i] = coefficients[i];

        return result;
    }

    // Samples past the end of a short mask count as unused. When it returns false, result keeps
    // its former values.
    bool ToneFitter::fitSubset (const float* samples, const std::vector<bool>& use, ToneFitCoefficients& result) const
    {
        Gram gram {};
        std::array<double, numFitTerms> projection {};
        int used = 0;

        for (int k = 0; k < juce::jmin (blockSize, (int) use.size()); ++k)
        {
            if (! use[(size_t) k])
                continue;

            ++used;
            double b[numFitTerms];

            for (size_t i = 0; i < numFitTerms; ++i)
                b[i] = basis[i][(size_t) k];

            for (size_t i = 0; i < numFitTerms; ++i)
            {
                projection[i] += b[i] * samples[k];

                // Only the lower half is summed here; the loop after this one mirrors it.
                for (size_t j = 0; j <= i; ++j)
                    gram[i][j] += b[i] * b[j];
            }
        }

        for (size_t i = 0; i < numFitTerms; ++i)
            for (size_t j = i + 1; j < numFitTerms; ++j)
                gram[i][j] = gram[j][i];

        // A fit needs samples to spare, or it follows the noise exactly.
        if (used < 8 || ! solveSymmetric (gram, projection))
            return false;

        result.values = projection;
        return true;
    }

    // The fit at sample k of the block, slope terms included; k indexes the stored rows, so it
    // must lie within them.
    double ToneFitter::evaluate (const ToneFitCoefficients& fit, int k) const noexcept
    {
        double value = 0.0;

        for (size_t i = 0; i < numFitTerms; ++i)
            value += fit.values[i] * basis[i][(size_t) k];

        return value;
    }

    // Carries the tone on at the level and phase it has in the block's middle, fromCentre samples
    // away, which may be fractional or outside the block. The two slope terms are left out, so a
    // slope measured within the block does not grow with the distance. Inside the block the result
    // therefore differs from evaluate wherever the slopes are not zero.
    double ToneFitter::extrapolate (const ToneFitCoefficients& fit, double fromCentre) const noexcept
    {
        return fit.values[0] * std::cos (omega * fromCentre) + fit.values[1] * std::sin (omega * fromCentre) + fit.values[2];
    }
}
