/*
 * Turns the outcome of checking one file into the text a command line prints, without printing
 * anything itself. resultText() gives the result in the layout of the detector that was used,
 * while problemsAndNotes() gives the failure or the remarks about it as separate lines. For the
 * model detector, toneFigures() first works out the numbers of a channel and describeToneFigures()
 * then words them, so the figures can also be had without the text. Levels at the measurement
 * floor are carried as bounds rather than as measured values.
 */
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

        // Reached only by a value outside the enumeration; the text is then empty.
        return {};
    }

    // Gives nothing for a channel without a tone. Otherwise it lists the tones, measures one of
    // them against the nominal frequency and expresses noise and harmonics in decibels.
    std::optional<ToneFigures> toneFigures (const ChannelModelResult& channel, std::optional<double> nominalFrequency)
    {
        const auto& tone = channel.tone;

        if (channel.noTone || ! tone.hasTone())
            return {};

        ToneFigures figures;
        // A single tone becomes a list of one, so the code below and the wording need no separate
        // case for it.
        figures.tones = tone.isToneSum() ? tone.components : std::vector<ToneComponent> { { tone.frequency, tone.amplitude } };

        // A nominal frequency of 0 would be divided by. Only the tone nearest to it gets an
        // offset: with 1000 Hz nominal and tones at 60 and 1000.02 Hz, the second is picked and is
        // 20 ppm off. Of two equally near tones the first is taken.
        if (nominalFrequency && *nominalFrequency > 0.0)
        {
            const auto distance = [&] (const ToneComponent& c) { return std::abs (c.frequency - *nominalFrequency); };
            const auto nearest = std::min_element (figures.tones.begin(), figures.tones.end(),
                                                   [&] (const ToneComponent& a, const ToneComponent& b) { return distance (a) < distance (b); });
            figures.offsetTone = (size_t) (nearest - figures.tones.begin());
            figures.offsetPpm = (nearest->frequency / *nominalFrequency - 1.0) * 1.0e6;
        }

        // Stands in when no quality was measured or its tone level is not above 0, which the
        // ratios divide by. The RMS of a sine is its amplitude over the square root of 2;
        // harmonics are marked as unknown, so THD is left out.
        const auto fallback = ToneQuality { tone.amplitude / juce::MathConstants<double>::sqrt2, tone.noiseRms, tone.noiseRms, 0.0, false };
        const auto quality = channel.quality && channel.quality->toneRms > 0.0 ? *channel.quality : fallback;
        const auto floorRms = std::pow (10.0, measurementFloorDb / 20.0);
        // Decibels relative to the tone: an RMS of 0.001 beside a tone of 0.5 gives about -54 dB.
        // Raising the RMS to the floor first keeps a value of 0 from becoming minus infinity.
        const auto ratio = [&] (double rms) { return 20.0 * std::log10 (juce::jmax (rms, floorRms) / quality.toneRms); };
        const auto belowFloor = [] (double rms) { return ! decibelsAboveFloor (rms).has_value(); };

        // Relative to full scale, unlike the figures below, which relate to the tone. The second
        // member marks the number as a limit: the true noise is somewhere under it.
        figures.noiseFloor = { decibelsAboveFloor (quality.noiseRms).value_or (measurementFloorDb), belowFloor (quality.noiseRms) };
        // The sign is turned round, so -54 dB of noise reads as an SNR of 54 dB. A noise level
        // under the floor makes this a lower limit, hence the word "above" in the text.
        figures.snr = { -ratio (quality.noiseRms), belowFloor (quality.noiseRms) };

        if (quality.hasHarmonics)
        {
            figures.thdPlusNoise = Decibels { ratio (quality.residualRms), belowFloor (quality.residualRms) };
            figures.thd = Decibels { ratio (quality.harmonicsRms), belowFloor (quality.harmonicsRms) };
        }

        return figures;
    }

    juce::String describeToneFigures (const ToneFigures& figures)
    {
        // Puts the bound word in front only when the value is a limit: -120 with "below" and
        // "dBFS" reads "below -120.0 dBFS", and as a measured value just "-120.0 dBFS".
        const auto decibels = [] (const Decibels& value, const char* bound, const char* unit) {
            return (value.bound ? juce::String (bound) + " " : juce::String()) + juce::String (value.value, 1) + " " + unit;
        };

        juce::StringArray tones;

        for (size_t i = 0; i < figures.tones.size(); ++i)
            tones.add (formatHertz (figures.tones[i].frequency, 2)
                       + (figures.offsetPpm && i == figures.offsetTone ? " (" + formatPpm (*figures.offsetPpm) + ")" : juce::String())
                       + " at " + formatDbfs (toDecibels (figures.tones[i].amplitude)));

        auto text = tones.joinIntoString (" + ");

        text << ", noise floor " << decibels (figures.noiseFloor, "below", "dBFS") << ", SNR " << decibels (figures.snr, "above", "dB");

        if (figures.thdPlusNoise)
            text << ", THD+N " << decibels (*figures.thdPlusNoise, "below", "dB");

        if (figures.thd)
            text << ", THD " << decibels (*figures.thd, "below", "dB");

        return text;
    }

    juce::String describePeriodic (int channel, const PeriodicEvents& periodic)
    {
        return "Channel " + juce::String (channel) + ", periodic: every " + juce::String (periodic.interval) + " samples, "
             + juce::String (periodic.count) + " times";
    }

    namespace
    {
        // A channel without a tone reads, for example, "Channel 2: no tone (silence), as allowed,
        // 1 event". "As allowed" appears when the channel did not have to hold a tone, and the
        // event count is left out when it is 0.
        juce::String channelSummary (const ChannelModelResult& channel, bool mustHoldTone, std::optional<double> nominalFrequency)
        {
            const auto prefix = "Channel " + juce::String (channel.channel) + ": ";
            const auto events = juce::String (channel.events.size()) + (channel.events.size() == 1 ? " event" : " events");

            if (channel.noTone || ! channel.tone.hasTone())
                return prefix + "no tone" + (channel.noTone ? " (" + describeNoTone (*channel.noTone) + ")" : juce::String())
                     + (mustHoldTone ? juce::String() : ", as allowed") + (channel.events.empty() ? juce::String() : ", " + events);

            // Can be dereferenced unchecked because the return above tests the same condition on
            // which toneFigures() gives nothing. The two conditions have to be changed together.
            auto text = prefix + describeToneFigures (*toneFigures (channel, nominalFrequency)) + ", " + events;

            if (channel.clippedSamples > 0)
                text << ", " << juce::String (channel.clippedSamples) << " clipped samples";

            return text;
        }

        // Starts with a colon because resultText() puts the file's name in front. One line sums up
        // the channels; the events follow channel by channel, not merged by time, and the periodic
        // ones come last.
        juce::String modelText (const FileOutcome& outcome)
        {
            juce::StringArray channels;

            for (const auto& channel : outcome.channels)
                channels.add (channelSummary (channel, outcome.mustHoldTone (channel.channel), outcome.nominalFrequency));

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

            // At 44.1 kHz and a sensitivity of 0.99, 1 kHz gives a cosine of about 0.997 and no
            // note, while 3 kHz gives about 0.977 and gets one.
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

            // Up to 1 % off passes without a note: 1005 Hz rounded to 1000 is 5 off, with 10.05
            // allowed, but 1040 rounded to 1000 is 40 off and reported as 3.8 %. A measured
            // frequency of 0 ends here too, before it could be divided by.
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

    // Empty when there is no result; the reason then comes from problemsAndNotes(). Otherwise the
    // text already ends with a line break.
    juce::String resultText (const FileOutcome& outcome, const juce::String& name)
    {
        if (! outcome.hasResult())
            return {};

        return name + (outcome.detector == DetectorKind::model ? modelText (outcome) : stepRuleText (outcome));
    }

    juce::StringArray problemsAndNotes (const FileOutcome& outcome, const juce::String& name, bool quiet)
    {
        // Returned before quiet is looked at, so quiet silences the notes but not a failure.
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
