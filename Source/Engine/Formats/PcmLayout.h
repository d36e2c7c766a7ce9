#pragma once

#include "Engine/Core/AnalysisTypes.h"

namespace korvex
{
    /** Where the samples of an uncompressed WAV or AIFF file lie. */
    struct PcmLayout
    {
        juce::int64 dataStart = 0;   // byte offset of the first frame
        int frameSize = 0;           // bytes per frame, all channels
    };

    /** A WAV header as the framework reads it, including sample sizes its WAV reader
        refuses to convert. */
    struct WavHeader
    {
        double sampleRate = 0.0;
        unsigned int numChannels = 0;
        unsigned int bitsPerSample = 0;
        bool usesFloatingPointData = false;
        juce::int64 lengthInSamples = 0;   // as the header claims
        PcmLayout layout;
    };

    /** The layout that the reader itself reads by, for WAV and AIFF readers that hold
        samples; nothing for other formats, and nothing when the data would start before
        the file or a frame would have no bytes. */
    std::optional<PcmLayout> findPcmLayout (const juce::File& file, const juce::AudioFormatReader& reader);

    /** The header of a WAV or RF64 file that claims samples and lays out its frames with
        bytes, from data inside the file; nothing otherwise. */
    std::optional<WavHeader> readWavHeader (const juce::File& file);
}
