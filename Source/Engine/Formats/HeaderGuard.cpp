#include "HeaderGuard.h"

namespace korvex
{
    namespace
    {
        constexpr juce::int64 chunkHeaderSize = 8;

        bool isId (const char* bytes, const char* id) { return std::memcmp (bytes, id, 4) == 0; }

        bool isAnyOf (const char* bytes, std::initializer_list<const char*> ids)
        {
            return std::any_of (ids.begin(), ids.end(), [bytes] (const char* id) { return isId (bytes, id); });
        }
    }

    HeaderGuardStream::HeaderGuardStream (const juce::File& fileToRead, Format format)
        : juce::FileInputStream (fileToRead)
    {
        if (! openedOk())
            return;

        if (format == Format::wav)
            hideWavMetadata();
        else
            hideAiffMetadata();

        setPosition (0);
    }

    void HeaderGuardStream::walkChunks (bool bigEndian, const std::function<juce::int64 (juce::int64, const char*, juce::int64)>& visit)
    {
        const auto fileSize = getTotalLength();

        for (juce::int64 position = 12; position + chunkHeaderSize <= fileSize;)
        {
            char header[8];
            setPosition (position);

            if (FileInputStream::read (header, 8) != 8)
                break;

            const auto declared = (juce::int64) (bigEndian ? juce::ByteOrder::bigEndianInt (header + 4)
                                                           : juce::ByteOrder::littleEndianInt (header + 4));
            const auto size = visit (position, header, declared);

            if (size >= fileSize - position - chunkHeaderSize)
                break;   // the chunk runs to the end of the file or past it

            position += chunkHeaderSize + size + (size & 1);
        }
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

        walkChunks (false, [&] (juce::int64 position, const char* header, juce::int64 size) {
            if (isRf64 && position == 12 && size >= 28)   // the ds64 chunk
            {
                const auto dataSizeOffset = position + chunkHeaderSize + 8;
                setPosition (dataSizeOffset);
                const auto claimed = readInt64();   // the reader ignores a size that is not positive
                rf64DataSize = juce::jlimit ((juce::int64) 0, fileSize, claimed);

                if (claimed > fileSize)
                {
                    Patch patch { dataSizeOffset, {}, 8 };
                    const auto littleEndianSize = juce::ByteOrder::swapIfBigEndian ((juce::uint64) rf64DataSize);
                    std::memcpy (patch.bytes.data(), &littleEndianSize, 8);
                    patches.push_back (patch);
                }
            }
            else if (isRf64 && isId (header, "data") && rf64DataSize > 0)
            {
                return rf64DataSize;   // the reader steps by this one
            }
            else if (isId (header, "fmt ") && wouldDivideIntMinByMinusOne (position))
            {
                refused = true;
            }
            // The reader stops at an unknown chunk of no size, so only chunks with a body hide.
            else if (size > 0 && isAnyOf (header, { "bext", "smpl", "inst", "INST", "cue ", "LIST", "axml", "iXML", "acid", "Trkn" }))
            {
                hideChunkAt (position);
            }

            return size;
        });
    }

    void HeaderGuardStream::hideAiffMetadata()
    {
        char formHeader[12];

        if (FileInputStream::read (formHeader, 12) != 12 || ! isId (formHeader, "FORM")
            || ! isAnyOf (formHeader + 8, { "AIFF", "AIFC" }))
            return;

        walkChunks (true, [this] (juce::int64 position, const char* header, juce::int64 size) {
            if (isAnyOf (header, { "MARK", "COMT", "INST", "basc", "cate" }))
                hideChunkAt (position);

            return size;
        });
    }

    bool HeaderGuardStream::wouldDivideIntMinByMinusOne (juce::int64 formatChunkPosition)
    {
        // The reader takes the rate and the bytes per second from here whatever size the
        // chunk claims, and divides the one by the other as signed numbers.
        char rateAndBytesPerSecond[8];
        setPosition (formatChunkPosition + chunkHeaderSize + 4);

        return FileInputStream::read (rateAndBytesPerSecond, 8) == 8
            && (juce::int32) juce::ByteOrder::littleEndianInt (rateAndBytesPerSecond) == -1
            && (juce::int32) juce::ByteOrder::littleEndianInt (rateAndBytesPerSecond + 4) == std::numeric_limits<juce::int32>::min();
    }

    void HeaderGuardStream::hideChunkAt (juce::int64 chunkPosition)
    {
        patches.push_back ({ chunkPosition, { 'J', 'U', 'N', 'K' }, 4 });
    }

    int HeaderGuardStream::read (void* destBuffer, int maxBytesToRead)
    {
        if (refused)
            return 0;

        const auto start = getPosition();
        const auto got = FileInputStream::read (destBuffer, maxBytesToRead);

        // The patches ascend and are at most 8 bytes long: start at the first that can
        // reach into this read.
        auto patch = std::lower_bound (patches.begin(), patches.end(), start - 7,
                                       [] (const Patch& p, juce::int64 offset) { return p.offset < offset; });

        for (; patch != patches.end() && patch->offset < start + got; ++patch)
            for (int i = 0; i < patch->size; ++i)
                if (const auto at = patch->offset + i - start; at >= 0 && at < got)
                    static_cast<char*> (destBuffer)[at] = patch->bytes[(size_t) i];

        return got;
    }
}
