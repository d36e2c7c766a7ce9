#pragma once

#include "ToneMeasurement.h"

#include <optional>
#include <vector>

namespace korvex
{
    /** Below this a residual is not told apart from none: the double-precision fits of
        single-precision samples resolve about this much of a full-scale tone. */
    constexpr double measurementFloorDb = -150.0;

    /** How good a channel's tone is, beside its glitches: powers as RMS in full scale (a
        sine of peak 1 has the RMS 1/√2), each the median over segments of about 0.1 s,
        so that a glitch in one segment does not move them. */
    struct ToneQuality
    {
        double toneRms = 0.0;        // the fitted tone (all tones of a sum)
        double noiseRms = 0.0;       // what is left after the tone, its harmonics and the offset
        double residualRms = 0.0;    // what is left after the tone and the offset alone: distortion and noise
        double harmonicsRms = 0.0;   // the 2nd to 10th harmonics below half the sample rate
        bool hasHarmonics = false;   // one tone: harmonics fitted; a sum of tones has none of its own
    };

    /** Fits the measured stretch in segments of whole samples, about 0.1 s each, twice: to
        the tone (each tone of a sum) with a slow change of level and frequency, and the
        offset; and to the same with the tone's 2nd to 10th harmonics (those below half
        the sample rate). Noise-free channels leave residuals of 0. Nothing when the
        stretch holds no whole segment. */
    std::optional<ToneQuality> measureToneQuality (const std::vector<float>& stretch, const ToneMeasurement& tone, double sampleRate);

    /** A residual in dBFS, or nothing when it lies below measurementFloorDb. */
    std::optional<double> decibelsAboveFloor (double rms);
}
