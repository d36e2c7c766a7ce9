/*
 * Builds the JSON form of a run's results as a tree of juce::var: a whole document from
 * resultsToJson, or a single event from eventToJson. fileToJson writes a file's names and state,
 * then adds the values of the detector recorded in that file's own outcome, or stops at the error
 * when there is no result. Each DynamicObject is made with new and handed to a juce::var, whose
 * reference count frees it. Figures that could not be measured are written as null, so their keys
 * stay present.
 */
#include "ResultJson.h"

#include "Engine/Core/ResultFormats.h"
#include "EventText.h"

namespace korvex::cli
{
    namespace
    {
        void addStepRuleValues (juce::DynamicObject& object, const FileAnalysisResult& r)
        {
            // The casts here and below are needed because juce::var holds signed 64-bit integers
            // and has no unsigned 64-bit form.
            object.setProperty ("lengthSamples", (juce::int64) r.lengthInSamples);
            object.setProperty ("lengthMs", (juce::int64) r.lengthMs);
            object.setProperty ("length", formatLength (r.lengthMs));
            object.setProperty ("sampleRate", r.sampleRate);
            object.setProperty ("sineFrequency", r.sineFrequency);
            object.setProperty ("peak", (double) r.peak);
            object.setProperty ("sensitivity", r.sensitivity);
            object.setProperty ("allowedDifference", r.allowedDifference);
            object.setProperty ("signalStart", (juce::int64) r.signalStart);
            object.setProperty ("signalEnd", (juce::int64) r.signalEnd);
            object.setProperty ("errorCount", (juce::int64) r.errorCount);

            juce::Array<juce::var> errors;

            // Only the listed glitches go in, so the array can be shorter than errorCount, which
            // counts all that were found.
            for (const auto& glitch : r.listedGlitches)
            {
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("position", (juce::int64) glitch.position);
                entry->setProperty ("difference", glitch.difference);
                errors.add (juce::var (entry));
            }

            object.setProperty ("errors", errors);
        }

        /** Each figure is null for a channel without a tone; a noise floor, SNR, THD+N or
            THD beyond what the measurement resolves is null too. */
        void addToneFigures (juce::DynamicObject& entry, const std::optional<ToneFigures>& figures)
        {
            // Gives a number only for a value that is present and measured. A bound is merely a
            // limit, so it becomes null instead of passing for a measurement; the HTML report
            // shows a bounded noise floor as "below" that value.
            const auto value = [] (const std::optional<Decibels>& decibels) { return decibels && ! decibels->bound ? juce::var (decibels->value) : juce::var(); };
            juce::Array<juce::var> tones;

            // Without figures the array stays empty: "tones" is then [] and not null, so a reader
            // can loop over it either way.
            if (figures)
                for (const auto& tone : figures->tones)
                {
                    auto* item = new juce::DynamicObject();
                    item->setProperty ("frequency", tone.frequency);
                    item->setProperty ("levelDb", toDecibels (tone.amplitude));
                    tones.add (juce::var (item));
                }

            entry.setProperty ("tones", tones);
            entry.setProperty ("offsetPpm", figures && figures->offsetPpm ? juce::var (*figures->offsetPpm) : juce::var());
            // The noise floor and SNR are plain values within the figures and have to be wrapped
            // as optionals for the lambda; THD+N and THD are optional already.
            entry.setProperty ("noiseFloorDb", value (figures ? std::optional<Decibels> (figures->noiseFloor) : std::nullopt));
            entry.setProperty ("snrDb", value (figures ? std::optional<Decibels> (figures->snr) : std::nullopt));
            entry.setProperty ("thdPlusNoiseDb", value (figures ? figures->thdPlusNoise : std::nullopt));
            entry.setProperty ("thdDb", value (figures ? figures->thd : std::nullopt));
        }

        void addModelValues (juce::DynamicObject& object, const FileOutcome& outcome)
        {
            const auto lengthMs = samplesToMilliseconds (outcome.lengthInSamples, outcome.sampleRate);
            object.setProperty ("lengthSamples", (juce::int64) outcome.lengthInSamples);
            object.setProperty ("lengthMs", (juce::int64) lengthMs);
            object.setProperty ("length", formatLength (lengthMs));
            object.setProperty ("sampleRate", outcome.sampleRate);
            // Null when the run had no nominal frequency for the file.
            object.setProperty ("nominalFrequency", outcome.nominalFrequency ? juce::var (*outcome.nominalFrequency) : juce::var());

            juce::Array<juce::var> channels;

            for (const auto& channel : outcome.channels)
            {
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("channel", channel.channel);
                // Written as it stands even for a channel without a tone, whereas the level
                // becomes null; "levelDb" or "noTone" is the better test for a tone.
                entry->setProperty ("frequency", channel.tone.frequency);
                entry->setProperty ("levelDb", channel.tone.hasTone() ? juce::var (toDecibels (channel.tone.amplitude)) : juce::var());
                addToneFigures (*entry, toneFigures (channel, outcome.nominalFrequency));

                juce::Array<juce::var> events;

                // Grouped by channel, which is why eventToJson adds no channel number to the
                // event.
                for (const auto& event : channel.events)
                    events.add (eventToJson (event, outcome.sampleRate));

                entry->setProperty ("events", events);
                entry->setProperty ("noTone", channel.noTone ? juce::var (noToneReasonName (*channel.noTone)) : juce::var());
                entry->setProperty ("mustHoldTone", outcome.mustHoldTone (channel.channel));
                entry->setProperty ("clippedSamples", (juce::int64) channel.clippedSamples);

                // The key is written in both cases, as an object with interval and count or as
                // null.
                if (channel.periodic)
                {
                    auto* periodic = new juce::DynamicObject();
                    periodic->setProperty ("interval", (juce::int64) channel.periodic->interval);
                    periodic->setProperty ("count", channel.periodic->count);
                    entry->setProperty ("periodic", juce::var (periodic));
                }
                else
                {
                    entry->setProperty ("periodic", juce::var());
                }

                channels.add (juce::var (entry));
            }

            object.setProperty ("channels", channels);
            // Taken from findingCount(), as is the total in resultsToJson, so the total equals the
            // sum of these counts over the files with a result.
            object.setProperty ("eventCount", (juce::int64) outcome.findingCount());
            object.setProperty ("channelsWithoutTone", outcome.missingToneCount());
            object.setProperty ("passes", outcome.passes());
        }

        juce::var fileToJson (const FileOutcome& outcome)
        {
            auto* object = new juce::DynamicObject();
            // Takes ownership at once, so both returns below hand over the object without further
            // care; the raw pointer stays valid while this var lives.
            juce::var json (object);
            object->setProperty ("file", outcome.file.getFullPathName());
            object->setProperty ("name", outcome.file.getFileName());

            // Only the model is named; an entry without this key comes from the step rule.
            if (outcome.detector == DetectorKind::model)
                object->setProperty ("detector", "model");

            if (! outcome.hasResult())
            {
                // An entry in this state ends with the error text and has none of the measured
                // values, so readers must check "state" first.
                object->setProperty ("state", "readError");
                object->setProperty ("error", outcome.problem);
                return json;
            }

            object->setProperty ("state", "finished");

            if (outcome.detector == DetectorKind::model)
                addModelValues (*object, outcome);
            else
                addStepRuleValues (*object, outcome.stepRule);

            return json;
        }
    }

    juce::var eventToJson (const Event& event, double sampleRate)
    {
        auto* item = new juce::DynamicObject();
        juce::var json (item);
        item->setProperty ("position", (juce::int64) event.position);
        item->setProperty ("length", (juce::int64) event.length);
        item->setProperty ("type", eventTypeName (event.type));
        // Worked out from the event and the sample rate, which must be that of the file the event
        // was found in; "position" is the exact place in samples.
        item->setProperty ("time", eventTime (event, sampleRate));
        item->setProperty ("size", event.size);
        return json;
    }

    juce::var resultsToJson (const std::vector<FileOutcome>& outcomes, DetectorKind detector)
    {
        juce::Array<juce::var> files;
        juce::uint64 total = 0;

        for (const auto& outcome : outcomes)
        {
            // Files without a result are listed as well, in the order of the outcomes, but add
            // nothing to the total.
            files.add (fileToJson (outcome));

            if (outcome.hasResult())
                total += outcome.findingCount();
        }

        auto* document = new juce::DynamicObject();
        juce::var json (document);
        document->setProperty ("files", files);
        // The detector passed in decides only the name of this key; the form of each file's entry
        // follows its own outcome.
        document->setProperty (detector == DetectorKind::model ? "totalEvents" : "totalErrors", (juce::int64) total);
        return json;
    }
}
