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
            if (std::isnan (value))
                return 0;

            return (int) juce::jlimit ((double) std::numeric_limits<int>::min(),
                                       (double) std::numeric_limits<int>::max(),
                                       value);
        }

        juce::int64 fileLength (const juce::AudioFormatReader& reader) noexcept
        {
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

        return 0;
    }

    juce::uint64 findSignalEnd (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer,
                                AnalysisObserver& observer)
    {
        const auto length = fileLength (reader);

        for (auto n = length; n > analysisBlockSize && ! observer.exitRequested(); n -= analysisBlockSize)
        {
            readAnalysisBlock (reader, buffer, n - analysisBlockSize - 1);
            const auto* samples = buffer.getReadPointer (0);

            for (int i = analysisBlockSize - 1; i >= 1; --i)
                if (isLoud (samples[i]))
                    return (juce::uint64) (n - analysisBlockSize + i);
        }

        return (juce::uint64) length;
    }

    int detectSineFrequency (juce::AudioFormatReader& reader,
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

                if ((current >= 0.0f && previous < 0.0f) || (current < 0.0f && previous >= 0.0f))
                    ++signChanges;
            }
        }

        const auto cycles = signChanges / 2;
        const auto measured = (juce::int64) truncateToInt (cycles / ((double) (measuredBlocks * analysisBlockSize) / sampleRate));
        const auto rounded = ((measured + 50) / 100) * 100;

        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                   (juce::int64) std::numeric_limits<int>::max(),
                                   rounded);
    }

    namespace
    {
        /** The largest magnitude of the finite samples of the first two channels of a
            floating-point file: a NaN or infinite sample is a glitch, not a level. For
            finite samples this is what the reader's level measurement gives. */
        float measureFinitePeak (juce::AudioFormatReader& reader, AnalysisObserver& observer)
        {
            constexpr int blockSize = 4096;
            const auto length = fileLength (reader);
            const auto channels = (int) juce::jmin (2u, reader.numChannels);
            juce::AudioBuffer<float> block (channels, blockSize);
            float peak = 0.0f;

            for (juce::int64 start = 0; start < length && ! observer.exitRequested(); start += blockSize)
            {
                const auto count = (int) juce::jmin ((juce::int64) blockSize, length - start);
                auto* const* destinations = reinterpret_cast<int* const*> (block.getArrayOfWritePointers());

                if (! reader.read (destinations, channels, start, count, false))
                    break;

                for (int channel = 0; channel < channels; ++channel)
                {
                    const auto* samples = block.getReadPointer (channel);

                    for (int i = 0; i < count; ++i)
                        if (std::isfinite (samples[i]))
                            peak = juce::jmax (peak, std::abs (samples[i]));
                }
            }

            return peak;
        }
    }

    float measurePeak (juce::AudioFormatReader& reader, AnalysisObserver& observer)
    {
        if (reader.usesFloatingPointData)
            return measureFinitePeak (reader, observer);

        // Measured in pieces so that an exit need not wait for the whole file; the union
        // of the pieces' ranges is the range of the whole.
        constexpr juce::int64 piece = 1 << 20;
        const auto length = fileLength (reader);
        float lowest = 0.0f, highest = 0.0f;

        for (juce::int64 start = 0; start < length && reader.numChannels > 0; start += piece)
        {
            if (observer.exitRequested())
                break;

            float lowLeft, highLeft, lowRight, highRight;
            reader.readMaxLevels (start, juce::jmin (piece, length - start), lowLeft, highLeft, lowRight, highRight);

            const auto low = juce::jmin (lowLeft, lowRight);
            const auto high = juce::jmax (highLeft, highRight);
            lowest = start == 0 ? low : juce::jmin (lowest, low);
            highest = start == 0 ? high : juce::jmax (highest, high);
        }

        return juce::jmax (std::abs (lowest), std::abs (highest));
    }

    double computeAllowedDifference (double peak, double sampleRate, int sineFrequency, double sensitivity)
    {
        const double samplesPerCycle = sampleRate / (double) sineFrequency;
        const double stepAngle = twoPi / samplesPerCycle;
        return peak * std::sin (stepAngle) / sensitivity;
    }
}
