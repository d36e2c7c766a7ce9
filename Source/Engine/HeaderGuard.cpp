#include "HeaderGuard.h"

namespace korvex
{
    namespace
    {
        constexpr juce::int64 chunkHeaderSize = 8;
        constexpr char junkId[4] = { 'J', 'U', 'N', 'K' };

        bool isId (const char* bytes, const char* id) { return std::memcmp (bytes, id, 4) == 0; }

        bool isAnyOf (const char* bytes, std::initializer_list<const char*> ids)
        {
            return std::any_of (ids.begin(), ids.end(), [bytes] (const char* id) { return isId (bytes, id); });
        }
    }

    HeaderGuardStream::HeaderGuardStream (const juce::File& file, Format format)
        : juce::FileInputStream (file)
    {
        if (! openedOk())
            return;

        if (format == Format::wav)
            hideWavMetadata();
        else
            hideAiffMetadata();

        setPosition (0);
    }

    void HeaderGuardStream::hideWavMetadata()
    {
        char riffHeader[12];

        if (FileInputStream::read (riffHeader, 12) != 12 || ! isAnyOf (riffHeader, { "RIFF", "RF64" })
            || ! isId (riffHeader + 8, "WAVE"))
            return;

        const auto fileSize = getTotalLength();
        const bool isRf64 = isId (riffHeader, "RF64");
        juce::int64 rf64DataSize = 0;   // an RF64 data chunk's size, from the ds64 chunk

        // Without a ds64 chunk straight after the RIFF header, the reader walks an RF64
        // file from another offset and finds no samples in it: nothing to guard.
        if (char first[4]; isRf64 && (FileInputStream::read (first, 4) != 4 || ! isId (first, "ds64")))
            return;

        for (juce::int64 position = 12; position + chunkHeaderSize <= fileSize;)
        {
            char header[8];
            setPosition (position);

            if (FileInputStream::read (header, 8) != 8)
                break;

            auto size = (juce::int64) juce::ByteOrder::littleEndianInt (header + 4);

            if (isRf64 && position == 12 && size >= 28)   // the ds64 chunk
            {
                setPosition (position + chunkHeaderSize + 8);
                rf64DataSize = juce::jmax ((juce::int64) 0, readInt64());
            }
            else if (isRf64 && isId (header, "data") && rf64DataSize > 0)
            {
                size = rf64DataSize;   // the reader steps by this one
            }
            // The reader stops at an unknown chunk of no size, so only chunks with a body hide.
            else if (size > 0 && isAnyOf (header, { "bext", "smpl", "inst", "INST", "cue ", "LIST", "axml", "iXML", "acid", "Trkn" }))
            {
                hiddenChunkIds.push_back (position);
            }

            if (size >= fileSize - position - chunkHeaderSize)
                break;   // the chunk runs to the end of the file or past it

            position += chunkHeaderSize + size + (size & 1);
        }
    }

    void HeaderGuardStream::hideAiffMetadata()
    {
        char formHeader[12];

        if (FileInputStream::read (formHeader, 12) != 12 || ! isId (formHeader, "FORM")
            || ! isAnyOf (formHeader + 8, { "AIFF", "AIFC" }))
            return;

        const auto fileSize = getTotalLength();

        for (juce::int64 position = 12; position + chunkHeaderSize <= fileSize;)
        {
            char header[8];
            setPosition (position);

            if (FileInputStream::read (header, 8) != 8)
                break;

            if (isAnyOf (header, { "MARK", "COMT", "INST", "basc", "cate" }))
                hiddenChunkIds.push_back (position);

            const auto chunkEnd = position + chunkHeaderSize + (juce::int64) juce::ByteOrder::bigEndianInt (header + 4);
            position = chunkEnd + (chunkEnd & 1);   // a 32-bit size cannot overflow this
        }
    }

    int HeaderGuardStream::read (void* destBuffer, int maxBytesToRead)
    {
        const auto start = getPosition();
        const auto got = FileInputStream::read (destBuffer, maxBytesToRead);

        // The offsets ascend: start at the first id that can reach into this read.
        for (auto id = std::lower_bound (hiddenChunkIds.begin(), hiddenChunkIds.end(), start - 3);
             id != hiddenChunkIds.end() && *id < start + got; ++id)
            for (int i = 0; i < 4; ++i)
                if (const auto at = *id + i - start; at >= 0 && at < got)
                    static_cast<char*> (destBuffer)[at] = junkId[i];

        return got;
    }
}
