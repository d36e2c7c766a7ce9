/*
 * Computes tone samples in two steps: one function fills an array of phases, then renderSines
 * turns that array into floats. Phases come either from a running value the caller keeps between
 * calls or from the sample index alone. Apart from the result of a processor check made once, no
 * state lives here.
 */
#include "ToneSynthesis.h"

#include "SineBatches.h"

#include <cmath>

namespace korvex
{
    double computePhaseIncrement (double frequency, double sampleRate) noexcept
    {
        return (frequency / sampleRate) * twoPi;
    }

    juce::uint64 computeTotalSamples (juce::uint16 durationSeconds, double sampleRate) noexcept
    {
        return (juce::uint64) ((double) durationSeconds * sampleRate);
    }

    void advancePhases (double* phases, int numSamples, double& phase, double phaseIncrement) noexcept
    {
        // A local copy: the phase could alias the array, which would make every
        // addition wait for a store.
        auto next = phase;

        for (int i = 0; i < numSamples; ++i)
        {
            phases[i] = next;
            next += phaseIncrement;
        }

        phase = next;
    }

    void phasesFromIndex (double* phases, int numSamples, juce::uint64 firstSample, int frequency, int sampleRate) noexcept
    {
        const auto rate = (juce::uint64) sampleRate;
        const auto step = (juce::uint64) frequency % rate;
        // Reducing firstSample first keeps the product below rate squared, which fits 64 bits. At
        // 44100 Hz and frequency 200, sample 221 gives 44200 % 44100 = 100, so its phase is 2π ·
        // 100 / 44100.
        auto turns = ((firstSample % rate) * step) % rate;   // frequency · index modulo the rate

        for (int i = 0; i < numSamples; ++i)
        {
            phases[i] = twoPi * (double) turns / (double) rate;
            turns = (turns + step) % rate;
        }
    }

    int renderSines (float* destination, const double* phases, int numSamples, double gain) noexcept
    {
#if KORVEX_SINE_BATCHES
        static const bool inBatches = sinesRenderInBatches();

        if (inBatches)
            return renderSinesInBatches (destination, phases, numSamples, gain);
#endif

        for (int i = 0; i < numSamples; ++i)
            destination[i] = (float) (std::sin (phases[i]) * gain);

        return 0;
    }

    bool sinesRenderInBatches() noexcept
    {
#if KORVEX_SINE_BATCHES
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
#else
        return false;
#endif
    }

    int computeGenerationProgress (juce::uint64 samplesWritten, juce::uint64 totalSamples) noexcept
    {
        // An empty tone counts as finished, which also keeps zero out of the division below.
        if (totalSamples == 0)
            return 100;

        // Whole-number division rounds down: 35 of 3600 seconds gives 0, 36 gives 1.
        return (int) juce::jmin ((juce::uint64) 100, (samplesWritten * 100) / totalSamples);
    }
}
