#pragma once

#include "AnalysisTypes.h"

namespace korvex
{
    /** A length as H:MM:SS.mmm, the hours without a leading zero. */
    juce::String formatLength (juce::uint64 milliseconds);

    /** A sample rate in kHz with up to six significant digits: 44100 gives "44.1kHz". */
    juce::String formatSampleRate (double sampleRate);
}
