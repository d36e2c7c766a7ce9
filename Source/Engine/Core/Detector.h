#pragma once

#include "Engine/Formats/AudioFile.h"
#include "Events.h"

namespace korvex
{
    /** Finds glitches in the blocks of one file that flow past it in order. The
        parameters it needs are measured beforehand and given to it when it is made. */
    class Detector
    {
    public:
        /** Which blocks the pass hands over: blockSize samples of numChannels channels
            from firstChannel on, from start on, until a block reaches end or beyond. */
        struct Plan
        {
            juce::uint64 start = 0;
            juce::uint64 end = 0;
            int blockSize = analysisBlockSize;
            int numChannels = 1;
            int firstChannel = 0;
        };

        virtual ~Detector() = default;

        virtual Plan getPlan() const = 0;

        /** False for a block known to hold nothing, which the pass then does not read. */
        virtual bool needsBlock (juce::uint64 position) const
        {
            juce::ignoreUnused (position);
            return true;
        }

        virtual void processBlock (const SampleBlock& block, EventSink& events) = 0;

        /** Called once after the last block of a pass that was not stopped early, for
            what a detector holds back until it has seen what follows. */
        virtual void finish (EventSink& events)
        {
            juce::ignoreUnused (events);
        }
    };

    /** Hands a detector the blocks of its plan from the reader, one after another, and
        then lets it finish. The observer is told the progress (position over file length)
        and asked whether to stop after every block, read or not; the answer is whether it
        stopped early. */
    bool runBlockPass (juce::AudioFormatReader& reader, juce::uint64 fileLength, Detector& detector,
                       EventSink& events, AnalysisObserver& observer);

    /** The same pass over an opened file. The frames of a plain 16- or 24-bit WAV file are
        read straight from it, into the values the reader would give to the bit; other
        files go through the reader. */
    bool runBlockPass (const OpenedAudioFile& opened, Detector& detector, EventSink& events, AnalysisObserver& observer);
}
