#pragma once

#include "PcmLayout.h"

namespace korvex
{
    /** One channel of interleaved little-endian 64-bit float frames, each sample rounded
        to the nearest float. Values beyond full scale stay as they are, as the framework
        keeps them for 32-bit floats; one beyond the float range becomes infinite. */
    [[gnu::always_inline]] inline void decodeFloat64 (const juce::uint8* frames, int count, int frameSize, float* out) noexcept
    {
        for (int i = 0; i < count; ++i)
        {
            const auto bits = juce::ByteOrder::littleEndianInt64 (frames + (size_t) i * (size_t) frameSize);
            double value;
            std::memcpy (&value, &bits, sizeof value);
            out[i] = (float) value;
        }
    }

    /** Reads a WAV or RF64 file of 64-bit float samples (plain or extensible), which the
        framework's WAV reader refuses, as float samples. It carries the WAV format's
        name, so the file is treated as any other plain WAV file. */
    class Float64WavReader final : public juce::AudioFormatReader
    {
    public:
        /** A reader when the header describes 64-bit float frames, else null. */
        static std::unique_ptr<Float64WavReader> open (const juce::File& file, const WavHeader& header);

        const PcmLayout& getLayout() const noexcept { return layout; }

        bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                          juce::int64 startSampleInFile, int numSamples) override;

    private:
        Float64WavReader (juce::InputStream* stream, const WavHeader& header);

        PcmLayout layout;
        int framesPerRead;
        juce::HeapBlock<juce::uint8> frames;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Float64WavReader)
    };
}
