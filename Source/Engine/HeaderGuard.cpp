#include "HeaderGuard.h"

namespace korvex
{
    namespace
    {
        // A marker is an id, a position and a padded Pascal string; a comment a time, a
        // marker id, a text length and the text: at least eight bytes either way.
        constexpr juce::int64 smallestAiffEntrySize = 8;
        constexpr juce::int64 aiffCountSize = 2;
        constexpr juce::int64 chunkHeaderSize = 8;

        bool isId (const char* bytes, const char* id) { return std::memcmp (bytes, id, 4) == 0; }
    }

    HeaderGuardStream::HeaderGuardStream (const juce::File& file, Format format)
        : juce::FileInputStream (file)
    {
        if (! openedOk())
            return;

        if (format == Format::wav)
            guardWavChunkSizes();
        else
            guardAiffEntryCounts();

        setPosition (0);
    }

    // Both walks step from chunk to chunk as the readers do, by the declared size (to an
    // even offset); a patch in a chunk that a reader never reaches changes nothing.
    void HeaderGuardStream::guardWavChunkSizes()
    {
        char riffHeader[12];

        if (FileInputStream::read (riffHeader, 12) != 12 || ! (isId (riffHeader, "RIFF") || isId (riffHeader, "RF64"))
            || ! isId (riffHeader + 8, "WAVE"))
            return;

        const auto fileSize = getTotalLength();
        const bool isRf64 = isId (riffHeader, "RF64");
        juce::int64 rf64DataSize = 0;   // an RF64 data chunk's real size, from the ds64 chunk

        for (juce::int64 position = 12; position + chunkHeaderSize <= fileSize;)
        {
            char header[8];
            setPosition (position);

            if (FileInputStream::read (header, 8) != 8)
                break;

            auto size = (juce::int64) juce::ByteOrder::littleEndianInt (header + 4);

            if (isRf64 && isId (header, "ds64") && size >= 28)
            {
                setPosition (position + chunkHeaderSize + 8);
                rf64DataSize = juce::jmax ((juce::int64) 0, readInt64());
            }
            else if (isRf64 && isId (header, "data") && rf64DataSize > 0)
            {
                size = rf64DataSize;   // the reader steps by this one; its 32-bit field is unused
            }
            else if (const auto held = fileSize - (position + chunkHeaderSize); size > held)
            {
                const auto shown = (juce::uint32) held;
                patches.push_back ({ position + 4, 4, { (juce::uint8) shown, (juce::uint8) (shown >> 8),
                                                        (juce::uint8) (shown >> 16), (juce::uint8) (shown >> 24) } });
                break;   // the chunk now ends at the end of the file
            }

            position += chunkHeaderSize + size + (size & 1);
        }
    }

    void HeaderGuardStream::guardAiffEntryCounts()
    {
        char formHeader[12];

        if (FileInputStream::read (formHeader, 12) != 12 || ! isId (formHeader, "FORM")
            || ! (isId (formHeader + 8, "AIFF") || isId (formHeader + 8, "AIFC")))
            return;

        const auto fileSize = getTotalLength();

        for (juce::int64 position = 12; position + chunkHeaderSize <= fileSize;)
        {
            char header[8];
            setPosition (position);

            if (FileInputStream::read (header, 8) != 8)
                break;

            const auto size = (juce::int64) juce::ByteOrder::bigEndianInt (header + 4);
            const auto countOffset = position + chunkHeaderSize;

            if ((isId (header, "MARK") || isId (header, "COMT")) && countOffset + aiffCountSize <= fileSize)
            {
                juce::uint8 count[2];
                FileInputStream::read (count, 2);
                const auto claimed = (juce::int64) juce::ByteOrder::bigEndianShort (count);
                const auto held = juce::jmin (size, fileSize - countOffset) - aiffCountSize;
                const auto fitting = juce::jmax ((juce::int64) 0, held / smallestAiffEntrySize);

                if (claimed > fitting)
                    patches.push_back ({ countOffset, 2, { (juce::uint8) (fitting >> 8), (juce::uint8) fitting } });
            }

            const auto chunkEnd = countOffset + size;
            position = chunkEnd + (chunkEnd & 1);
        }
    }

    int HeaderGuardStream::read (void* destBuffer, int maxBytesToRead)
    {
        const auto start = getPosition();
        const auto got = FileInputStream::read (destBuffer, maxBytesToRead);

        for (const auto& patch : patches)
            for (int i = 0; i < patch.size; ++i)
                if (const auto at = patch.offset + i - start; at >= 0 && at < got)
                    static_cast<juce::uint8*> (destBuffer)[at] = patch.bytes[i];

        return got;
    }
}
