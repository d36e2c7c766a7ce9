/*
 * Learns where samples lie by letting the framework's memory-mapped readers parse the header, then
 * copying out their data offset and frame size. Both lookups open the file through
 * HeaderGuardStream. findPcmLayout also checks the result against a reader that is already open,
 * while readWavHeader reports the parsed header as it stands.
 */
#include "PcmLayout.h"

#include "HeaderGuard.h"

namespace korvex
{
    namespace
    {
        /** Reads a memory-mapped reader's own notion of its data; nothing is mapped. */
        struct MappedLayout : juce::MemoryMappedAudioFormatReader
        {
            static std::optional<PcmLayout> of (const juce::MemoryMappedAudioFormatReader& r)
            {
                // These fields are protected in the base class. Naming them through MappedLayout
                // grants access, yet the pointers still belong to the base, so they apply to r
                // without a cast, though r is no MappedLayout.
                const PcmLayout layout { r.*(&MappedLayout::dataChunkStart), r.*(&MappedLayout::bytesPerFrame) };

                if (layout.dataStart < 0 || layout.frameSize <= 0)
                    return std::nullopt;

                return layout;
            }
        };

        std::unique_ptr<juce::MemoryMappedAudioFormatReader> readWavHeaderMapped (const juce::File& file)
        {
            return std::unique_ptr<juce::MemoryMappedAudioFormatReader> (
                juce::WavAudioFormat().createMemoryMappedReader (new HeaderGuardStream (file, HeaderGuardStream::Format::wav)));
        }
    }

    std::optional<PcmLayout> findPcmLayout (const juce::File& file, const juce::AudioFormatReader& reader)
    {
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped;
        juce::AiffAudioFormat aiff;

        // Float64WavReader carries the WAV name too, so its files take this branch.
        if (reader.getFormatName() == juce::WavAudioFormat().getFormatName())
            mapped = readWavHeaderMapped (file);
        else if (reader.getFormatName() == aiff.getFormatName())
            mapped.reset (aiff.createMemoryMappedReader (new HeaderGuardStream (file, HeaderGuardStream::Format::aiff)));

        // For any other format mapped is still null. A mismatch means the two readers see
        // different frames, so the offsets could not be used for this reader.
        if (mapped == nullptr || mapped->numChannels != reader.numChannels
            || mapped->bitsPerSample != reader.bitsPerSample
            || mapped->usesFloatingPointData != reader.usesFloatingPointData)
            return std::nullopt;

        return MappedLayout::of (*mapped);
    }

    std::optional<WavHeader> readWavHeader (const juce::File& file)
    {
        // Unlike the framework's plain WAV reader, its memory-mapped one keeps a header
        // whatever the size of its samples.
        const auto mapped = readWavHeaderMapped (file);

        if (mapped == nullptr)
            return std::nullopt;

        const auto layout = MappedLayout::of (*mapped);

        if (! layout)
            return std::nullopt;

        return WavHeader { mapped->sampleRate, mapped->numChannels, mapped->bitsPerSample,
                           mapped->usesFloatingPointData, mapped->lengthInSamples, *layout };
    }
}
