#pragma once

#include <juce_core/juce_core.h>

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
        double size = 0.0;        // for a step: later sample minus earlier sample
        bool revision = false;    // a live stream's settled form of an event told before: the same glitch, not another
        bool withdrawn = false;   // ... or, with revision, that event taken back: its settled stretch holds no glitch there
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
}
