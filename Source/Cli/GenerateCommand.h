#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace korvex::cli
{
    extern const char* const generateUsage;

    /** korvex-cli generate, given the arguments after the command's name. Returns 0 when
        the file is complete, 2 otherwise. */
    int runGenerateCommand (const std::vector<juce::String>& arguments);
}
