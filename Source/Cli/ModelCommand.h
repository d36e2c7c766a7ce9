#pragma once

#include "ReportWriter.h"

namespace korvex::cli
{
    /** What a run of either detector writes besides its exit status. */
    struct RunOutputs
    {
        bool json = false;
        bool quiet = false;                // only errors and the total
        bool showProgress = false;         // the run's progress line on standard error
        std::optional<juce::File> junit;   // a JUnit report, one test case per file
        std::optional<ReportOptions> report; // an HTML report with a picture of each event
    };

    /** korvex-cli analyze --detector model: every channel of each file through the model
        detector, channels and files spread over the jobs. Prints one summary line per
        file and one line per event and the total, or one JSON document, and can write a JUnit
        report and an HTML report. Returns 0 when
        every file was read and none holds an event, 1 when events were found, 2 when a
        file could not be analysed or a report could not be written. */
    int runModelAnalysis (const juce::Array<juce::File>& files, const RunOutputs& outputs, int jobs);

    /** An event's time from the start, as the lengths are written. */
    juce::String eventTime (const Event& event, double sampleRate);

    /** "Channel 1, 0:00:01.500, sample 66150, drop, 1.00 samples" */
    juce::String formatEvent (const Event& event, double sampleRate);

    /** position, length, type, time and size. */
    juce::var eventToJson (const Event& event, double sampleRate);
}
