/*
 * Turns the outcomes of a run into a JUnit XML file. writeJUnitReport() maps each FileOutcome
 * through toJUnitCase() to a JUnitCase, makeJUnitReport() builds the XML tree from these cases
 * alone, and the tree is streamed into a ReplacementFile whose commit() decides success. Each
 * outcome's own detector picks the nouns and the details of its case, while the detector passed in
 * names the suite and the classes. No state is kept between calls.
 */
#include "JUnitReport.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/OutputFiles.h"
#include "Engine/Core/ResultFormats.h"
#include "EventText.h"

namespace korvex::cli
{
    namespace
    {
        // Negative times are clamped, so -0.2 gives "0.000" and 1.23456 gives "1.235".
        juce::String formatSeconds (double seconds)
        {
            return juce::String (juce::jmax (0.0, seconds), 3);
        }

        void addFailureDetails (JUnitCase& testCase, const FileOutcome& outcome)
        {
            if (outcome.detector == DetectorKind::model)
            {
                // Channels without a tone are listed only where the outcome demands one, before
                // the events of all channels and then the periodic summaries.
                for (const auto& channel : outcome.channels)
                    if (channel.noTone && outcome.mustHoldTone (channel.channel))
                        testCase.details << "Channel " << juce::String (channel.channel) << ": no tone (" << describeNoTone (*channel.noTone) << ")\n";

                for (const auto& channel : outcome.channels)
                    for (const auto& event : channel.events)
                        testCase.details << formatEvent (event, outcome.sampleRate) << "\n";

                for (const auto& channel : outcome.channels)
                    if (channel.periodic)
                        testCase.details << describePeriodic (channel.channel, *channel.periodic) << "\n";

                return;
            }

            // Reached only for the step rule, whose findings are in stepRule and not in the
            // channels.
            const auto& r = outcome.stepRule;

            for (const auto& glitch : r.listedGlitches)
                testCase.details << formatLength (samplesToMilliseconds (glitch.position, r.sampleRate)) << ", sample "
                                 << juce::String (glitch.position) << ", difference " << juce::String (glitch.difference, 6) << "\n";

            // errorCount is the full total and the list may be shorter: 250 errors with 100 listed
            // give "and 150 more; the first 100 are listed". The test also keeps the unsigned
            // subtraction from wrapping.
            if (r.errorCount > (juce::uint64) r.listedGlitches.size())
                testCase.details << "and " << juce::String (r.errorCount - (juce::uint64) r.listedGlitches.size()) << " more; the first "
                                 << juce::String (r.listedGlitches.size()) << " are listed\n";
        }
    }

    JUnitCase toJUnitCase (const FileOutcome& outcome)
    {
        JUnitCase testCase;
        testCase.file = outcome.file;
        testCase.seconds = outcome.seconds;

        // A missing result is tested first, so a file that could not be analysed becomes an error
        // and is not counted as failed. A file that passes keeps the default outcome and empty
        // texts.
        if (! outcome.hasResult())
        {
            testCase.outcome = JUnitCase::Outcome::error;
            testCase.message = outcome.problem;
        }
        else if (! outcome.passes())
        {
            const auto count = outcome.findingCount();
            const auto missing = outcome.missingToneCount();
            const auto noun = outcome.detector == DetectorKind::model ? " event" : " error";
            juce::StringArray parts;

            if (missing > 0)
                parts.add (juce::String (missing) + (missing == 1 ? " channel" : " channels") + " without a tone");

            // The count is left out only when missing tones already explain the failure. Two
            // missing tones and no events give "2 channels without a tone"; one and three give "1
            // channel without a tone, 3 events"; none of either gives "0 events", so the message
            // is not empty.
            if (count > 0 || missing == 0)
                parts.add (juce::String (count) + noun + (count == 1 ? "" : "s"));

            testCase.outcome = JUnitCase::Outcome::failed;
            testCase.message = parts.joinIntoString (", ");
            addFailureDetails (testCase, outcome);
        }

        return testCase;
    }

    std::unique_ptr<juce::XmlElement> makeJUnitReport (const std::vector<JUnitCase>& cases, const juce::String& detector)
    {
        int failures = 0, errors = 0;
        double seconds = 0.0;

        for (const auto& testCase : cases)
        {
            failures += testCase.outcome == JUnitCase::Outcome::failed ? 1 : 0;
            errors += testCase.outcome == JUnitCase::Outcome::error ? 1 : 0;
            seconds += testCase.seconds;
        }

        // The root and its single suite carry the same totals, so both are filled from here.
        const auto setCounts = [&] (juce::XmlElement& element) {
            element.setAttribute ("tests", (int) cases.size());
            element.setAttribute ("failures", failures);
            element.setAttribute ("errors", errors);
            element.setAttribute ("time", formatSeconds (seconds));
        };

        auto root = std::make_unique<juce::XmlElement> ("testsuites");
        root->setAttribute ("name", "korvex-cli analyze");
        setCounts (*root);

        // The parent element owns each child it creates; the raw pointers stay valid as long as
        // root does.
        auto* suite = root->createNewChildElement ("testsuite");
        suite->setAttribute ("name", "korvex." + detector);
        setCounts (*suite);
        suite->setAttribute ("skipped", 0);
        // Local time, written without a zone.
        suite->setAttribute ("timestamp", juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S"));
        suite->setAttribute ("hostname", juce::SystemStats::getComputerName());

        // XML 1.0 cannot hold most control characters, not even as references.
        const auto text = [] (const juce::String& raw) { return escapeControlCharacters (raw); };

        for (const auto& testCase : cases)
        {
            auto* element = suite->createNewChildElement ("testcase");
            element->setAttribute ("name", text (testCase.file.getFullPathName()));
            element->setAttribute ("classname", "korvex." + detector);
            element->setAttribute ("time", formatSeconds (testCase.seconds));

            // A testcase element without a child is how JUnit marks a pass.
            if (testCase.outcome == JUnitCase::Outcome::passed)
                continue;

            const bool failed = testCase.outcome == JUnitCase::Outcome::failed;
            auto* outcome = element->createNewChildElement (failed ? "failure" : "error");
            outcome->setAttribute ("message", text (testCase.message));
            outcome->setAttribute ("type", failed ? "glitches" : "unreadable");

            if (testCase.details.isNotEmpty())
            {
                // The text is split before escaping and joined again after it, so that the line
                // breaks between events do not go through the escaping themselves.
                juce::StringArray lines;
                lines.addLines (testCase.details);

                for (auto& line : lines)
                    line = text (line);

                outcome->addTextElement (lines.joinIntoString ("\n"));
            }
        }

        return root;
    }

    bool writeJUnitReport (const juce::File& target, const std::vector<FileOutcome>& outcomes, DetectorKind detector)
    {
        std::vector<JUnitCase> cases;

        for (const auto& outcome : outcomes)
            cases.push_back (toJUnitCase (outcome));

        // With no outcomes this still gives a valid report: one suite with zero tests.
        const auto report = makeJUnitReport (cases, detector == DetectorKind::model ? "model" : "step");
        ReplacementFile replacement (target);
        report->writeTo (replacement, juce::XmlElement::TextFormat());

        // The target counts as written only once this succeeds, so the result of the whole
        // function hangs on it.
        if (replacement.commit())
            return true;

        printError ("could not write the JUnit report to " + escapeControlCharacters (target.getFullPathName()) + ": "
                    + replacement.getFailure());
        return false;
    }
}
