#pragma once

#include "Engine/Core/AnalysisTypes.h"

#include <array>
#include <cmath>
#include <vector>

namespace korvex
{
    /** Terms of the fitted model. */
    constexpr size_t numFitTerms = 5;

    /** One block's least-squares fit of a tone of known angular frequency ω:
            a·cos ωk + b·sin ωk + c + (k/B)·(d·cos ωk + e·sin ωk),
        with k counted from the block's centre and B the block size. The last two terms
        absorb a slow change of level or frequency inside the block, so a·cos + b·sin is
        the tone at the centre and c the offset. */
    struct ToneFitCoefficients
    {
        std::array<double, numFitTerms> values {};

        double amplitude() const noexcept { return std::hypot (values[0], values[1]); }

        /** ψ of amplitude·cos (ωk + ψ) at the block's centre. */
        double centrePhase() const noexcept { return std::atan2 (-values[1], values[0]); }

        double offset() const noexcept { return values[2]; }
    };

    /** Fits blocks of one size at one frequency. The common case, a whole block, goes
        through a pseudo-inverse computed once: five dot products to fit and five
        multiply-adds per sample for the residual, eight samples at a time. */
    class ToneFitter
    {
    public:
        /** Blocks are stored padded to a multiple of this many samples: whole vectors. */
        static constexpr int lanes = 8;

        ToneFitter (double omega, int blockSize);

        int getBlockSize() const noexcept { return blockSize; }
        int getPaddedSize() const noexcept { return paddedSize; }
        double getOmega() const noexcept { return omega; }

        /** False when the frequency leaves the basis singular (at half the sample rate). */
        bool isUsable() const noexcept { return usable; }

        struct BlockFit
        {
            ToneFitCoefficients coefficients;
            double residualSquares = 0.0;
            float largestResidual = 0.0f;
        };

        /** Fits a whole block: getPaddedSize() samples, those past the block size zero. */
        BlockFit fitBlock (const float* samples) const noexcept;

        /** Fits only the samples whose flag is set (the first numSamples of the block);
            false when they are too few or leave the system singular. */
        bool fitSubset (const float* samples, const std::vector<bool>& use, ToneFitCoefficients& result) const;

        /** The fitted model at sample k of the block (0 is its first sample). */
        double evaluate (const ToneFitCoefficients& fit, int k) const noexcept;

        /** The tone and offset of a fit, without the in-block change, at a distance in
            samples from the block's centre: how the fit continues beyond its block. */
        double extrapolate (const ToneFitCoefficients& fit, double fromCentre) const noexcept;

        /** Offset of the block's centre from its first sample. */
        double getCentre() const noexcept { return 0.5 * (blockSize - 1); }

    private:
        double omega;
        int blockSize, paddedSize;
        bool usable = false;
        std::array<std::vector<float>, numFitTerms> basis, pseudoInverse;   // each paddedSize long, zero past the block
    };

    /** Solves the symmetric positive definite system a·x = b by Cholesky; false when singular. */
    bool solveSymmetric (std::array<std::array<double, numFitTerms>, numFitTerms> a, std::array<double, numFitTerms>& b);
}
