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
        (what recorders write to a pipe, which cannot be sought back) means: until the end. */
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

        bool hasFormat() const noexcept { return formatKnown; }
        const StreamFormat& getFormat() const noexcept { return format; }
        bool reachedEndOfData() const noexcept { return dataLeft == 0; }
        const juce::String& getProblem() const noexcept { return problem; }

    private:
        bool readHeader();
        bool fail (const juce::String& why);
        void decodeFrames (std::vector<float>& frames);

        StreamFormat format;
        bool formatKnown = false;
        bool inData = false;
        bool riffSeen = false;
        juce::uint64 skipLeft = 0;
        std::optional<juce::uint64> dataLeft;   // none: until the end
        std::vector<unsigned char> pending;
        size_t pendingStart = 0;
        juce::String problem;
    };
}
