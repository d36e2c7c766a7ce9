#pragma once

#include <juce_core/juce_core.h>

namespace korvex::cli
{
    extern const char* const generateUsage;

    /** korvex-cli generate OUT.wav [--rate R] [--frequency HZ] [--minutes M | --seconds S]
        [--gain-db DB] [--bits B]. Returns 0 when the file is complete, 2 otherwise. */
    int runGenerateCommand (const juce::ArgumentList& arguments);
}
