#pragma once

#include "Engine/Core/AnalysisTypes.h"

namespace korvex
{
    /** Phase step per sample in radians; the division comes first. */
    double computePhaseIncrement (double frequency, double sampleRate) noexcept;

    /** Samples of a tone of whole seconds, truncated. */
    juce::uint64 computeTotalSamples (juce::uint16 durationSeconds, double sampleRate) noexcept;

    /** Stores the phase of each of the next numSamples samples and carries the phase
        forward by addition; it is never wrapped. */
    void advancePhases (double* phases, int numSamples, double& phase, double phaseIncrement) noexcept;

    /** Stores the phase of each of numSamples samples from firstSample on, each from its
        index: 2π times (frequency · index modulo the rate) over the rate, exact in whole
        numbers. A phase carried by addition drifts as it grows, and bends where it crosses
        a power of two (by up to 0.4 ppm after ten hours); this one repeats the tone's
        period to the bit however long the tone. */
    void phasesFromIndex (double* phases, int numSamples, juce::uint64 firstSample, int frequency, int sampleRate) noexcept;

    /** Writes float (std::sin (phase) * gain) for each phase, the double-precision sine's
        product converted to the nearest float; in vector batches where the processor
        allows, with the same result to the bit. Returns how many samples of the batches
        needed the standard sine as well (see renderSinesInBatches). */
    int renderSines (float* destination, const double* phases, int numSamples, double gain) noexcept;

    /** Whether renderSines works in vector batches on this processor. */
    bool sinesRenderInBatches() noexcept;

    /** floor (100 * written / total), at most 100. */
    int computeGenerationProgress (juce::uint64 samplesWritten, juce::uint64 totalSamples) noexcept;
}
