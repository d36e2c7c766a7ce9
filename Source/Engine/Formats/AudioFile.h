#pragma once

#include "Engine/Core/AnalysisTypes.h"
#include "PcmLayout.h"

namespace korvex
{
    /** A file opened for analysis, or the reason why it cannot be analysed. Everything
        after the opening works from this: the file is not looked into again. */
    struct OpenedAudioFile
    {
        juce::File file;
        std::unique_ptr<juce::AudioFormatReader> reader;   // null when the file cannot be analysed
        juce::String problem;                              // why not, in a few words: "no such file", ...
        juce::uint64 length = 0;                           // samples really in the file, whatever the header claims
        std::optional<PcmLayout> layout;                   // where the frames of a WAV or AIFF file lie
        juce::int64 sizeAtOpen = 0;
    };

    /** Sees a compressed file's samples frame by frame as its opening decodes the whole
        file to count them, so that whoever needs each sample once need not decode the
        file again. It hears nothing more once the opening is cut short. */
    class DecodedSamplesHook
    {
    public:
        virtual ~DecodedSamplesHook() = default;

        /** Before the first frame: the depth, the channels and the length that the header
            gives (a length of 0 leaves it open). */
        virtual void decodingStarts (int bitsPerSample, int numChannels, juce::uint64 lengthInHeader) = 0;

        /** One frame's integer samples, right-justified, one pointer a channel. A damaged
            stream's frame may differ from the header in depth or channels. */
        virtual void frameDecoded (juce::uint64 position, const juce::int32* const* channels, int bitsPerSample, int numChannels, int count) = 0;

        /** Every frame was seen; length is the file's true one. */
        virtual void decodingEnds (juce::uint64 length) = 0;
    };

    /** The formats the manager reads, by name, for a message: "WAV, AIFF, FLAC, Ogg-Vorbis". */
    juce::String describeReadableFormats (juce::AudioFormatManager& formats);

    /** Opens a reader through the manager's formats, chosen by the file's content (those
        that take its extension try first). Only a regular file (or a link to
        one) is opened, so a FIFO or a device never blocks. A header whose sample rate is
        not positive, or that holds no channel, cannot be analysed. Finding the true length
        may mean decoding a compressed file once, which an exit request cuts short; the
        hook, if any, sees its samples on the way. The reader's own length is set to the
        true one, so that its reads stop there too. */
    OpenedAudioFile openAudioFile (juce::AudioFormatManager& formats,
                                   const juce::File& file,
                                   AnalysisObserver& observer,
                                   DecodedSamplesHook* hook = nullptr);

    /** Another reader of a file opened before, for work that reads it beside the first
        (a channel each): the header is read again, the length is not counted again but
        taken from the first opening, which may have let its reader go. A file that no
        longer opens has a problem and no reader. */
    OpenedAudioFile openAgain (juce::AudioFormatManager& formats, const OpenedAudioFile& opened);
}
