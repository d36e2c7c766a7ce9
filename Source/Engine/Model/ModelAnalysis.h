#pragma once

#include "Engine/Core/Detector.h"
#include "Engine/Formats/AudioFile.h"
#include "ToneQuality.h"

#include <optional>
#include <vector>

namespace korvex
{
    /** Events that recur at one interval, as a buffer of that many samples makes them. */
    struct PeriodicEvents
    {
        juce::uint64 interval = 0;   // samples
        int count = 0;               // events in the series
    };

    /** The interval at which most of a channel's events follow each other (to 2 samples),
        when at least four do; the events are in order of position. */
    std::optional<PeriodicEvents> findPeriodicEvents (const std::vector<Event>& events);

    /** What the model detector found in one channel. */
    struct ChannelModelResult
    {
        int channel = 1;   // the first channel is 1
        ToneMeasurement tone;
        std::optional<ToneQuality> quality;   // of a channel with a tone
        std::optional<NoToneReason> noTone;   // a channel without a tone: never a pass
        std::vector<Event> events;            // in order of position; without a tone, only where samples are no numbers
        std::optional<PeriodicEvents> periodic;
        juce::uint64 clippedSamples = 0;   // on the rails of a clipped tone
        bool aborted = false;              // stopped early: by the observer, or because the file shrank
        bool fileShrank = false;

        /** Holds its tone, and nothing happened to it. */
        bool passes() const noexcept { return ! noTone && events.empty(); }
    };

    /** The model detector's analysis of one channel (from 0) of an opened file: the
        tone's measurement (one tone, or else a sum of up to four) and its quality, then
        one pass over its loud stretch (the model detector's for one tone, the tone sum
        detector's for several); a channel without a tone
        is read once more for samples that are no numbers, and told why it has none. What
        is found in the first and last 10 ms of the tone is its onset and end, not a glitch. Each channel reads the
        file on its own, so channels can be analysed at once with a reader each. */
    ChannelModelResult analyseChannelWithModel (const OpenedAudioFile& opened, int channel, AnalysisObserver& observer);
}
