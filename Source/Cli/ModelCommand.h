#pragma once

#include "ReportWriter.h"

namespace korvex::cli
{
    /** korvex-cli analyze --detector model: every channel of each file through the model
        detector, channels and files spread over the jobs. Prints one summary line per
        file and one line per event and the total, or one JSON document. Returns 0 when
        every file was read and none holds an event, 1 when events were found, 2 when a
        file could not be analysed or the report could not be written. */
    int runModelAnalysis (const juce::Array<juce::File>& files, bool json, int jobs, const std::optional<ReportOptions>& reportOptions);
}
