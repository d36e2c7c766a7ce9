#include "WholeFilePass.h"

#include "Engine/Core/HotLoop.h"
#include "Engine/Formats/Float64WavReader.h"

#include <cmath>

namespace korvex
{
    namespace
    {
        // The float reductions run on GCC vector types, one comparison a lane exactly as
        // the scalar code does, so the result is the same while AVX2 takes eight at once.
        using Floats4 = float __attribute__ ((vector_size (16)));
        using Doubles4 = double __attribute__ ((vector_size (32)));
        using Longs4 = long long __attribute__ ((vector_size (32)));
        using Floats8 = float __attribute__ ((vector_size (32)));
        using Ints8 = int __attribute__ ((vector_size (32)));

        KORVEX_HOT_LOOP
        double largestFloatStep (const float* samples, int count, float previous) noexcept
        {
            // An infinite sample makes an infinite step; a NaN one makes a NaN step, which
            // no comparison sees, so it is marked apart. Either way the scan reads the block.
            double largest = std::abs ((double) samples[0] - (double) previous);
            bool sawNaN = largest != largest;

            Doubles4 laneLargest {};
            Longs4 laneNaN {};
            int i = 1;

            for (; i + 4 <= count; i += 4)
            {
                Floats4 current, before;
                std::memcpy (&current, samples + i, sizeof current);
                std::memcpy (&before, samples + i - 1, sizeof before);
                const auto difference = __builtin_convertvector(current, Doubles4) - __builtin_convertvector(before, Doubles4);
                const auto step = (Doubles4) ((Longs4) difference & (Longs4 {} + 0x7fffffffffffffffll));
                laneNaN |= step != step;
                laneLargest = step > laneLargest ? step : laneLargest;
            }

            for (; i < count; ++i)
            {
                const auto step = std::abs ((double) samples[i] - (double) samples[i - 1]);
                sawNaN |= step != step;
                largest = step > largest ? step : largest;
            }

            for (int lane = 0; lane < 4; ++lane)
            {
                sawNaN |= laneNaN[lane] != 0;
                largest = laneLargest[lane] > largest ? laneLargest[lane] : largest;
            }

            return sawNaN ? std::numeric_limits<double>::infinity() : largest;
        }

        /** How a file's samples are stored, beyond their size. */
        struct SampleCoding
        {
            bool bigEndian = false;
            bool signedBytes = false;   // 8-bit samples: signed in AIFF, unsigned in WAV
        };

        /** Decodes one channel of interleaved frames as the WAV and AIFF readers do, kept
            as integers of their own scale. */
        [[gnu::always_inline]] inline void decodeIntegersAt (const juce::uint8* frames, int count, int frameSize, int bits,
                                                             SampleCoding coding, juce::int32* out) noexcept
        {
            switch (bits)
            {
                case 8:
                    if (coding.signedBytes)
                        for (int i = 0; i < count; ++i)
                            out[i] = (juce::int8) frames[i * frameSize];
                    else
                        for (int i = 0; i < count; ++i)
                            out[i] = (juce::int32) frames[i * frameSize] - 128;
                    break;

                case 16:
                    if (coding.bigEndian)
                    {
                        for (int i = 0; i < count; ++i)
                        {
                            const auto* p = frames + i * frameSize;
                            out[i] = (juce::int16) ((p[0] << 8) | p[1]);
                        }
                        break;
                    }

#if JUCE_LITTLE_ENDIAN
                    if (frameSize == 2)
                    {
                        // Mono 16-bit, the common recording: a plain widening copy.
                        for (int i = 0; i < count; ++i)
                        {
                            juce::int16 value;
                            std::memcpy (&value, frames + 2 * i, 2);
                            out[i] = value;
                        }
                        break;
                    }
#endif

                    for (int i = 0; i < count; ++i)
                    {
                        const auto* p = frames + i * frameSize;
                        out[i] = (juce::int16) (p[0] | (p[1] << 8));
                    }
                    break;

                case 24:
                    // One four-byte read a sample (the buffer has a byte to spare after the
                    // last frame), the fourth byte shifted out.
                    if (coding.bigEndian)
                        for (int i = 0; i < count; ++i)
                            out[i] = (juce::int32) juce::ByteOrder::bigEndianInt (frames + i * frameSize) >> 8;
                    else
                        for (int i = 0; i < count; ++i)
                            out[i] = (juce::int32) (juce::ByteOrder::littleEndianInt (frames + i * frameSize) << 8) >> 8;
                    break;

                default:
                    break;
            }
        }

        /** Decodes one channel of 32-bit frames into the reader's float values. */
        [[gnu::always_inline]] inline void decodeFloatsAt (const juce::uint8* frames, int count, int frameSize, bool isFloat,
                                                           bool bigEndian, float* out) noexcept
        {
            constexpr auto intScale = 1.0f / static_cast<float> (0x7fffffff);

            if (bigEndian)
            {
                for (int i = 0; i < count; ++i)
                {
                    const auto bits = juce::ByteOrder::bigEndianInt (frames + i * frameSize);

                    if (isFloat)
                        std::memcpy (out + i, &bits, sizeof (float));
                    else
                        out[i] = (float) (juce::int32) bits * intScale;
                }

                return;
            }

            if (! isFloat)
            {
                for (int i = 0; i < count; ++i)
                    out[i] = (float) (juce::int32) juce::ByteOrder::littleEndianInt (frames + i * frameSize) * intScale;

                return;
            }

#if JUCE_LITTLE_ENDIAN
            if (frameSize == (int) sizeof (float))
            {
                std::memcpy (out, frames, (size_t) count * sizeof (float));
                return;
            }
#endif

            for (int i = 0; i < count; ++i)
            {
                const auto bits = juce::ByteOrder::littleEndianInt (frames + i * frameSize);
                std::memcpy (out + i, &bits, sizeof (float));
            }
        }

        using Bytes16 = juce::uint8 __attribute__ ((vector_size (16)));
        using Ints4 = int __attribute__ ((vector_size (16)));

        /** Four 24-bit samples from the first 12 of 16 bytes, each shuffled into a lane's
            top three bytes and shifted down with its sign: a sample three or six bytes
            apart defeats the compiler's vectoriser. */
        [[gnu::always_inline]] inline Ints4 fourSamples24 (const juce::uint8* bytes, bool bigEndian) noexcept
        {
            // Index 16 picks a byte of the second, all-zero operand.
            Bytes16 loaded;
            std::memcpy (&loaded, bytes, sizeof loaded);
            const auto shuffled = bigEndian ? __builtin_shufflevector (loaded, Bytes16 {}, 16, 2, 1, 0, 16, 5, 4, 3, 16, 8, 7, 6, 16, 11, 10, 9)
                                            : __builtin_shufflevector (loaded, Bytes16 {}, 16, 0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11);
            return (Ints4) shuffled >> 8;
        }

        /** 24-bit mono frames, four at a time. */
        [[gnu::always_inline]] inline void decodeMono24 (const juce::uint8* frames, int count, SampleCoding coding, juce::int32* out) noexcept
        {
            int i = 0;

            // A load takes 16 bytes from four frames of 3: it stays inside the buffer while
            // two more frames follow.
            for (; i + 6 <= count; i += 4)
            {
                const auto samples = fourSamples24 (frames + i * 3, coding.bigEndian);
                std::memcpy (out + i, &samples, sizeof samples);
            }

            decodeIntegersAt (frames + i * 3, count - i, 3, 24, coding, out + i);
        }

        /** Both channels of 24-bit stereo frames, the common interface recording, two
            frames at a time. */
        KORVEX_HOT_LOOP
        void decodeStereo24 (const juce::uint8* frames, int count, bool bigEndian, juce::int32* first, juce::int32* second) noexcept
        {
            int i = 0;

            // A load takes 16 bytes from two frames of 6: it stays inside the buffer while
            // a third frame follows.
            for (; i + 3 <= count; i += 2)
            {
                const auto samples = fourSamples24 (frames + i * 6, bigEndian);
                first[i] = samples[0];
                second[i] = samples[1];
                first[i + 1] = samples[2];
                second[i + 1] = samples[3];
            }

            const SampleCoding coding { bigEndian, false };
            decodeIntegersAt (frames + i * 6, count - i, 6, 24, coding, first + i);
            decodeIntegersAt (frames + i * 6 + 3, count - i, 6, 24, coding, second + i);
        }

        // The frame sizes of mono to four-channel files are passed as constants: the
        // compiler then turns the loads a frame apart into vector loads and shuffles, where
        // one load a sample at a variable distance costs several times a plain read.
        KORVEX_HOT_LOOP
        void decodeIntegers (const juce::uint8* frames, int count, int frameSize, int bits, SampleCoding coding, juce::int32* out) noexcept
        {
            switch (frameSize)
            {
                case 1: decodeIntegersAt (frames, count, 1, bits, coding, out); break;
                case 2: decodeIntegersAt (frames, count, 2, bits, coding, out); break;
                case 3:
                    if (bits == 24)
                        decodeMono24 (frames, count, coding, out);
                    else
                        decodeIntegersAt (frames, count, 3, bits, coding, out);
                    break;
                case 4: decodeIntegersAt (frames, count, 4, bits, coding, out); break;
                case 6: decodeIntegersAt (frames, count, 6, bits, coding, out); break;
                case 8: decodeIntegersAt (frames, count, 8, bits, coding, out); break;
                case 9: decodeIntegersAt (frames, count, 9, bits, coding, out); break;
                case 12: decodeIntegersAt (frames, count, 12, bits, coding, out); break;
                default: decodeIntegersAt (frames, count, frameSize, bits, coding, out); break;
            }
        }

        KORVEX_HOT_LOOP
        void decodeFloats (const juce::uint8* frames, int count, int frameSize, bool isFloat, bool bigEndian, float* out) noexcept
        {
            switch (frameSize)
            {
                case 4: decodeFloatsAt (frames, count, 4, isFloat, bigEndian, out); break;
                case 8: decodeFloatsAt (frames, count, 8, isFloat, bigEndian, out); break;
                case 12: decodeFloatsAt (frames, count, 12, isFloat, bigEndian, out); break;
                case 16: decodeFloatsAt (frames, count, 16, isFloat, bigEndian, out); break;
                default: decodeFloatsAt (frames, count, frameSize, isFloat, bigEndian, out); break;
            }
        }

        KORVEX_HOT_LOOP
        void decodeDoubles (const juce::uint8* frames, int count, int frameSize, float* out) noexcept
        {
            switch (frameSize)
            {
                case 8: decodeFloat64 (frames, count, 8, out); break;
                case 16: decodeFloat64 (frames, count, 16, out); break;
                default: decodeFloat64 (frames, count, frameSize, out); break;
            }
        }

        /** The range of the finite samples: a NaN or infinite sample is a glitch, not a level. */
        KORVEX_HOT_LOOP
        void finiteRange (const float* samples, int count, float& lowest, float& highest) noexcept
        {
            // A sample that is not finite stands in as a value that changes neither end:
            // its magnitude's bits lie above the largest finite float's.
            constexpr int largestFiniteBits = 0x7f7fffff;
            auto low = Floats8 {} + lowest;
            auto high = Floats8 {} + highest;

            int i = 0;

            for (; i + 8 <= count; i += 8)
            {
                Floats8 sample;
                std::memcpy (&sample, samples + i, sizeof sample);
                const auto finite = ((Ints8) sample & 0x7fffffff) <= largestFiniteBits;
                const auto forLow = finite ? sample : Floats8 {} + std::numeric_limits<float>::max();
                const auto forHigh = finite ? sample : Floats8 {} + std::numeric_limits<float>::lowest();
                low = forLow < low ? forLow : low;
                high = forHigh > high ? forHigh : high;
            }

            for (int lane = 0; lane < 8; ++lane)
            {
                lowest = low[lane] < lowest ? low[lane] : lowest;
                highest = high[lane] > highest ? high[lane] : highest;
            }

            for (; i < count; ++i)
            {
                const auto sample = samples[i];
                const bool finite = std::abs (sample) <= std::numeric_limits<float>::max();
                const auto forLow = finite ? sample : std::numeric_limits<float>::max();
                const auto forHigh = finite ? sample : std::numeric_limits<float>::lowest();
                lowest = forLow < lowest ? forLow : lowest;
                highest = forHigh > highest ? forHigh : highest;
            }
        }

        struct Layout
        {
            juce::int64 dataStart = 0;
            int frameSize = 0;
            int bits = 0;
            int channels = 0;
            bool isFloat = false;
            SampleCoding coding;
        };

        int chunkName (const char* name) noexcept { return (int) juce::ByteOrder::littleEndianInt (name); }

        struct AiffCoding
        {
            SampleCoding coding;
            bool isFloat = false;
        };

        /** How an AIFF file's samples are stored, from its COMM chunk, found by walking the
            chunks as the AIFF reader does; nothing for a compression it does not read. */
        std::optional<AiffCoding> findAiffCoding (const juce::File& file)
        {
            juce::FileInputStream input (file);

            if (! input.openedOk() || input.readInt() != chunkName ("FORM"))
                return std::nullopt;

            const auto formLength = input.readIntBigEndian();
            const auto end = input.getPosition() + formLength;
            const auto formType = input.readInt();

            if (formType != chunkName ("AIFF") && formType != chunkName ("AIFC"))
                return std::nullopt;

            std::optional<AiffCoding> found;
            bool gotVersion = false, gotData = false;

            while (input.getPosition() < end)
            {
                const auto type = input.readInt();
                const auto length = (juce::uint32) input.readIntBigEndian();
                const auto chunkEnd = input.getPosition() + length;

                if (type == chunkName ("FVER"))
                {
                    gotVersion = true;
                }
                else if (type == chunkName ("COMM"))
                {
                    // Channels, frames and bits come first, then the rate the reader checks.
                    input.skipNextBytes (8);
                    juce::uint8 rate[10] {};
                    input.read (rate, 10);

                    if ((rate[0] & 0x80) != 0 || rate[0] <= 0x3f || rate[0] > 0x40 || (rate[0] == 0x40 && rate[1] > 0x1c))
                        break;

                    AiffCoding coding { { true, true }, false };

                    if (length > 18)
                    {
                        const auto compression = input.readInt();

                        if (compression == chunkName ("sowt"))
                            coding.coding.bigEndian = false;
                        else if (compression == chunkName ("fl32") || compression == chunkName ("FL32"))
                            coding.isFloat = true;
                        else if (compression != chunkName ("NONE") && compression != chunkName ("twos"))
                            return std::nullopt;
                    }

                    found = coding;
                }
                else if (type == chunkName ("SSND"))
                {
                    gotData = true;
                }
                else if (type != chunkName ("MARK") && type != chunkName ("COMT") && type != chunkName ("INST")
                         && type != chunkName ("basc") && type != chunkName ("cate")
                         && ((gotVersion && gotData && found) || chunkEnd < input.getPosition() || input.isExhausted()))
                {
                    break;
                }

                input.setPosition (chunkEnd + (chunkEnd & 1));
            }

            return found;
        }

        std::optional<Layout> findPlainLayout (const OpenedAudioFile& opened)
        {
            const auto& reader = *opened.reader;
            const auto& pcm = opened.layout;

            if (opened.length == 0 || ! pcm)
                return std::nullopt;

            Layout layout { pcm->dataStart, pcm->frameSize, (int) reader.bitsPerSample, (int) reader.numChannels, reader.usesFloatingPointData, {} };

            if (reader.getFormatName() == juce::AiffAudioFormat().getFormatName())
            {
                const auto aiff = findAiffCoding (opened.file);

                // A header read otherwise than the reader read it is left to the reader.
                if (! aiff || aiff->isFloat != layout.isFloat)
                    return std::nullopt;

                layout.coding = aiff->coding;
            }
            else if (reader.getFormatName() != juce::WavAudioFormat().getFormatName())
            {
                return std::nullopt;
            }

            const bool plainFrames = layout.channels > 0 && layout.frameSize == layout.channels * layout.bits / 8;
            const bool knownIntegers = ! layout.isFloat && (layout.bits == 8 || layout.bits == 16 || layout.bits == 24 || layout.bits == 32);
            const bool knownFloats = layout.isFloat && (layout.bits == 32 || (layout.bits == 64 && ! layout.coding.bigEndian));

            if (! plainFrames || ! (knownIntegers || knownFloats))
                return std::nullopt;

            return layout;
        }
    }

    std::optional<SampleSummary> runWholeFilePass (const OpenedAudioFile& opened,
                                                   juce::uint64 signalStart,
                                                   AnalysisObserver& observer)
    {
        const auto layout = findPlainLayout (opened);

        if (! layout)
            return std::nullopt;

        juce::FileInputStream input (opened.file);

        if (! input.openedOk() || ! input.setPosition (layout->dataStart))
            return std::nullopt;

        const auto length = opened.length;
        const bool integers = layout->bits <= 24;
        // About a MiB a read, less for a short file. A failed allocation throws, so that
        // the caller can report it rather than write through a null pointer.
        const int framesPerChunk = (int) juce::jmin ((juce::int64) juce::jmax (1, (1 << 20) / layout->frameSize),
                                                     (juce::int64) length);

        // Three spare bytes: a 24-bit sample is read four bytes at a time.
        juce::HeapBlock<juce::uint8, true> frames ((size_t) framesPerChunk * (size_t) layout->frameSize + 3);
        juce::HeapBlock<juce::int32, true> firstInts (framesPerChunk), secondInts (framesPerChunk);
        juce::HeapBlock<float, true> firstFloats (framesPerChunk), secondFloats (framesPerChunk);

        const auto firstCompared = signalStart + analysisBlockSize;
        std::optional<IntegerSummaryBuilder> integerSummary;
        StepTracker<float> floatSteps (firstCompared, length);

        if (integers)
            integerSummary.emplace (layout->bits, firstCompared, length);

        float lowestFloat = std::numeric_limits<float>::max(), highestFloat = std::numeric_limits<float>::lowest();

        for (juce::uint64 position = 0; position < length; position += (juce::uint64) framesPerChunk)
        {
            if (observer.exitRequested())
                return std::nullopt;

            const auto count = (int) juce::jmin ((juce::uint64) framesPerChunk, length - position);
            const auto wanted = count * layout->frameSize;
            const auto got = juce::jmax (0, input.read (frames, wanted));

            // The length was clamped to the file at open, so a short read means the file
            // lost bytes since: leave it to the reader, whose scan notices.
            if (got < wanted)
                return std::nullopt;

            const auto channelsForPeak = juce::jmin (2, layout->channels);

            if (integers && layout->bits == 24 && layout->channels == 2)
            {
                decodeStereo24 (frames, count, layout->coding.bigEndian, firstInts, secondInts);
                integerSummary->addToPeak (firstInts, count);
                integerSummary->addToPeak (secondInts, count);
            }
            else
            {
                for (int channel = 0; channel < channelsForPeak; ++channel)
                {
                    const auto* channelFrames = frames + channel * (layout->bits / 8);

                    if (integers)
                    {
                        auto* decoded = channel == 0 ? firstInts.get() : secondInts.get();
                        decodeIntegers (channelFrames, count, layout->frameSize, layout->bits, layout->coding, decoded);
                        integerSummary->addToPeak (decoded, count);
                    }
                    else
                    {
                        auto* decoded = channel == 0 ? firstFloats.get() : secondFloats.get();

                        if (layout->bits == 64)
                            decodeDoubles (channelFrames, count, layout->frameSize, decoded);
                        else
                            decodeFloats (channelFrames, count, layout->frameSize, layout->isFloat, layout->coding.bigEndian, decoded);
                        finiteRange (decoded, count, lowestFloat, highestFloat);
                    }
                }
            }

            if (integers)
                integerSummary->addSteps (position, firstInts.get(), count);
            else
                floatSteps.add (position, firstFloats.get(), count, [] (const float* s, int n, float previous) {
                    return largestFloatStep (s, n, previous);
                });
        }

        if (integers)
            return integerSummary->finish();

        const bool anyFinite = lowestFloat <= highestFloat;
        return SampleSummary { anyFinite ? juce::jmax (std::abs (lowestFloat), std::abs (highestFloat)) : 0.0f, floatSteps.finish() };
    }

    std::optional<SampleSummary> summariseThroughReader (juce::AudioFormatReader& reader,
                                                         juce::uint64 length,
                                                         AnalysisObserver& observer)
    {
        constexpr juce::uint64 piece = 1 << 16;
        const auto channels = (int) juce::jmin (2u, reader.numChannels);
        juce::AudioBuffer<float> buffer (channels, (int) juce::jlimit ((juce::uint64) 1, piece, length));
        StepTracker<float> steps (0, length);
        float lowest = std::numeric_limits<float>::max(), highest = std::numeric_limits<float>::lowest();

        for (juce::uint64 position = 0; position < length; position += piece)
        {
            if (observer.exitRequested())
                return std::nullopt;

            const auto count = (int) juce::jmin (piece, length - position);

            // As the level measurement did, a failed read ends the peak there; the blocks
            // after it have no entry, so the scan reads them.
            if (! reader.read (&buffer, 0, count, (juce::int64) position, true, true))
                break;

            for (int channel = 0; channel < channels; ++channel)
                finiteRange (buffer.getReadPointer (channel), count, lowest, highest);

            steps.add (position, buffer.getReadPointer (0), count, [] (const float* s, int n, float previous) {
                return largestFloatStep (s, n, previous);
            });
        }

        // An integer reader's floats are its samples over 2^31, exactly the level
        // measurement's values, so one range serves both kinds of reader.
        const bool anyFinite = lowest <= highest;
        return SampleSummary { anyFinite ? juce::jmax (std::abs (lowest), std::abs (highest)) : 0.0f, steps.finish() };
    }
}
