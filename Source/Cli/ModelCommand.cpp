/*
 * Turns the outcome of a model run on one file into text lines, a JUnit case or a JSON object. All
 * three look at the file's problem first and, when there is one, report it in place of any result;
 * otherwise they go through the channels and their events. The event functions at the end serve
 * these three, so an event's time reads the same in each form. Nothing is kept between calls.
 */
#include "ModelCommand.h"

#include "CliSupport.h"
#include "Engine/ErrorLog.h"
#include "Engine/ResultFormats.h"
#include "JUnitReport.h"
#include "JsonText.h"

namespace korvex::cli
{
    namespace
    {
        // Relative to a full scale of 1.0: 0.1 gives -20 and 0.5 about -6.02. The logarithm of 0
        // is minus infinity; both callers ask hasTone() before they convert.
        double toDecibels (double value)
        {
            return 20.0 * std::log10 (value);
        }

        juce::String channelSummary (const ChannelModelResult& channel)
        {
            const auto prefix = "Channel " + juce::String (channel.channel) + ": ";

            // Without a tone the summary gives no event count either, though modelResultText still
            // lists the events the channel holds.
            if (! channel.tone.hasTone())
                return prefix + "no tone";

            return prefix + juce::String (channel.tone.frequency, 2) + "Hz at " + juce::String (toDecibels (channel.tone.amplitude), 1)
                 + "dBFS, noise floor " + juce::String (toDecibels (channel.tone.noiseRms), 1) + "dBFS, "
                 + juce::String (channel.events.size()) + (channel.events.size() == 1 ? " event" : " events");
        }
    }

    /** A file's summary line and one indented line per event. */
    juce::String modelResultText (const FileOutcome& report)
    {
        const auto name = escapeControlCharacters (report.file.getFileName());

        // Returns before the length and the sample rate are used, so a file with a problem gets
        // exactly one line.
        if (report.problem.isNotEmpty())
            return name + ": " + report.problem + "\n";

        juce::StringArray channels;

        for (const auto& channel : report.channels)
            channels.add (channelSummary (channel));

        auto text = name + ": Length: " + formatLength (samplesToMilliseconds (report.lengthInSamples, report.sampleRate))
                  + ", Samplerate: " + formatSampleRate (report.sampleRate) + ", " + channels.joinIntoString ("; ") + "\n";

        // The events come out channel by channel, not merged by time.
        for (const auto& channel : report.channels)
            for (const auto& event : channel.events)
                text << "  " << formatEvent (event, report.sampleRate) << "\n";

        return text;
    }

    JUnitCase modelJUnitCase (const FileOutcome& report)
    {
        JUnitCase testCase;
        testCase.file = report.file;
        testCase.seconds = report.seconds;

        // JUnit tells an error from a failure: a file with a problem is the first, a file with
        // events the second. With neither, the outcome keeps the default of JUnitCase.
        if (report.problem.isNotEmpty())
        {
            testCase.outcome = JUnitCase::Outcome::error;
            testCase.message = report.problem;
        }
        else if (const auto events = report.findingCount(); events > 0)
        {
            testCase.outcome = JUnitCase::Outcome::failed;
            testCase.message = juce::String (events) + (events == 1 ? " event" : " events");

            for (const auto& channel : report.channels)
                for (const auto& event : channel.events)
                    testCase.details << formatEvent (event, report.sampleRate) << "\n";
        }

        return testCase;
    }

    juce::var modelResultJson (const FileOutcome& report)
    {
        auto* object = new juce::DynamicObject();
        // The var takes a reference to the new object at once, so each return below hands it over
        // with its ownership settled.
        juce::var json (object);
        object->setProperty ("file", report.file.getFullPathName());
        object->setProperty ("name", report.file.getFileName());
        object->setProperty ("detector", "model");

        // This form has neither length, channels nor eventCount, so a reader of the JSON has to
        // look at state first.
        if (report.problem.isNotEmpty())
        {
            object->setProperty ("state", "readError");
            object->setProperty ("error", report.problem);
            return json;
        }

        const auto lengthMs = samplesToMilliseconds (report.lengthInSamples, report.sampleRate);
        object->setProperty ("state", "finished");
        // A juce::var has no unsigned type, hence the casts to int64 for lengths and counts.
        object->setProperty ("lengthSamples", (juce::int64) report.lengthInSamples);
        object->setProperty ("lengthMs", (juce::int64) lengthMs);
        object->setProperty ("length", formatLength (lengthMs));
        object->setProperty ("sampleRate", report.sampleRate);

        juce::Array<juce::var> channels;

        for (const auto& channel : report.channels)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("channel", channel.channel);
            entry->setProperty ("frequency", channel.tone.frequency);
            // A channel without a tone gets an empty var, which is written as null, so the key is
            // present either way.
            entry->setProperty ("levelDb", channel.tone.hasTone() ? juce::var (toDecibels (channel.tone.amplitude)) : juce::var());
            entry->setProperty ("noiseFloorDb", channel.tone.hasTone() ? juce::var (toDecibels (channel.tone.noiseRms)) : juce::var());

            juce::Array<juce::var> events;

            for (const auto& event : channel.events)
            {
                events.add (eventToJson (event, report.sampleRate));
            }

            // The var takes a copy of the array, so the loop has to fill it before this line. The
            // same holds for channels below.
            entry->setProperty ("events", events);
            channels.add (juce::var (entry));
        }

        object->setProperty ("channels", channels);
        object->setProperty ("eventCount", (juce::int64) report.findingCount());
        return json;
    }

    juce::String eventTime (const Event& event, double sampleRate)
    {
        // Position over rate gives the time: sample 66150 at 44100 Hz is 1500 ms.
        return formatLength (samplesToMilliseconds (event.position, sampleRate));
    }

    juce::String formatEvent (const Event& event, double sampleRate)
    {
        // The text gives the size through formatEventSize, while eventToJson writes the bare
        // number.
        return "Channel " + juce::String (event.channel) + ", " + eventTime (event, sampleRate) + ", sample " + juce::String (event.position)
             + ", " + eventTypeName (event.type) + ", " + formatEventSize (event);
    }

    juce::var eventToJson (const Event& event, double sampleRate)
    {
        auto* item = new juce::DynamicObject();
        // As in modelResultJson, the var owns the object from here on, and the caller receives
        // that reference.
        juce::var json (item);
        item->setProperty ("position", (juce::int64) event.position);
        item->setProperty ("length", (juce::int64) event.length);
        item->setProperty ("type", eventTypeName (event.type));
        item->setProperty ("time", eventTime (event, sampleRate));
        item->setProperty ("size", event.size);
        return json;
    }
}
