/*
 * Fills an array of phases by repeated addition, turns it into float samples with the standard
 * sine, and supplies the tone's length and progress figures.
 */
#include "ToneSynthesis.h"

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

    // On return phase holds the value for the sample after the last, so the next call with the
    // same variable continues the sine without a jump.
    void advancePhases (double* phases, int numSamples, double& phase, double phaseIncrement) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
        {
            phases[i] = phase;
            phase += phaseIncrement;
        }
    }

    void renderSines (float* destination, const double* phases, int numSamples, double gain) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
            destination[i] = (float) (std::sin (phases[i]) * gain);
    }

    int computeGenerationProgress (juce::uint64 samplesWritten, juce::uint64 totalSamples) noexcept
    {
        if (totalSamples == 0)
            return 100;

        return (int) juce::jmin ((juce::uint64) 100, (samplesWritten * 100) / totalSamples);
    }
}
