#pragma once

#include "Runs/FileRun.h"

#include <vector>

namespace korvex::cli
{
    /** One analysed file as a JUnit test case: passed, failed (glitches found, listed in
        the details) or an error (the file could not be analysed). */
    struct JUnitCase
    {
        enum class Outcome
        {
            passed,
            failed,
            error
        };

        juce::File file;
        double seconds = 0.0;
        Outcome outcome = Outcome::passed;
        juce::String message;   // the failure's or error's one-line summary
        juce::String details;   // the failure's events, one a line
    };

    /** The report as CI servers read it: one suite for the run, one case per file, in order.
        detector names the suite's class ("step" or "model"). */
    std::unique_ptr<juce::XmlElement> makeJUnitReport (const std::vector<JUnitCase>& cases, const juce::String& detector);

    /** A file's case: failed with its errors or events listed, or an error when it has no result. */
    JUnitCase toJUnitCase (const FileOutcome& outcome);

    /** Writes the report beside the target and moves it over only when complete; on a
        failure prints why and returns false. */
    bool writeJUnitReport (const juce::File& target, const std::vector<FileOutcome>& outcomes, DetectorKind detector);
}
