/*
 * Derives the numbers the step rule runs on: where the signal starts and ends, the tone's
 * frequency, and the step allowed between samples. The searches and the frequency count read the
 * first channel into the caller's buffer, overwriting it with each block, so it must have one
 * channel and analysisBlockSize samples. The frequency is counted from the signal start, then
 * rounded, and the allowed difference is computed from such a frequency.
 */
#include "SignalParameters.h"

#include <cmath>

namespace korvex
{
    namespace
    {
        bool isLoud (float sample) noexcept
        {
            return std::abs ((double) sample) > silenceThreshold;
        }

        // Frequencies come from untrusted headers; never let a conversion overflow.
        int truncateToInt (double value) noexcept
        {
            // The comparisons in jlimit are false for NaN and would let it through to the cast,
            // which is undefined for NaN.
            if (std::isnan (value))
                return 0;

            return (int) juce::jlimit ((double) std::numeric_limits<int>::min(),
                                       (double) std::numeric_limits<int>::max(),
                                       value);
        }

        juce::int64 fileLength (const juce::AudioFormatReader& reader) noexcept
        {
            // A negative length would turn into a huge unsigned one in findSignalEnd.
            return juce::jmax ((juce::int64) 0, reader.lengthInSamples);
        }

        /** Reads analysisBlockSize samples of the first channel at a position; samples
            past the end of the file read as 0.0. */
        void readAnalysisBlock (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer, juce::int64 position)
        {
            jassert (buffer.getNumChannels() == 1 && buffer.getNumSamples() == analysisBlockSize);
            reader.read (&buffer, 0, analysisBlockSize, position, true, false);
        }
    }

    juce::uint64 findSignalStart (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer,
                                  AnalysisObserver& observer)
    {
        const auto length = fileLength (reader);

        for (juce::int64 position = 0; position < length && ! observer.exitRequested(); position += analysisBlockSize)
        {
            readAnalysisBlock (reader, buffer, position);
            const auto* samples = buffer.getReadPointer (0);

            for (int i = 0; i < analysisBlockSize; ++i)
                if (isLoud (samples[i]))
                    return (juce::uint64) (position + i);
        }

        // An empty or silent file also ends here, so 0 alone does not prove a loud first sample.
        return 0;
    }

    juce::uint64 findSignalEnd (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer,
                                AnalysisObserver& observer)
    {
        const auto length = fileLength (reader);

        for (auto n = length; n > analysisBlockSize && ! observer.exitRequested(); n -= analysisBlockSize)
        {
            // With 10000-sample blocks and a length of 25000, the first read starts at 14999; a
            // loud value at i = 9999 is sample 24998, and 24999 is returned.
            readAnalysisBlock (reader, buffer, n - analysisBlockSize - 1);
            const auto* samples = buffer.getReadPointer (0);

            for (int i = analysisBlockSize - 1; i >= 1; --i)
                if (isLoud (samples[i]))
                    return (juce::uint64) (n - analysisBlockSize + i);
        }

        return (juce::uint64) length;
    }

    juce::int64 measureSineFrequency (juce::AudioFormatReader& reader,
                                      juce::AudioBuffer<float>& buffer,
                                      juce::uint64 signalStart,
                                      double sampleRate)
    {
        constexpr int measuredBlocks = 4;
        juce::uint32 signChanges = 0;

        for (int block = 0; block < measuredBlocks; ++block)
        {
            readAnalysisBlock (reader, buffer, (juce::int64) (signalStart + (juce::uint64) block * analysisBlockSize));
            const auto* samples = buffer.getReadPointer (0);

            for (int i = 1; i < analysisBlockSize; ++i)
            {
                const auto current = samples[i];
                const auto previous = samples[i - 1];

                // Zero counts as positive, so a wave that touches 0.0 from above adds no change.
                if ((current >= 0.0f && previous < 0.0f) || (current < 0.0f && previous >= 0.0f))
                    ++signChanges;
            }
        }

        const auto cycles = signChanges / 2;
        // At 44100 Hz four 10000-sample blocks last 0.907 s; 1808 changes make 904 cycles, and
        // 996.66 is cut to 996.
        return (juce::int64) truncateToInt (cycles / ((double) (measuredBlocks * analysisBlockSize) / sampleRate));
    }

    int roundSineFrequency (juce::int64 measured)
    {
        // 996 gives 1046 / 100 = 10, so 1000; 0 to 49 give 0.
        const auto rounded = ((measured + 50) / 100) * 100;

        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                   (juce::int64) std::numeric_limits<int>::max(),
                                   rounded);
    }

    double computeAllowedDifference (double peak, double sampleRate, int sineFrequency, double sensitivity)
    {
        const double samplesPerCycle = sampleRate / (double) sineFrequency;
        const double stepAngle = twoPi / samplesPerCycle;
        // The sine's rise from zero over one sample, scaled by the peak: 1000 Hz at 48000 Hz has
        // an angle of 0.1309 and a sine of 0.1305, so peak 0.5 with sensitivity 0.5 allows 0.1305.
        return peak * std::sin (stepAngle) / sensitivity;
    }
}
