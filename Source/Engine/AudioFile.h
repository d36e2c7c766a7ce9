#pragma once

#include "AnalysisTypes.h"
#include "PcmLayout.h"
#include "StepSummary.h"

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
        std::optional<SampleSummary> decodedSummary;       // a FLAC file's peak and steps, gathered as it was counted
        juce::int64 sizeAtOpen = 0;
    };

    /** The formats the manager reads, by name, for a message: "WAV, AIFF, FLAC, Ogg-Vorbis". */
    juce::String describeReadableFormats (juce::AudioFormatManager& formats);

    /** Opens a reader through the manager's formats, chosen by the file's content (those
        that take its extension try first). Only a regular file (or a link to
        one) is opened, so a FIFO or a device never blocks. A header whose sample rate is
        not positive, or that holds no channel, cannot be analysed. Finding the true length
        may mean decoding a compressed file once, which an exit request cuts short. The
        reader's own length is set to the true one, so that its reads stop there too. */
    OpenedAudioFile openAudioFile (juce::AudioFormatManager& formats,
                                   const juce::File& file,
                                   AnalysisObserver& observer);
}
