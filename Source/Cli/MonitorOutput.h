#pragma once

#include "CliSupport/LiveText.h"
#include "Engine/Core/Events.h"
#include "Engine/Live/LiveMonitor.h"
#include "MetricsServer.h"

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

namespace korvex::cli
{
    /** When the samples of the stream arrived: the wall-clock time of each block's end,
        for the last minute of the stream, so that an event settled seconds later is
        dated by its samples. */
    class ArrivalTimes
    {
    public:
        explicit ArrivalTimes (double rate) : keptSamples ((juce::uint64) (60.0 * rate)) {}

        void arrived (juce::uint64 endPosition, juce::Time time)
        {
            if (! blocks.empty() && blocks.back().first >= endPosition)
                return;

            blocks.emplace_back (endPosition, time);

            while (blocks.size() > 1 && blocks.front().first + keptSamples < endPosition)
                blocks.pop_front();
        }

        /** When the sample at this position arrived; now when that is not known. */
        juce::Time arrivalOf (juce::uint64 position) const
        {
            const auto found = std::upper_bound (blocks.begin(), blocks.end(), position,
                                                 [] (juce::uint64 p, const std::pair<juce::uint64, juce::Time>& block) { return p < block.first; });
            return found != blocks.end() ? found->second : juce::Time::getCurrentTime();
        }

    private:
        std::deque<std::pair<juce::uint64, juce::Time>> blocks;
        juce::uint64 keptSamples;
    };

    /** Prints the events as they come and counts them by channel and type. An event's
        wall-clock time is the start of the run plus its position at the stream's rate,
        or, for a stream that comes faster than real time, when its samples arrived:
        never a time still to come. */
    class EventPrinter final : public EventSink
    {
    public:
        EventPrinter (double rate, bool asJson, juce::Time startTime, bool statusLineShown)
            : sampleRate (rate), json (asJson), start (startTime), clearStatusLine (statusLineShown), arrivals (rate), repeats (rate)
        {}

        void eventFound (const Event& event) override;

        /** The stream's samples up to this position arrived now. */
        void arrived (juce::uint64 position);

        /** The stream ended: the repeats still counted are told. */
        void finish();

        std::map<int, std::map<EventType, juce::uint64>> counts;
        juce::uint64 total = 0;
        MetricsServer* metrics = nullptr;

    private:
        void uncount (const Event& withdrawn);
        juce::Time wallClockOf (juce::uint64 position) const;
        juce::String wallClockText (juce::uint64 position) const;
        void printRepeats (const std::vector<RepeatedEvents::Report>& reports);
        void printLine (const juce::String& line);

        double sampleRate;
        bool json;
        juce::Time start;
        bool clearStatusLine;
        ArrivalTimes arrivals;
        RepeatedEvents repeats;
    };

    /** The status line: the stream's time, each channel's tone and the events so far,
        fitted to this many columns. */
    juce::String statusText (const LiveMonitor& monitor, juce::uint64 events, int columns);

    /** How a run ended, for its summary. */
    struct RunEnd
    {
        std::vector<bool> toneAtEnd;   // each channel's, before the end settled what was held back
        double wallSeconds = 0.0;
    };

    /** How many channels were without their tone at the end. */
    int countWithoutTone (const RunEnd& end);

    /** The summary at the end of a run: one JSON line, or text. */
    void printSummary (const LiveMonitor& monitor, const EventPrinter& printer, const RunEnd& end, bool json);
}
