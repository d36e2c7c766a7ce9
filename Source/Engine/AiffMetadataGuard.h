#pragma once

#include "AnalysisTypes.h"

namespace korvex
{
    /** A file stream over an AIFF file in which every marker and comment chunk claims no
        more entries than its bytes can hold.

        The framework's AIFF reader loops over the count that such a chunk claims, up to
        65535 entries, and reads on past the chunk and the end of the file to fill them.
        One damaged count costs seconds, a few such chunks minutes, none of it
        interruptible, and the reader never needs those entries to read the samples. The
        stream hands out the file's bytes unchanged except for those counts. */
    class AiffMetadataGuardStream final : public juce::FileInputStream
    {
    public:
        explicit AiffMetadataGuardStream (const juce::File& file);

        int read (void* destBuffer, int maxBytesToRead) override;

    private:
        struct CountPatch
        {
            juce::int64 offset;        // of the 16-bit big-endian count
            juce::uint8 bytes[2];
        };

        std::vector<CountPatch> patches;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AiffMetadataGuardStream)
    };
}
