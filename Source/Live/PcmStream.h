#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace korvex
{
    /** How the samples of a stream are stored: little-endian, interleaved. */
    enum class SampleFormat
    {
        u8,
        s16,
        s24,
        s32,
        f32
    };

    struct StreamFormat
    {
        double sampleRate = 0.0;
        int numChannels = 0;
        SampleFormat format = SampleFormat::s16;

        int bytesPerFrame() const noexcept;
        int bitsPerSample() const noexcept;   // of the samples' resolution: a float counts as 24
    };

    std::optional<SampleFormat> parseSampleFormat (const juce::String& name);

    /** Turns the bytes of a stream, in pieces of any size, into interleaved float frames.
        A WAV stream's header is read as it arrives; a data size of 0 or of 2 GiB and more
        (what recorders write to a pipe, which cannot be sought back) means: until the end,
        and so does one that runs past the end. A chunk that a recorder writes after such
        samples is never taken for samples: a WAV stream's last few kilobytes wait for the
        next bytes or for finish(). A header that cannot be trusted (a chunk before the
        samples that claims 2 GiB or more, an extensible format with an unknown sub-format)
        is refused. */
    class PcmStreamDecoder
    {
    public:
        /** A WAV stream: the format comes from its header. */
        PcmStreamDecoder();

        /** Headerless samples of the given format. */
        explicit PcmStreamDecoder (const StreamFormat& raw);

        /** Adds bytes and appends the whole frames they complete to frames. Returns false
            when the header is not one this reads; getProblem() says why. */
        bool addBytes (const char* data, size_t size, std::vector<float>& frames);

        /** At the end of the stream: appends the frames still held back, leaving out a
            chunk that ends the stream. */
        void finish (std::vector<float>& frames);

        /** Bytes at the end of the stream that did not make a whole frame, after finish(). */
        size_t getLeftoverBytes() const noexcept { return leftoverBytes; }

        /** Whether finish() found a chunk after the samples. */
        bool endedWithAChunk() const noexcept { return trailingChunk; }

        bool hasFormat() const noexcept { return formatKnown; }
        const StreamFormat& getFormat() const noexcept { return format; }
        bool reachedEndOfData() const noexcept { return dataLeft == 0; }
        const juce::String& getProblem() const noexcept { return problem; }

    private:
        bool readHeader();
        bool fail (const juce::String& why);
        void decodeFrames (std::vector<float>& frames);
        void decode (size_t available, std::vector<float>& frames);

        StreamFormat format;
        bool formatKnown = false;
        bool inData = false;
        bool riffSeen = false;
        bool raw = false;
        bool trailingChunk = false;
        size_t leftoverBytes = 0;
        juce::uint64 skipLeft = 0;
        std::optional<juce::uint64> dataLeft;   // none: until the end
        std::vector<unsigned char> pending;
        size_t pendingStart = 0;
        juce::String problem;
    };
}
