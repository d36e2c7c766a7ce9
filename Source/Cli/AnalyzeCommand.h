#pragma once

#include <juce_core/juce_core.h>

namespace korvex::cli
{
    extern const char* const analyzeUsage;

    /** korvex-cli analyze [--frequency auto|HZ] [--sensitivity S] [--log FILE] [--json] FILE...
        Returns 0 when every file was read and none holds glitches, 1 when glitches were
        found, 2 when a file could not be read or its log could not be written. */
    int runAnalyzeCommand (const juce::ArgumentList& arguments);
}
