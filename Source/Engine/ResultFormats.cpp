#include "ResultFormats.h"

namespace korvex
{
    juce::String formatLength (juce::uint64 milliseconds)
    {
        const auto hours = milliseconds / 3600000;
        const auto minutes = (milliseconds % 3600000) / 60000;
        const auto seconds = (milliseconds % 60000) / 1000;
        const auto millis = milliseconds % 1000;

        return juce::String (hours) + ":"
             + juce::String (minutes).paddedLeft ('0', 2) + ":"
             + juce::String (seconds).paddedLeft ('0', 2) + "."
             + juce::String (millis).paddedLeft ('0', 3);
    }

    juce::String formatSampleRate (double sampleRate)
    {
        return juce::String (sampleRate / 1000.0) + "kHz";
    }
}
