#pragma once

#include "AnalysisTypes.h"

namespace korvex
{
    /** Where the samples of an uncompressed WAV or AIFF file lie. */
    struct PcmLayout
    {
        juce::int64 dataStart = 0;   // byte offset of the first frame
        int frameSize = 0;           // bytes per frame, all channels
    };

    /** The layout that the reader itself reads by, for WAV and AIFF readers that hold
        samples; nothing for other formats, and nothing when the data would start before
        the file or a frame would have no bytes. */
    std::optional<PcmLayout> findPcmLayout (const juce::File& file, const juce::AudioFormatReader& reader);
}
