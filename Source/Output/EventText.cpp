#include "EventText.h"

#include "Engine/Core/ResultFormats.h"

namespace korvex::cli
{
    juce::String describeNoTone (NoToneReason reason)
    {
        switch (reason)
        {
            case NoToneReason::silence: return "silence";
            case NoToneReason::notATone: return "not a tone";
            case NoToneReason::nonFinite: return "samples that are no numbers";
        }

        return {};
    }

    juce::String describePeriodic (int channel, const PeriodicEvents& periodic)
    {
        return "Channel " + juce::String (channel) + ", periodic: every " + juce::String (periodic.interval) + " samples, "
             + juce::String (periodic.count) + " times";
    }

    namespace
    {
        juce::String channelSummary (const ChannelModelResult& channel, bool mustHoldTone)
        {
            const auto prefix = "Channel " + juce::String (channel.channel) + ": ";
            const auto events = juce::String (channel.events.size()) + (channel.events.size() == 1 ? " event" : " events");

            if (channel.noTone || ! channel.tone.hasTone())
                return prefix + "no tone" + (channel.noTone ? " (" + describeNoTone (*channel.noTone) + ")" : juce::String())
                     + (mustHoldTone ? juce::String() : ", as allowed") + (channel.events.empty() ? juce::String() : ", " + events);

            auto text = prefix + formatHertz (channel.tone.frequency, 2) + " at " + formatDbfs (toDecibels (channel.tone.amplitude))
                      + ", noise floor " + formatDbfs (toDecibels (channel.tone.noiseRms)) + ", " + events;

            if (channel.clippedSamples > 0)
                text << ", " << juce::String (channel.clippedSamples) << " clipped samples";

            return text;
        }

        juce::String modelText (const FileOutcome& outcome)
        {
            juce::StringArray channels;

            for (const auto& channel : outcome.channels)
                channels.add (channelSummary (channel, outcome.mustHoldTone (channel.channel)));

            auto text = ": Length: " + formatLength (samplesToMilliseconds (outcome.lengthInSamples, outcome.sampleRate))
                      + ", Samplerate: " + formatKilohertz (outcome.sampleRate) + ", " + channels.joinIntoString ("; ") + "\n";

            for (const auto& channel : outcome.channels)
                for (const auto& event : channel.events)
                    text << "  " << formatEvent (event, outcome.sampleRate) << "\n";

            for (const auto& channel : outcome.channels)
                if (channel.periodic)
                    text << "  " << describePeriodic (channel.channel, *channel.periodic) << "\n";

            return text;
        }

        juce::String stepRuleText (const FileOutcome& outcome)
        {
            const auto& r = outcome.stepRule;
            return ": Length: " + formatLength (r.lengthMs) + ", Samplerate: " + formatKilohertz (r.sampleRate)
                 + ", Sine Frequency: " + formatHertz (r.sineFrequency, 0) + ", Errors in File: " + juce::String (r.errorCount) + "\n";
        }

        /** The allowed difference, peak·sin (2πf/fs) / sensitivity, lies below a clean tone's
            own largest step, 2·peak·sin (πf/fs), once cos (πf/fs) < sensitivity: from about
            2 kHz at 44.1 kHz and the default sensitivity on, a clean tone is all errors. */
        juce::String stepRuleLimitNote (const FileOutcome& outcome, const juce::String& name)
        {
            const auto& r = outcome.stepRule;

            if (outcome.detector != DetectorKind::stepRule || r.sineFrequency <= 0
                || std::cos (juce::MathConstants<double>::pi * r.sineFrequency / r.sampleRate) >= r.sensitivity)
                return {};

            return "note: " + name + ": at " + formatHertz (r.sineFrequency, 0) + " and "
                 + formatKilohertz (r.sampleRate) + " a clean tone's own steps exceed the allowed difference at sensitivity "
                 + juce::String (r.sensitivity, 3) + ", so the step rule counts the tone itself as errors; --detector model does not";
        }

        /** The automatic frequency is the measured one rounded to 100 Hz; a tone far from a
            multiple of 100 Hz then gets an allowed difference that does not fit it. */
        juce::String frequencyRoundingNote (const FileOutcome& outcome, const juce::String& name)
        {
            const auto& r = outcome.stepRule;

            if (outcome.detector != DetectorKind::stepRule || r.measuredSineFrequency <= 0
                || std::abs ((double) r.sineFrequency - (double) r.measuredSineFrequency) <= 0.01 * (double) r.measuredSineFrequency)
                return {};

            const auto offPercent = 100.0 * std::abs ((double) r.sineFrequency - (double) r.measuredSineFrequency) / (double) r.measuredSineFrequency;

            return "note: " + name + ": the tone measures about " + formatHertz ((double) r.measuredSineFrequency, 0)
                 + " and --frequency auto rounds it to " + formatHertz (r.sineFrequency, 0) + " (" + juce::String (offPercent, 1)
                 + " % off), so the step rule may count the tone itself as errors; give --frequency "
                 + juce::String (r.measuredSineFrequency) + " or use --detector model";
        }
    }

    juce::String eventTime (const Event& event, double sampleRate)
    {
        return formatLength (samplesToMilliseconds (event.position, sampleRate));
    }

    juce::String formatEvent (const Event& event, double sampleRate)
    {
        return "Channel " + juce::String (event.channel) + ", " + eventTime (event, sampleRate) + ", sample " + juce::String (event.position)
             + ", " + eventTypeName (event.type) + ", " + formatEventSize (event);
    }

    juce::String resultText (const FileOutcome& outcome, const juce::String& name)
    {
        if (! outcome.hasResult())
            return {};

        return name + (outcome.detector == DetectorKind::model ? modelText (outcome) : stepRuleText (outcome));
    }

    juce::StringArray problemsAndNotes (const FileOutcome& outcome, const juce::String& name, bool quiet)
    {
        if (! outcome.hasResult())
            return { name + ": " + outcome.problem };

        juce::StringArray notes;

        if (! quiet)
            for (const auto& note : { frequencyRoundingNote (outcome, name), stepRuleLimitNote (outcome, name) })
                if (note.isNotEmpty())
                    notes.add (note);

        return notes;
    }
}
