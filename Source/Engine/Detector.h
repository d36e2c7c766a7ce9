#pragma once

#include "AudioFile.h"

namespace korvex
{
    /** What a detector found at one place of a file. */
    enum class EventType
    {
        step,   // the step rule: a step between two samples above the allowed difference
        drop,
        repeat,
        lostSamples,
        dropout,
        gainStep,
        click,
        burst,
        toneLost,   // a live stream's tone fell silent or 20 dB and more below its level
        toneBack,   // ... and came back
        overrun,    // a live stream lost samples before they reached the detector
        nonFinite   // samples that are no numbers (infinite or NaN); size: how many
    };

    /** Why a channel that should hold a tone does not. */
    enum class NoToneReason
    {
        silence,    // nothing louder than the silence threshold
        notATone,   // sound, but no sine stands out of it
        nonFinite   // its samples are no numbers
    };

    struct Event
    {
        int channel = 1;             // the first channel is 1
        juce::uint64 position = 0;   // first sample, from the start of the file
        juce::uint64 length = 1;     // in samples
        EventType type = EventType::step;
        double size = 0.0;   // for a step: later sample minus earlier sample
    };

    /** Takes each event as it is found; what to keep, list or count is the receiver's affair. */
    class EventSink
    {
    public:
        virtual ~EventSink() = default;
        virtual void eventFound (const Event& event) = 0;
    };

    /** A stretch of samples handed to a detector. */
    struct SampleBlock
    {
        juce::uint64 position = 0;   // of the first sample, from the start of the file
        const float* const* channels = nullptr;
        const float* previous = nullptr;   // each channel's sample before the block; 0 before the first block of a pass
        int numChannels = 0;
        int numSamples = 0;
    };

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
