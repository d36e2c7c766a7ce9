#pragma once

#include "Runs/FileRun.h"

namespace korvex::cli
{
    /** position, length, type, time and size. */
    juce::var eventToJson (const Event& event, double sampleRate);

    /** The document analyze --json prints: each file's values and its errors or its
        channels' events, and the total. */
    juce::var resultsToJson (const std::vector<FileOutcome>& outcomes, DetectorKind detector);
}
