#pragma once

#include "Engine/Core/AnalysisTypes.h"

#include <array>
#include <functional>

namespace korvex
{
    /** A file stream that shows the framework's WAV and AIFF readers every metadata chunk
        (markers, comments, loops, broadcast and XML texts, categories and the like) as a
        JUNK chunk, which they step over. The analysis never uses metadata, and the
        readers' metadata parsers are where hostile files hurt:

        - an AIFF marker or comment count, up to 65535 per chunk, is looped over even
          past the end of the file: one damaged count cost seconds, a few such chunks
          minutes, none of it interruptible;
        - some WAV chunks are allocated whole before they are read: a size field of
          0xFFFFFFFF asked for 4 GB;
        - the AIFF category parser reads past the end of its buffer.

        Chunks are found by stepping from one to the next by their declared sizes, as the
        readers step. An RF64 data size larger than the whole file is shown as the file's
        size, which the reader can add to a position without overflowing. The format,
        sample data and every other byte pass unchanged.

        A WAV format chunk whose rate is -1 and whose bytes per second are INT_MIN would
        make the reader divide one by the other, which traps: such a file shows no bytes
        at all, and no reader accepts it. */
    class HeaderGuardStream final : public juce::FileInputStream
    {
    public:
        enum class Format
        {
            wav,
            aiff
        };

        HeaderGuardStream (const juce::File& fileToRead, Format format);

        int read (void* destBuffer, int maxBytesToRead) override;

    private:
        /** Bytes shown in place of the file's own, at a file offset. */
        struct Patch
        {
            juce::int64 offset;
            std::array<char, 8> bytes;
            int size;
        };

        /** Steps from chunk to chunk after the 12-byte file header, as the readers step:
            visit gets each chunk's position, header and declared size, and returns the
            size to step by. The walk ends at a chunk that reaches the end of the file. */
        void walkChunks (bool bigEndian, const std::function<juce::int64 (juce::int64 position, const char* header, juce::int64 size)>& visit);
        void hideWavMetadata();
        void hideAiffMetadata();
        void hideChunkAt (juce::int64 chunkPosition);
        bool wouldDivideIntMinByMinusOne (juce::int64 formatChunkPosition);

        std::vector<Patch> patches;   // by ascending offset, none overlapping
        bool refused = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeaderGuardStream)
    };
}
