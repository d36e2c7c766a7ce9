#pragma once

#include <juce_core/juce_core.h>

namespace korvex::cli
{
    /** A value as indented JSON. Doubles are written in their shortest form that reads
        back to the same double, so a script compares exactly what the program compared;
        NaN and infinities, which JSON cannot hold, are written as null. Strings are
        escaped as JSON requires and otherwise left as UTF-8. */
    juce::String toJsonText (const juce::var& value);

    /** The same on one line, for JSON Lines. */
    juce::String toJsonLine (const juce::var& value);
}
