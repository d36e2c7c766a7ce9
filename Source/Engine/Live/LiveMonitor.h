#pragma once

#include "Engine/Core/Detector.h"

#include <memory>
#include <optional>
#include <vector>

namespace korvex
{
    /** Watches the channels of an endless stream, block by block of any size, with bounded
        memory: each channel waits for its tone, measures it from a first stretch of 80 ms
        or more, and then runs the model detector over it. A tone that falls silent (or
        20 dB below its level) for 50 ms is told once as toneLost, and its return as
        toneBack (once it has been back for 0.1 s, and settled by its measurement), in
        place of the glitches its loss would make. The frequency is measured again every
        stretch, so a slow drift between two clocks is followed and its offset reported. Events
        carry the stream's sample positions and come out a fraction of a second behind
        their samples (see ModelDetector's early telling). */
    class LiveMonitor
    {
    public:
        struct Settings
        {
            double sampleRate = 48000.0;
            int numChannels = 1;
            int bitsPerSample = 24;          // of the stream's samples
            double nominalFrequency = 0.0;   // what the offset is measured from; 0: the first measurement, in whole hertz
        };

        /** What is known of one channel now. */
        struct ChannelState
        {
            bool hasTone = false;
            double frequency = 0.0;   // the latest measurement, Hz; 0 before the first
            double amplitude = 0.0;
            double noiseRms = 0.0;
            std::optional<double> offsetPpm;   // mean of the measurements against the nominal frequency
        };

        explicit LiveMonitor (const Settings& settings);
        ~LiveMonitor();

        /** The next numSamples of every channel. */
        void process (const float* const* channels, int numSamples, EventSink& events);

        /** The next numFrames frames, interleaved. */
        void processInterleaved (const float* frames, int numFrames, EventSink& events);

        /** Takes numFrames interleaved frames apart: the samples of each channel, valid
            until the next call. */
        const std::vector<float*>& deinterleave (const float* frames, int numFrames);

        /** The next numSamples of numChannels channels from firstChannel on (channels holds
            theirs), at the current position, which moves on only with advance(). Separate
            groups of channels share nothing: a driver may hand them to threads of its own,
            each with its own sink. */
        void processChannels (int firstChannel, int numChannels, const float* const* channels, int numSamples, EventSink& events);

        /** Moves the position on once every channel had the numSamples that follow it. */
        void advance (int numSamples) noexcept { position += (juce::uint64) numSamples; }

        /** numSamples of the stream were lost before they got here: told as one overrun
            (channel 0: all of them); each channel measures its tone again after the gap. */
        void skip (juce::uint64 numSamples, EventSink& events);

        /** The stream ended: what is held back is settled. */
        void finish (EventSink& events);

        juce::uint64 getPosition() const noexcept { return position; }
        const Settings& getSettings() const noexcept { return settings; }
        ChannelState getChannelState (int channel) const;

    private:
        class Channel;
        Settings settings;
        std::vector<std::unique_ptr<Channel>> channels;
        std::vector<float> deinterleaved;
        std::vector<float*> channelPointers;
        juce::uint64 position = 0;

        JUCE_DECLARE_NON_COPYABLE (LiveMonitor)
    };
}
