/*
 * Builds the text of the live display: a status line that fits a given width, and reports that
 * stand in for repeated events. RepeatedEvents keeps one run per channel, holding the last event's
 * type, printed size and position together with the repeats not yet told. take feeds the runs,
 * reached tells those the stream has left behind, and finish tells the rest; all three append to
 * the caller's list, whose entries describe turns into words. Times are measured in stream
 * samples, not by a clock.
 */
#include "LiveText.h"

#include "Engine/Core/ResultFormats.h"

#include <algorithm>

namespace korvex::cli
{
    namespace
    {
        constexpr double repeatWithinSeconds = 1.0;   // closer than this, the same event is a repeat
        constexpr double tellEverySeconds = 2.0;
        constexpr double settledAfterSeconds = 10.0;   // events come out within this of their samples

        juce::String elapsedText (double seconds)
        {
            return formatLength ((juce::uint64) juce::jmax (0.0, seconds * 1000.0)).dropLastCharacters (4);
        }

        juce::String channelText (int number, const ChannelReading& reading, int detail)
        {
            auto text = juce::String (number) + ": ";

            if (! reading.hasTone)
                return text + "no tone";

            text << formatHertz (reading.frequency, 2);

            if (detail >= 1)
                text << " " << formatDbfs (reading.levelDb);

            if (detail >= 2)
                text << ", noise " << formatDbfs (reading.noiseDb);

            return text;
        }
    }

    juce::String fitStatusLine (double streamSeconds, const std::vector<ChannelReading>& channels, juce::uint64 events, int columns)
    {
        const auto head = elapsedText (streamSeconds) + "  ";
        const auto tail = "  events " + juce::String (events);

        for (int detail = 2; detail >= 0; --detail)
        {
            juce::StringArray parts;

            for (size_t c = 0; c < channels.size(); ++c)
                parts.add (channelText ((int) c + 1, channels[c], detail));

            const auto line = head + parts.joinIntoString (" | ") + tail;

            if (line.length() <= columns)
                return line;
        }

        const auto withTone = std::count_if (channels.begin(), channels.end(), [] (const ChannelReading& r) { return r.hasTone; });
        const auto line = head + "tone on " + juce::String ((int) withTone) + " of " + juce::String ((int) channels.size()) + " channels" + tail;

        if (line.length() <= columns)
            return line;

        // With 10 columns, 7 characters and three dots remain; with 3 or fewer there is no room
        // for dots, and a negative width gives an empty line.
        return columns > 3 ? line.substring (0, columns - 3) + "..." : line.substring (0, juce::jmax (0, columns));
    }

    RepeatedEvents::RepeatedEvents (double rate) : sampleRate (rate) {}

    bool RepeatedEvents::take (const Event& event, std::vector<Report>& reports)
    {
        const auto size = formatEventSize (event);
        const auto found = runs.find (event.channel);

        if (found != runs.end())
        {
            auto& run = found->second;
            const auto spacing = event.position - run.lastPosition;

            // Positions are unsigned, so spacing wraps to a huge number for an event before the
            // last one; the test of the order keeps such an event from counting as a repeat.
            if (event.type == run.type && size == run.size && event.position >= run.lastPosition
                && (double) spacing <= repeatWithinSeconds * sampleRate)
            {
                auto& pending = run.pending;

                if (pending.count == 0)
                {
                    pending.since = run.lastPosition;
                    pending.minSpacing = pending.maxSpacing = spacing;
                }

                ++pending.count;
                pending.last = event;
                pending.minSpacing = juce::jmin (pending.minSpacing, spacing);
                pending.maxSpacing = juce::jmax (pending.maxSpacing, spacing);
                run.lastPosition = event.position;

                // At 48000 samples a second, an event shown at 0 and repeated every 6000 samples
                // is told at 96000 with a count of 16. lastPosition is moved on first because tell
                // starts the next interval from it.
                if ((double) (event.position - pending.since) >= tellEverySeconds * sampleRate)
                    tell (run, reports);

                return false;
            }

            // The old run's repeats are told before its type, size and position are overwritten;
            // tell leaves pending empty, so the new run starts counting at zero.
            tell (run, reports);
        }

        auto& run = runs[event.channel];
        run.type = event.type;
        run.size = size;
        run.lastPosition = event.position;
        return true;
    }

    void RepeatedEvents::reached (juce::uint64 position, std::vector<Report>& reports)
    {
        // Events come out later than their samples, so a quiet run waits: at 48000 samples a
        // second, one last seen at 96000 is told once the stream passes 576000. The run stays in
        // the map, but its count is then zero, so it is not told twice.
        for (auto& [channel, run] : runs)
            if (run.pending.count > 0 && (double) position > (double) run.lastPosition + settledAfterSeconds * sampleRate)
                tell (run, reports);
    }

    void RepeatedEvents::finish (std::vector<Report>& reports)
    {
        for (auto& [channel, run] : runs)
            tell (run, reports);
    }

    void RepeatedEvents::tell (ChannelRun& run, std::vector<Report>& reports)
    {
        if (run.pending.count == 0)
            return;

        reports.push_back (run.pending);
        run.pending = {};
        run.pending.since = run.lastPosition;
    }

    juce::String RepeatedEvents::describe (const Report& report, double rate)
    {
        // A single repeat 6000 samples on, at 48000 a second, reads as 0.125 s; spans of a second
        // or more keep one decimal.
        const auto seconds = (double) (report.last.position - report.since) / rate;
        const auto spacing = report.minSpacing == report.maxSpacing ? juce::String (report.minSpacing)
                                                                    : juce::String (report.minSpacing) + " to " + juce::String (report.maxSpacing);

        return juce::String (eventTypeName (report.last.type)) + ", " + formatEventSize (report.last) + ", repeated " + juce::String (report.count)
             + (report.count == 1 ? " time" : " times") + " in the last " + juce::String (seconds, seconds < 1.0 ? 3 : 1) + " s, every " + spacing + " samples";
    }
}
