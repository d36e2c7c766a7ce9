#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace korvex::cli
{
    extern const char* const monitorUsage;
    extern const char* const loopbackUsage;

    /** korvex-cli monitor: watches a tone as it arrives (a WAV or raw stream on standard
        input, or a sound device) and prints each event as it is found and a summary at the end. Returns 1
        when any event was found, 0 when none, 2 for a usage error or a bad stream. */
    int runMonitorCommand (const std::vector<juce::String>& arguments);

    /** korvex-cli loopback: plays a tone on one sound device and monitors another as
        runMonitorCommand does. */
    int runLoopbackCommand (const std::vector<juce::String>& arguments);
}
