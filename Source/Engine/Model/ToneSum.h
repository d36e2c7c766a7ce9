#pragma once

#include "Engine/Core/AnalysisTypes.h"

#include <vector>

namespace korvex
{
    /** One of the tones of a channel that holds several at once. */
    struct ToneComponent
    {
        double frequency = 0.0;   // Hz
        double amplitude = 0.0;   // peak, as the block fits see it
    };

    /** The most tones a channel may hold and still count as a test signal. */
    constexpr int maximumToneComponents = 4;

    /** Solves the symmetric positive definite system a·x = b (n × n, row by row) by
        Cholesky, in place; false when it is singular relative to its largest diagonal
        entry. */
    bool solveSymmetricSystem (std::vector<double> a, std::vector<double>& b);

    /** Fits blocks of one size to a sum of tones of known angular frequencies ω_i:
            Σ_i [(a_i + d_i·t + f_i·t²)·cos ω_i k + (b_i + e_i·t + g_i·t²)·sin ω_i k] + c,
        with k counted from the block's centre, t = k/B and B the block size: each tone's
        level and phase may change and bend inside the block, as a tone that wanders
        (wow, drift) does. Works in double precision through a pseudo-inverse computed
        once; a sum of tones is no hot path. */
    class ToneSumFitter
    {
    public:
        static constexpr size_t termsPerTone = 6;

        ToneSumFitter (std::vector<double> omegas, int blockSize);

        int getBlockSize() const noexcept { return blockSize; }
        int getNumTerms() const noexcept { return numTerms; }
        int getNumTones() const noexcept { return (int) omegas.size(); }
        double getCentre() const noexcept { return 0.5 * (blockSize - 1); }

        /** False when the tones are too close to each other (or to 0 or half the sample
            rate) for a block of this size to tell them apart. */
        bool isUsable() const noexcept { return usable; }

        struct BlockFit
        {
            std::vector<double> coefficients;
            double residualSquares = 0.0;
            double largestResidual = 0.0;
        };

        /** Fits a whole block of getBlockSize() samples. */
        BlockFit fitBlock (const float* samples) const;

        /** Fits only the samples of a whole block whose flag is set (a clipped block's
            samples off the rails); false when they are too few or leave the system
            singular. The residual is of those samples. */
        bool fitSubset (const float* samples, const std::vector<bool>& use, BlockFit& result) const;

        /** The fitted model at sample k of the block (0 is its first sample). */
        double evaluate (const std::vector<double>& fit, int k) const noexcept;

        /** The whole fitted model, in-block change included, at a distance in samples from
            the block's centre: how the fit meets its neighbour at the block's edge. */
        double evaluateAt (const std::vector<double>& fit, double fromCentre) const noexcept;

        /** The tones and offset of a fit, without the in-block change, at a distance in
            samples from the block's centre: how the fit continues beyond its block. */
        double extrapolate (const std::vector<double>& fit, double fromCentre) const noexcept;

        /** The tones and offset of a fit continued beyond its block, each tone at the
            frequency it had at the block's centre (its fitted in-block change of phase),
            so that a tone that wanders is followed: at a distance in samples from the
            block's centre. */
        double continueFit (const std::vector<double>& fit, double fromCentre) const noexcept;

        /** How far tone i's angular frequency lies from its ω at the block's centre, in
            radians per sample, as its in-block change of phase says. */
        double frequencyOffset (const std::vector<double>& fit, int tone) const noexcept;

        /** Tone i's peak amplitude at the block's centre. */
        static double amplitude (const std::vector<double>& fit, int tone) noexcept;

        /** ψ of tone i's amplitude·cos (ω_i k + ψ) at the block's centre. */
        static double centrePhase (const std::vector<double>& fit, int tone) noexcept;

    private:
        std::vector<double> omegas;
        int blockSize, numTerms;
        bool usable = false;
        std::vector<double> basis, pseudoInverse;   // numTerms rows of blockSize values each
    };

    /** Samples per block for a sum of tones: enough that each tone stands apart from its
        neighbours and from the offset (two and a half cycles of the smallest distance),
        at least 4 ms; 0 when that would take more than 0.1 s. */
    int toneSumBlockSize (const std::vector<double>& frequencies, double sampleRate);
}
