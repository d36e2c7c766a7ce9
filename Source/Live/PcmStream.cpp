/*
 * Turns the bytes of a WAV or headerless PCM stream, cut anywhere, into interleaved float frames.
 * New bytes join a pending buffer; the header reader consumes it chunk by chunk until the samples
 * start, and from then on whole frames are decoded from it. A WAV stream's last bytes are held
 * back until more arrive or the declared data is complete, so that a chunk written after the
 * samples can be told from them. Finishing, called once at the stream's end, looks for that chunk
 * and decodes the rest. A failure is kept, and later bytes are refused.
 */
#include "PcmStream.h"

namespace korvex
{
    namespace
    {
        constexpr juce::uint32 unboundedDataSize = 0x7ffff000;   // and above: what is written to a pipe

        juce::uint32 readLittle32 (const unsigned char* p) noexcept
        {
            // Each byte is widened to unsigned before the shift, because a top byte of 0x80 or
            // more would not fit a signed int. The bytes 44 AC 00 00 give 44100.
            return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
        }

        juce::uint16 readLittle16 (const unsigned char* p) noexcept
        {
            return (juce::uint16) (p[0] | (p[1] << 8));
        }

        bool hasId (const unsigned char* p, const char* id) noexcept
        {
            return std::memcmp (p, id, 4) == 0;
        }

        bool isChunkNameCharacter (unsigned char c) noexcept
        {
            // Printable ASCII with the space included, which names such as "fmt " need.
            return c >= 0x20 && c < 0x7f;
        }

        /** A chunk's four-character name, for a message. */
        juce::String chunkName (const unsigned char* p)
        {
            juce::String name;

            for (int i = 0; i < 4; ++i)
                name << (isChunkNameCharacter (p[i]) ? juce::String::charToString ((juce::juce_wchar) p[i]) : juce::String ("?"));

            return name;
        }

        // What a WAV stream's samples hold back until the next bytes come or the stream
        // ends: enough for a chunk that a recorder writes after samples whose size it
        // could not know (GStreamer's LIST), so that it is never taken for samples.
        constexpr size_t heldBackBytes = 4096;
    }

    int StreamFormat::bytesPerFrame() const noexcept
    {
        switch (format)
        {
            case SampleFormat::u8: return numChannels;
            case SampleFormat::s16: return 2 * numChannels;
            case SampleFormat::s24: return 3 * numChannels;
            case SampleFormat::s32:
            case SampleFormat::f32: return 4 * numChannels;
        }

        // Reached only by a value outside the enumeration.
        return numChannels;
    }

    int StreamFormat::bitsPerSample() const noexcept
    {
        switch (format)
        {
            case SampleFormat::u8: return 8;
            case SampleFormat::s16: return 16;
            case SampleFormat::s24:
            case SampleFormat::s32:
            case SampleFormat::f32: break;
        }

        // The 32-bit formats report 24 as well: the decoded samples are floats, which carry 24
        // significant bits.
        return 24;
    }

    // Names are matched exactly. 8-bit samples have no name here and are recognised only from a
    // WAV header.
    std::optional<SampleFormat> parseSampleFormat (const juce::String& name)
    {
        if (name == "s16")
            return SampleFormat::s16;
        if (name == "s24")
            return SampleFormat::s24;
        if (name == "s32")
            return SampleFormat::s32;
        if (name == "f32")
            return SampleFormat::f32;

        return {};
    }

    PcmStreamDecoder::PcmStreamDecoder() = default;

    // Headerless samples start in the data state with the format given, so no header is looked for
    // and nothing is held back.
    PcmStreamDecoder::PcmStreamDecoder (const StreamFormat& rawFormat) : format (rawFormat), formatKnown (true), inData (true), raw (true) {}

    // Returns false so that a caller can record the reason and give up in one statement.
    bool PcmStreamDecoder::fail (const juce::String& why)
    {
        problem = why;
        return false;
    }

    bool PcmStreamDecoder::addBytes (const char* data, size_t size, std::vector<float>& frames)
    {
        if (problem.isNotEmpty())
            return false;

        // Drop what was consumed before taking more, so the buffer stays a frame or a chunk header long.
        pending.erase (pending.begin(), pending.begin() + (std::ptrdiff_t) pendingStart);
        pendingStart = 0;
        pending.insert (pending.end(), (const unsigned char*) data, (const unsigned char*) data + size);

        // A false result from the header means either that more bytes are needed, which is no
        // error, or that the stream was refused; the problem text tells the two apart.
        if (! inData && ! readHeader())
            return problem.isEmpty();

        decodeFrames (frames);
        return true;
    }

    /** Takes what it can of the header from pending; true once the samples start. */
    bool PcmStreamDecoder::readHeader()
    {
        // Each pass consumes one whole piece: skipped bytes, the RIFF header or a chunk. When a
        // piece is incomplete, pendingStart stays at its beginning and the next call reads it
        // again with more bytes behind it.
        while (! inData)
        {
            const auto available = pending.size() - pendingStart;
            const auto* p = pending.data() + pendingStart;

            if (skipLeft > 0)
            {
                // A skipped chunk is thrown away as it arrives, so even a large one is never
                // collected in memory.
                const auto skipped = (size_t) juce::jmin ((juce::uint64) available, skipLeft);
                pendingStart += skipped;
                skipLeft -= skipped;

                if (skipLeft > 0)
                    return false;

                continue;
            }

            if (! riffSeen)
            {
                if (available < 12)
                    return false;

                // The file size in bytes 4 to 7 is not looked at; the stream's length comes from
                // the data chunk or from its end.
                if (! (hasId (p, "RIFF") || hasId (p, "RF64")) || ! hasId (p + 8, "WAVE"))
                    return fail ("not a WAV stream (use --raw for headerless samples)");

                riffSeen = true;
                pendingStart += 12;
                continue;
            }

            if (available < 8)
                return false;

            const auto chunkSize = readLittle32 (p + 4);

            if (hasId (p, "data"))
            {
                if (! formatKnown)
                    return fail ("the WAV stream's samples come before their format");

                pendingStart += 8;

                // A size of zero or one at the threshold or above counts as unknown. dataLeft then
                // stays empty and the samples run until the stream ends.
                if (chunkSize > 0 && chunkSize < unboundedDataSize)
                    dataLeft = chunkSize;

                inData = true;
                return true;
            }

            if (! hasId (p, "fmt "))
            {
                // A chunk before the samples that claims 2 GiB or more is no chunk a recorder writes.
                if (chunkSize >= unboundedDataSize)
                    return fail ("the WAV stream's '" + chunkName (p) + "' chunk claims " + juce::String (chunkSize) + " bytes before any sample");

                pendingStart += 8;
                // Chunks are padded to an even length: one of 27 bytes is skipped as 28. The
                // 64-bit sum cannot wrap.
                skipLeft = (juce::uint64) chunkSize + (chunkSize & 1u);
                continue;
            }

            // The fields read below take 16 bytes, and the upper bound limits how much is buffered
            // while waiting for the whole chunk.
            if (chunkSize < 16 || chunkSize > 1024)
                return fail ("the WAV stream's format chunk is damaged");

            if (available < 8 + (size_t) chunkSize)
                return false;

            const auto* f = p + 8;
            auto tag = readLittle16 (f);
            const auto channels = (int) readLittle16 (f + 2);
            const auto rate = readLittle32 (f + 4);
            const auto bits = (int) readLittle16 (f + 14);

            if (tag == 0xfffe)
            {
                // The sub-format is a GUID whose last 14 bytes every standard format shares.
                static constexpr unsigned char guidTail[] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };

                // The tail starts at byte 26 and is 14 bytes long, hence the minimum of 40. The
                // two bytes before it hold the actual format tag.
                if (chunkSize < 40 || std::memcmp (f + 26, guidTail, sizeof (guidTail)) != 0)
                    return fail ("the WAV stream's extensible format chunk names no sample format this reads");

                tag = readLittle16 (f + 24);
            }

            std::optional<SampleFormat> sampleFormat;

            if (tag == 1 && bits == 8)
                sampleFormat = SampleFormat::u8;
            else if (tag == 1 && bits == 16)
                sampleFormat = SampleFormat::s16;
            else if (tag == 1 && bits == 24)
                sampleFormat = SampleFormat::s24;
            else if (tag == 1 && bits == 32)
                sampleFormat = SampleFormat::s32;
            else if (tag == 3 && bits == 32)
                sampleFormat = SampleFormat::f32;

            if (! sampleFormat)
                return fail ("the WAV stream holds samples of a kind this does not read (format "
                             + juce::String (tag) + ", " + juce::String (bits) + " bits)");

            // At least one channel also keeps the frame size above zero, which decode divides by.
            if (channels < 1 || channels > 64 || rate < 1000 || rate > 768000)
                return fail ("the WAV stream's header claims " + juce::String (channels) + " channels at " + juce::String (rate) + " Hz");

            format = { (double) rate, channels, *sampleFormat };
            formatKnown = true;
            pendingStart += 8 + chunkSize + (chunkSize & 1u);
        }

        return true;
    }

    void PcmStreamDecoder::decodeFrames (std::vector<float>& frames)
    {
        auto available = pending.size() - pendingStart;

        // Once the declared end is within reach, everything up to it is samples and nothing needs
        // holding back. Otherwise the last 4096 bytes wait: of 10000 pending bytes 5904 are
        // decoded, which is 1476 frames of 16-bit stereo, and with fewer than 4096 pending none
        // are.
        if (dataLeft && *dataLeft <= available)
            available = (size_t) *dataLeft;
        else if (! raw)
            available -= juce::jmin (available, heldBackBytes);

        decode (available, frames);
    }

    void PcmStreamDecoder::decode (size_t available, std::vector<float>& frames)
    {
        const auto frameBytes = (size_t) format.bytesPerFrame();
        // Rounds down to whole frames; the bytes of a split frame stay pending for the next call.
        // The new values are appended after what the caller's vector already holds.
        const auto numFrames = available / frameBytes;
        const auto numValues = numFrames * (size_t) format.numChannels;
        const auto* p = pending.data() + pendingStart;
        const auto first = frames.size();
        frames.resize (first + numValues);
        auto* out = frames.data() + first;

        for (size_t i = 0; i < numValues; ++i)
        {
            switch (format.format)
            {
                // Unsigned samples with their zero at 128: 0 becomes -1 and 128 becomes 0.
                case SampleFormat::u8: out[i] = (float) ((int) p[i] - 128) / 128.0f; break;
                case SampleFormat::s16: out[i] = (float) (juce::int16) readLittle16 (p + 2 * i) / 32768.0f; break;
                case SampleFormat::s24:
                {
                    const auto* s = p + 3 * i;
                    // The three bytes go to the top of the word so that the signed shift back
                    // extends the sign: FF FF FF becomes FFFFFF00 and then -1.
                    const auto value = (juce::int32) ((juce::uint32) s[0] << 8 | (juce::uint32) s[1] << 16 | (juce::uint32) s[2] << 24) >> 8;
                    out[i] = (float) value / 8388608.0f;
                    break;
                }
                case SampleFormat::s32: out[i] = (float) ((double) (juce::int32) readLittle32 (p + 4 * i) / 2147483648.0); break;
                case SampleFormat::f32:
                {
                    const auto bits = readLittle32 (p + 4 * i);
                    // The bits are copied as they are, so values beyond full scale are kept and
                    // not clipped.
                    std::memcpy (out + i, &bits, 4);
                    break;
                }
            }
        }

        const auto used = numFrames * frameBytes;
        pendingStart += used;

        // Cannot go below zero, since both callers limit the available bytes to what is left.
        if (dataLeft)
            *dataLeft -= used;
    }

    void PcmStreamDecoder::finish (std::vector<float>& frames)
    {
        // Without samples there is nothing to flush, and a refused stream gives no more frames.
        if (! inData || problem.isNotEmpty())
            return;

        auto available = pending.size() - pendingStart;

        if (dataLeft)
            available = (size_t) juce::jmin ((juce::uint64) available, *dataLeft);

        // A chunk that runs exactly to the end of the stream, at a frame's start, follows
        // samples whose size was not known when the header was written.
        const auto frameBytes = (size_t) format.bytesPerFrame();
        const auto* p = pending.data() + pendingStart;

        // Tests each frame start in the pending bytes for four printable characters and a size
        // that ends exactly at the last byte, with or without padding. In 4096 bytes of 16-bit
        // stereo, a name at 4000 with size 88 fits, as 4000 + 8 + 88 = 4096, so only the 1000
        // frames before it are decoded.
        for (size_t at = 0; ! raw && at + 8 <= available; at += frameBytes)
        {
            const auto size = (juce::uint64) readLittle32 (p + at + 4);
            const auto end = (juce::uint64) at + 8 + size;

            if (isChunkNameCharacter (p[at]) && isChunkNameCharacter (p[at + 1]) && isChunkNameCharacter (p[at + 2])
                && isChunkNameCharacter (p[at + 3]) && (end == available || end + (size & 1u) == available))
            {
                available = at;
                trailingChunk = true;
                break;
            }
        }

        decode (available, frames);
        // Counts the bytes of an incomplete last frame: 4098 bytes in frames of 4 leave 2. When a
        // chunk was found, the samples end at a frame's start and nothing is left over.
        leftoverBytes = trailingChunk ? 0 : available % frameBytes;
    }
}
