#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace korvex::cli
{
    extern const char* const analyzeUsage;

    /** korvex-cli analyze, given the arguments after the command's name.
        Returns 0 when every file was read and none holds glitches, 1 when glitches were
        found, 2 when a file could not be read or its log could not be written. */
    int runAnalyzeCommand (const std::vector<juce::String>& arguments);
}
