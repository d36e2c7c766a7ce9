/*
 * Finds a FLAC file's length by decoding it with libFLAC and adding up the block sizes of its
 * frames. The work takes two steps in a fixed order: the metadata is read first, then the decoder
 * is reset and run to the end of the stream. libFLAC pulls bytes and delivers frames through
 * static callbacks, which get back to the counter through the pointer registered with the decoder.
 * The callbacks and the two steps share the counter's fields, among them the flag that tells the
 * counting step from the metadata step.
 */
#include "FlacLength.h"

#include <FLAC/stream_decoder.h>

namespace korvex
{
    namespace
    {
        /** A libFLAC decoder over a file stream that counts the samples of every frame
            it decodes and shows them to a hook. */
        class FlacCounter final
        {
        public:
            FlacCounter (const juce::File& file, AnalysisObserver& exitObserver, DecodedSamplesHook* samplesHook)
                : stream (file), observer (exitObserver), hook (samplesHook)
            {
                // The decoder keeps this object's address for its callbacks, so the counter must
                // stay where it was built. libFLAC accepts a seek callback only together with
                // those for tell, length and end of file.
                if (decoder != nullptr && stream.openedOk())
                    initialised = FLAC__stream_decoder_init_stream (decoder.get(), read, seek, tell, length, endOfFile,
                                                                    write, metadata, error, this)
                               == FLAC__STREAM_DECODER_INIT_STATUS_OK;
            }

            /** Whether the file starts with a stream info block. The blocks after it may
                be damaged: the framework's reader goes on with the stream info alone. */
            bool readStreamInfo()
            {
                if (initialised)
                    FLAC__stream_decoder_process_until_end_of_metadata (decoder.get());

                // Stays false when the decoder could not be set up, so a caller that stops on
                // false never reaches the counting step with an unusable decoder.
                return hasStreamInfo;
            }

            /** Decodes from the start to the end of the stream; nothing on an exit request. */
            std::optional<juce::uint64> countAllSamples()
            {
                counted = 0;
                counting = true;

                // The reset seeks back to the start, so the metadata passes through its callback a
                // second time and sets the same fields again. The hook is told the values kept
                // from the first time, which is why readStreamInfo must come before.
                if (! FLAC__stream_decoder_reset (decoder.get()))
                    return std::nullopt;

                if (hook != nullptr)
                    hook->decodingStarts (bitsPerSample, (int) channels, lengthInHeader);

                FLAC__stream_decoder_process_until_end_of_stream (decoder.get());

                // After an exit request the count covers only part of the file, so it is dropped
                // and the hook does not hear of an end.
                if (exitSeen)
                    return std::nullopt;

                if (hook != nullptr)
                    hook->decodingEnds (counted);

                return counted;
            }

        private:
            static FlacCounter& of (void* self) { return *static_cast<FlacCounter*> (self); }

            static FLAC__StreamDecoderReadStatus read (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* self)
            {
                auto& counter = of (self);
                auto& input = counter.stream;

                // Exit is asked for at each refill of the decoder's input, so a long file stops
                // within one read. While only the metadata is read, the observer is not asked.
                if (counter.counting && counter.observer.exitRequested())
                {
                    counter.exitSeen = true;
                    *bytes = 0;
                    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
                }

                // The stream takes its byte count as an int, so a larger request is capped;
                // libFLAC accepts fewer bytes than it asked for.
                const auto wanted = (int) juce::jmin (*bytes, (size_t) std::numeric_limits<int>::max());
                const auto got = input.read (buffer, wanted);
                *bytes = (size_t) juce::jmax (0, got);

                if (got < 0)
                    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;

                // Zero bytes must be reported as the end of the stream, since an answer to
                // continue without data would not move the decoder forward.
                return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                                : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
            }

            static FLAC__StreamDecoderSeekStatus seek (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self)
            {
                return of (self).stream.setPosition ((juce::int64) offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                                           : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
            }

            static FLAC__StreamDecoderTellStatus tell (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self)
            {
                *offset = (FLAC__uint64) of (self).stream.getPosition();
                return FLAC__STREAM_DECODER_TELL_STATUS_OK;
            }

            static FLAC__StreamDecoderLengthStatus length (const FLAC__StreamDecoder*, FLAC__uint64* streamLength, void* self)
            {
                *streamLength = (FLAC__uint64) of (self).stream.getTotalLength();
                return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
            }

            static FLAC__bool endOfFile (const FLAC__StreamDecoder*, void* self)
            {
                return of (self).stream.isExhausted();
            }

            static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const samples[], void* self)
            {
                auto& counter = of (self);

                if (! counter.counting)
                    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;

                // The position is the sum of the frames delivered before this one, not a number
                // taken from the frame: blocks of 4096, 4096 and 1000 samples are shown at 0, 4096
                // and 8192, and the count ends at 9192. The sample pointers belong to the decoder
                // and hold only during the call.
                if (counter.hook != nullptr)
                    counter.hook->frameDecoded (counter.counted, samples, (int) frame->header.bits_per_sample, (int) frame->header.channels,
                                                (int) frame->header.blocksize);

                // The block size counts samples per channel, so a stereo frame of 4096 adds 4096,
                // not 8192.
                counter.counted += frame->header.blocksize;
                return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
            }

            static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* self)
            {
                // The block's data is a union, so the stream info fields may be read only after
                // this check.
                if (block->type == FLAC__METADATA_TYPE_STREAMINFO)
                {
                    auto& counter = of (self);
                    counter.hasStreamInfo = true;
                    counter.bitsPerSample = (int) block->data.stream_info.bits_per_sample;
                    counter.channels = block->data.stream_info.channels;
                    counter.lengthInHeader = block->data.stream_info.total_samples;
                }
            }

            // A damaged frame is skipped, as the framework's reader skips it.
            static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

            struct DecoderDeleter
            {
                void operator() (FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete (d); }
            };

            juce::FileInputStream stream;
            AnalysisObserver& observer;
            std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder { FLAC__stream_decoder_new() };   // ends before the stream
            bool initialised = false;
            bool hasStreamInfo = false;
            bool counting = false;
            bool exitSeen = false;
            juce::uint64 counted = 0;
            juce::uint64 lengthInHeader = 0;   // 0: left open
            int bitsPerSample = 0;
            unsigned channels = 0;
            DecodedSamplesHook* hook;
        };
    }

    std::optional<juce::uint64> countFlacSamples (const juce::File& file, AnalysisObserver& observer, DecodedSamplesHook* hook)
    {
        FlacCounter counter (file, observer, hook);

        // Without stream info there is nothing to count, and openAudioFile then keeps the length
        // its reader already has.
        if (! counter.readStreamInfo())
            return std::nullopt;

        return counter.countAllSamples();
    }
}
