/*
 * Turns 64-bit float WAV frames into 32-bit floats. A header that passes the checks in open
 * reaches the private constructor, which copies it into the base class's fields; readSamples then
 * seeks once and decodes piece by piece through one buffer allocated up front. Calls share that
 * buffer and the stream's position, so two must not overlap.
 */
#include "Float64WavReader.h"

namespace korvex
{
    std::unique_ptr<Float64WavReader> Float64WavReader::open (const juce::File& file, const WavHeader& header)
    {
        // The decoder finds a channel at byte channel * 8 of a frame, so a frame must be exactly
        // that wide: 16 bytes for stereo. The product is taken in 64 bits so that a huge channel
        // count cannot wrap.
        if (! header.usesFloatingPointData || header.bitsPerSample != 64 || header.numChannels == 0
            || (juce::int64) header.layout.frameSize != (juce::int64) header.numChannels * 8)
            return nullptr;

        auto stream = std::make_unique<juce::FileInputStream> (file);

        if (! stream->openedOk())
            return nullptr;

        // The base class deletes its stream, hence the release.
        return std::unique_ptr<Float64WavReader> (new Float64WavReader (stream.release(), header));
    }

    Float64WavReader::Float64WavReader (juce::InputStream* stream, const WavHeader& header)
        : juce::AudioFormatReader (stream, juce::WavAudioFormat().getFormatName()),
          layout (header.layout),
          // About 64 KiB a read, and at least one frame however many channels there are.
          framesPerRead (juce::jmax (1, (1 << 16) / header.layout.frameSize)),
          frames ((size_t) framesPerRead * (size_t) header.layout.frameSize)
    {
        sampleRate = header.sampleRate;
        numChannels = header.numChannels;
        bitsPerSample = header.bitsPerSample;
        usesFloatingPointData = true;
        lengthInSamples = header.lengthInSamples;
    }

    bool Float64WavReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                        juce::int64 startSampleInFile, int numSamples)
    {
        // Zeroes what lies past the end and lowers numSamples to what is left, which can be zero
        // or negative.
        clearSamplesBeyondAvailableLength (destChannels, numDestChannels, startOffsetInDestBuffer,
                                           startSampleInFile, numSamples, lengthInSamples);

        if (numSamples <= 0)
            return true;

        if (! input->setPosition (layout.dataStart + startSampleInFile * layout.frameSize))
            return false;

        while (numSamples > 0)
        {
            const auto count = juce::jmin (framesPerRead, numSamples);
            const auto wanted = count * layout.frameSize;
            // A failed read can return -1; counted as 0 bytes, it makes the whole piece silent.
            const auto got = juce::jmax (0, input->read (frames, wanted));

            // Bytes a file lost since it was opened read as silence, as the framework's
            // WAV reader reads them.
            if (got < wanted)
                juce::zeromem (frames + got, (size_t) (wanted - got));

            for (int channel = 0; channel < numDestChannels; ++channel)
                if (auto* dest = destChannels[channel])
                    decodeFloat64 (frames + channel * 8, count, layout.frameSize,
                                   reinterpret_cast<float*> (dest) + startOffsetInDestBuffer);

            startOffsetInDestBuffer += count;
            numSamples -= count;
        }

        return true;
    }
}
