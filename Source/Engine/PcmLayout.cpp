/*
 * Asks JUCE's own WAV and AIFF parsers where the sample data begins and how many bytes a frame
 * takes, so the answer matches what JUCE reads by and no header is parsed by hand here.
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
            static PcmLayout of (const juce::MemoryMappedAudioFormatReader& r)
            {
                // Both fields are protected in the base. Naming them through the derived struct
                // grants access, yet the member pointers apply to a plain base reader, so no cast
                // is needed.
                return { r.*(&MappedLayout::dataChunkStart), r.*(&MappedLayout::bytesPerFrame) };
            }
        };
    }

    std::optional<PcmLayout> findPcmLayout (const juce::File& file, const juce::AudioFormatReader& reader)
    {
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped;
        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;

        if (reader.getFormatName() == wav.getFormatName())
            mapped.reset (wav.createMemoryMappedReader (new HeaderGuardStream (file, HeaderGuardStream::Format::wav)));
        else if (reader.getFormatName() == aiff.getFormatName())
            mapped.reset (aiff.createMemoryMappedReader (new HeaderGuardStream (file, HeaderGuardStream::Format::aiff)));

        // Null also covers every other format, for which neither branch ran.
        if (mapped == nullptr || mapped->numChannels != reader.numChannels
            || mapped->bitsPerSample != reader.bitsPerSample
            || mapped->usesFloatingPointData != reader.usesFloatingPointData)
            return std::nullopt;

        const auto layout = MappedLayout::of (*mapped);

        if (layout.dataStart < 0 || layout.frameSize <= 0)
            return std::nullopt;

        return layout;
    }
}
