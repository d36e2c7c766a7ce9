#include "AiffMetadataGuard.h"

namespace korvex
{
    namespace
    {
        // A marker is an id, a position and a padded Pascal string; a comment a time, a
        // marker id, a text length and the text: at least eight bytes either way.
        constexpr juce::int64 smallestEntrySize = 8;
        constexpr juce::int64 countFieldSize = 2;

        bool isChunk (const char* header, const char* name) { return std::memcmp (header, name, 4) == 0; }
    }

    AiffMetadataGuardStream::AiffMetadataGuardStream (const juce::File& file)
        : juce::FileInputStream (file)
    {
        if (! openedOk())
            return;

        char formHeader[12];

        if (FileInputStream::read (formHeader, 12) != 12 || ! isChunk (formHeader, "FORM")
            || ! (isChunk (formHeader + 8, "AIFF") || isChunk (formHeader + 8, "AIFC")))
        {
            setPosition (0);
            return;
        }

        // Chunk by chunk, stepping as the framework's reader steps: by the declared
        // length, to an even offset. Counts in chunks that it never reaches don't matter.
        const auto fileSize = getTotalLength();
        juce::int64 position = 12;

        while (position + 8 <= fileSize)
        {
            char header[8];
            setPosition (position);

            if (FileInputStream::read (header, 8) != 8)
                break;

            const auto length = (juce::int64) juce::ByteOrder::bigEndianInt (header + 4);
            const auto countOffset = position + 8;

            if ((isChunk (header, "MARK") || isChunk (header, "COMT")) && countOffset + countFieldSize <= fileSize)
            {
                juce::uint8 count[2];
                FileInputStream::read (count, 2);
                const auto claimed = (juce::int64) juce::ByteOrder::bigEndianShort (count);
                const auto held = juce::jmin (length, fileSize - countOffset) - countFieldSize;
                const auto fitting = juce::jmax ((juce::int64) 0, held / smallestEntrySize);

                if (claimed > fitting)
                    patches.push_back ({ countOffset, { (juce::uint8) (fitting >> 8), (juce::uint8) fitting } });
            }

            const auto chunkEnd = countOffset + length;
            position = chunkEnd + (chunkEnd & 1);
        }

        setPosition (0);
    }

    int AiffMetadataGuardStream::read (void* destBuffer, int maxBytesToRead)
    {
        const auto start = getPosition();
        const auto got = FileInputStream::read (destBuffer, maxBytesToRead);

        for (const auto& patch : patches)
            for (int i = 0; i < (int) countFieldSize; ++i)
                if (const auto at = patch.offset + i - start; at >= 0 && at < got)
                    static_cast<juce::uint8*> (destBuffer)[at] = patch.bytes[i];

        return got;
    }
}
