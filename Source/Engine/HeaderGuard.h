#pragma once

#include "AnalysisTypes.h"

namespace korvex
{
    /** A file stream that shows the framework's WAV and AIFF readers a header they can
        parse in bounded time and memory. The samples, and every header field that is
        true to the file, pass unchanged.

        - WAV: a chunk whose size runs past the end of the file is shown with the size
          that the file holds. The reader allocates some chunks whole before it reads
          them, so a size field of 0xFFFFFFFF cost 4 GB of memory; the data chunk then
          holds the samples that are really there, as the analysis counts them anyway.
        - AIFF: a marker or comment chunk shows no more entries than its bytes can hold.
          The reader loops over the claimed count, up to 65535 per chunk, and reads on
          past the chunk and the file to fill them: one damaged count cost seconds, a few
          such chunks minutes, none of it interruptible. */
    class HeaderGuardStream final : public juce::FileInputStream
    {
    public:
        enum class Format
        {
            wav,
            aiff
        };

        HeaderGuardStream (const juce::File& file, Format format);

        int read (void* destBuffer, int maxBytesToRead) override;

    private:
        struct Patch
        {
            juce::int64 offset;
            int size;
            juce::uint8 bytes[4];
        };

        void guardWavChunkSizes();
        void guardAiffEntryCounts();

        std::vector<Patch> patches;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeaderGuardStream)
    };
}
