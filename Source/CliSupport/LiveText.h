#pragma once

#include "Engine/Core/Events.h"

#include <map>
#include <vector>

namespace korvex::cli
{
    /** One channel on the live status line. */
    struct ChannelReading
    {
        bool hasTone = false;
        double frequency = 0.0;   // Hz
        double levelDb = 0.0;     // dBFS
        double noiseDb = 0.0;     // dBFS
    };

    /** The live status line in at most columns characters: in full while it fits, then
        without the noise floors, then without the levels, then the tones counted over the
        channels, and at last cut. */
    juce::String fitStatusLine (double streamSeconds, const std::vector<ChannelReading>& channels, juce::uint64 events, int columns);

    /** Collapses an event that repeats without end, as a log collapses a repeated message:
        the first is shown; the same event again on the same channel (its type and size as
        printed) within a second of stream time of the one before is counted instead, and
        told once every two seconds of stream time while it goes on, and once more when it
        stops, with its count and spacing. Positions are the stream's samples. */
    class RepeatedEvents
    {
    public:
        struct Report
        {
            Event last;               // the latest of the repeats
            juce::uint64 count = 0;   // repeats since the one shown or told before
            juce::uint64 since = 0;   // the position of that one
            juce::uint64 minSpacing = 0, maxSpacing = 0;
        };

        explicit RepeatedEvents (double sampleRate);

        /** Whether the event is to be shown; runs it ends or whose interval is over are
            added to reports. */
        bool take (const Event& event, std::vector<Report>& reports);

        /** The stream reached this position: a run that can take no more repeats is told. */
        void reached (juce::uint64 position, std::vector<Report>& reports);

        /** At the end of the stream: every run still counting is told. */
        void finish (std::vector<Report>& reports);

        /** "lostSamples, 18.05 samples, repeated 120 times in the last 2.0 s, every 6000 samples" */
        static juce::String describe (const Report& report, double sampleRate);

    private:
        struct ChannelRun
        {
            EventType type = EventType::step;
            juce::String size;
            juce::uint64 lastPosition = 0;
            Report pending;
        };

        void tell (ChannelRun& run, std::vector<Report>& reports);

        double sampleRate;
        std::map<int, ChannelRun> runs;
    };
}
