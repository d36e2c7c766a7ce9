/*
 * Writes what the monitor finds, as text or as JSON lines, and keeps the counts that the summary
 * is built from. An event is counted first, then passed to the metrics, then printed; in text mode
 * repeats are held back and told together later. arrived feeds the clock times that events are
 * stamped with and releases repeats that are due, and finish releases the rest, so it belongs
 * before printSummary. Event channels count from 1, with 0 for the whole stream, while the
 * monitor's own channel index starts at 0.
 */
#include "MonitorOutput.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/JsonText.h"
#include "Engine/Core/ResultFormats.h"
#include "Output/EventText.h"
#include "Output/ResultJson.h"

namespace korvex::cli
{
    namespace
    {
        /** The live levels' floor: a stretch of digital silence reads as this. */
        constexpr double silenceDb = -240.0;

        juce::String countsText (const std::map<EventType, juce::uint64>& counts)
        {
            // The parts follow the map's order of event types. An empty map would give an empty
            // text, but uncount removes emptied channels, so a channel that is found has something
            // to list.
            juce::StringArray parts;

            for (const auto& [type, count] : counts)
                parts.add (juce::String (eventTypeName (type)) + " " + juce::String (count));

            return parts.joinIntoString (", ");
        }
    }

    void EventPrinter::eventFound (const Event& event)
    {
        // A new event raises both counts, a withdrawn revision lowers them, and any other revision
        // leaves them alone, since its event was counted when first told.
        if (! event.revision)
        {
            ++counts[event.channel][event.type];
            ++total;
        }
        else if (event.withdrawn)
        {
            uncount (event);
        }

        // Called ahead of the JSON return and the merging of repeats, so the metrics get every
        // event in both modes, revisions included.
        if (metrics != nullptr)
            metrics->eventFound (event);

        if (json)
        {
            // The properties below are set through the object that line holds, so eventToJson has
            // to return an object.
            auto line = eventToJson (event, sampleRate);
            line.getDynamicObject()->setProperty ("channel", event.channel);
            line.getDynamicObject()->setProperty ("wallClock", wallClockOf (event.position).toISO8601 (true));

            // The two flags are written only when true; a reader takes a missing one as false.
            if (event.revision)
                line.getDynamicObject()->setProperty ("revision", true);

            if (event.withdrawn)
                line.getDynamicObject()->setProperty ("withdrawn", true);

            printLine (toJsonLine (line));
            // JSON mode stops before repeats.take, so each event gets a line of its own and none
            // is merged.
            return;
        }

        // An event told early and measured otherwise once its stretch settled: told
        // again as it is, outside the count of repeats.
        if (event.revision)
        {
            printLine (wallClockText (event.position) + "  " + formatEvent (event, sampleRate) + (event.withdrawn ? ", withdrawn" : ", settled"));
            return;
        }

        std::vector<RepeatedEvents::Report> reports;
        // An event that is not shown has still been counted above, so the totals include merged
        // repeats. Reports that this event brings out are printed first, since they tell of
        // earlier events.
        const auto shown = repeats.take (event, reports);
        printRepeats (reports);

        if (shown)
            printLine (wallClockText (event.position) + "  " + formatEvent (event, sampleRate));
    }

    void EventPrinter::uncount (const Event& event)
    {
        // The lookup adds an empty entry for a channel not seen before; the last step of this
        // method removes it again.
        auto& channelCounts = counts[event.channel];
        const auto found = channelCounts.find (event.type);

        // The counts are unsigned, so lowering one at zero would wrap to a huge number. A
        // withdrawal with no matching count changes nothing.
        if (found != channelCounts.end() && found->second > 0 && total > 0)
        {
            --total;

            // Types at zero are dropped so that they are not listed as found. If a channel's only
            // event is withdrawn, the type goes here and the channel below, and the text summary
            // says none.
            if (--found->second == 0)
                channelCounts.erase (found);
        }

        if (channelCounts.empty())
            counts.erase (event.channel);
    }

    void EventPrinter::arrived (juce::uint64 position)
    {
        // Recorded before the repeats are released, because printing them looks up arrival times.
        arrivals.arrived (position, juce::Time::getCurrentTime());
        std::vector<RepeatedEvents::Report> reports;
        repeats.reached (position, reports);
        printRepeats (reports);
    }

    void EventPrinter::finish()
    {
        std::vector<RepeatedEvents::Report> reports;
        // Prints what is still held back. The counts do not change, as these events were added
        // when they were found.
        repeats.finish (reports);
        printRepeats (reports);
    }

    juce::Time EventPrinter::wallClockOf (juce::uint64 position) const
    {
        // The earlier of two times is used. At 48000 Hz, position 480000 is nominally 10 s after
        // the start. If a piped file delivered it after 2 s, the arrival is taken, so no event is
        // stamped in the future; if a live block came in at 10.2 s, the nominal time is closer to
        // when the sound happened.
        const auto nominal = start + juce::RelativeTime::seconds ((double) position / sampleRate);
        const auto arrival = arrivals.arrivalOf (position);
        return arrival < nominal ? arrival : nominal;
    }

    juce::String EventPrinter::wallClockText (juce::uint64 position) const
    {
        const auto wallClock = wallClockOf (position);
        // The format has no field for milliseconds, so they are added by hand, padded to three
        // digits: 7 becomes 007.
        return wallClock.formatted ("%Y-%m-%d %H:%M:%S.") + juce::String (wallClock.getMilliseconds()).paddedLeft ('0', 3);
    }

    void EventPrinter::printRepeats (const std::vector<RepeatedEvents::Report>& reports)
    {
        // A report is stamped with the time and sample of the last event in it, not the first.
        for (const auto& report : reports)
            printLine (wallClockText (report.last.position) + "  Channel " + juce::String (report.last.channel) + ", "
                       + eventTime (report.last, sampleRate) + ", sample " + juce::String (report.last.position) + ", "
                       + RepeatedEvents::describe (report, sampleRate));
    }

    void EventPrinter::printLine (const juce::String& line)
    {
        // The status line comes back within a second, below the event.
        if (clearStatusLine)
            std::fputs ("\r\033[K", stderr);

        writeStandardOutput (line + "\n");
        // Flushed after each line so that a program reading through a pipe gets the event at once
        // and not when a buffer fills.
        flushStandardOutput();
    }

    juce::String statusText (const LiveMonitor& monitor, juce::uint64 events, int columns)
    {
        std::vector<ChannelReading> readings;

        for (int c = 0; c < monitor.getSettings().numChannels; ++c)
        {
            const auto state = monitor.getChannelState (c);
            readings.push_back ({ state.hasTone, state.frequency, toDecibels (state.amplitude, silenceDb), toDecibels (state.noiseRms, silenceDb) });
        }

        return fitStatusLine ((double) monitor.getPosition() / monitor.getSettings().sampleRate, readings, events, columns);
    }

    int countWithoutTone (const RunEnd& end)
    {
        // With a tone on the first of two channels only, this gives 1. Both summary forms use it,
        // so they agree.
        return (int) std::count (end.toneAtEnd.begin(), end.toneAtEnd.end(), false);
    }

    void printSummary (const LiveMonitor& monitor, const EventPrinter& printer, const RunEnd& end, bool json)
    {
        const auto& settings = monitor.getSettings();
        const auto streamMs = samplesToMilliseconds (monitor.getPosition(), settings.sampleRate);
        // Compared with the wall time further down: 60 s of stream read in 2 s is told as not
        // live, since 60 is above 3, while 60 s read in 59.5 s is not.
        const auto streamSeconds = (double) monitor.getPosition() / settings.sampleRate;

        if (json)
        {
            auto* summary = new juce::DynamicObject();
            // The var takes shared ownership of the object, which keeps the raw pointer valid for
            // the calls below.
            juce::var root (summary);
            summary->setProperty ("type", "summary");
            summary->setProperty ("duration", formatLength (streamMs));
            // A var has no unsigned 64-bit form, so sample and event counts are cast to signed.
            summary->setProperty ("samples", (juce::int64) monitor.getPosition());
            summary->setProperty ("sampleRate", settings.sampleRate);
            summary->setProperty ("wallSeconds", end.wallSeconds);
            juce::Array<juce::var> channels;

            // Runs from 0 up to and including numChannels: for two channels that is 0 for the
            // whole stream, then 1 and 2.
            for (int c = 0; c <= settings.numChannels; ++c)
            {
                const auto found = printer.counts.find (c);

                // The whole-stream entry is left out when it has no events, but a real channel is
                // listed even then.
                if (c == 0 && found == printer.counts.end())
                    continue;

                auto* entry = new juce::DynamicObject();
                entry->setProperty ("channel", c);

                if (c > 0)
                {
                    const auto state = monitor.getChannelState (c - 1);
                    entry->setProperty ("toneAtEnd", (bool) end.toneAtEnd[(size_t) c - 1]);
                    entry->setProperty ("frequency", state.frequency);
                    // A frequency of zero means there is no measurement, so the levels are left
                    // empty instead of showing the silence floor as if it had been measured.
                    entry->setProperty ("levelDb", state.frequency > 0.0 ? juce::var (toDecibels (state.amplitude, silenceDb)) : juce::var());
                    entry->setProperty ("noiseFloorDb", state.frequency > 0.0 ? juce::var (toDecibels (state.noiseRms, silenceDb)) : juce::var());
                    entry->setProperty ("offsetPpm", state.offsetPpm ? juce::var (*state.offsetPpm) : juce::var());
                }

                auto* events = new juce::DynamicObject();

                // The events object is added either way, and stays empty for a channel without
                // events.
                if (found != printer.counts.end())
                    for (const auto& [type, count] : found->second)
                        events->setProperty (eventTypeName (type), (juce::int64) count);

                entry->setProperty ("events", juce::var (events));
                channels.add (juce::var (entry));
            }

            summary->setProperty ("channels", channels);
            summary->setProperty ("totalEvents", (juce::int64) printer.total);
            summary->setProperty ("channelsWithoutTone", countWithoutTone (end));
            writeStandardOutput (toJsonLine (root) + "\n");
            return;
        }

        juce::String text;
        text << "Duration: " << formatLength (streamMs) << " (" << juce::String (monitor.getPosition()) << " samples at "
             << formatKilohertz (settings.sampleRate) << ")\n";

        // A second's slack for the reads and the start: only a stream clearly ahead of the clock.
        if (streamSeconds > end.wallSeconds + 1.0)
            text << "Not live: the stream came faster than real time (in " << juce::String (end.wallSeconds, 1)
                 << " s); event times are when their samples arrived\n";

        for (int c = 0; c < settings.numChannels; ++c)
        {
            const auto state = monitor.getChannelState (c);
            const auto found = printer.counts.find (c + 1);
            text << "Channel " << (c + 1) << ": ";

            // Asks whether a frequency was measured, not whether the tone is still there: a
            // channel that lost its tone keeps its figures and gets the closing remark.
            if (state.frequency > 0.0)
                text << formatHertz (state.frequency, 2) << " at " << formatDbfs (toDecibels (state.amplitude, silenceDb)) << ", noise floor "
                     << formatDbfs (toDecibels (state.noiseRms, silenceDb)) << ", offset " << formatPpm (state.offsetPpm.value_or (0.0))
                     << (end.toneAtEnd[(size_t) c] ? "" : ", no tone at the end");
            else
                text << "no tone";

            text << "; events: " << (found != printer.counts.end() ? countsText (found->second) : juce::String ("none")) << "\n";
        }

        // Events of the whole stream have no channel line above, yet they are part of the total
        // below, so without this line the numbers would not add up.
        if (const auto all = printer.counts.find (0); all != printer.counts.end())
            text << "All channels: " << countsText (all->second) << "\n";

        text << "Events Total: " << juce::String (printer.total) << "\n";

        // Left out when every channel ended with its tone, unlike the JSON property, which is
        // written even at zero.
        if (const auto withoutTone = countWithoutTone (end); withoutTone > 0)
            text << "Channels Without Tone: " << withoutTone << "\n";

        writeStandardOutput (text);
    }
}
