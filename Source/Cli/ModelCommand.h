#pragma once

#include "Engine/Detector.h"

#include <juce_core/juce_core.h>

namespace korvex::cli
{
    /** korvex-cli analyze --detector model: every channel of each file through the model
        detector, channels and files spread over the jobs. Prints one summary line per
        file and one line per event and the total, or one JSON document. Returns 0 when
        every file was read and none holds an event, 1 when events were found, 2 when a
        file could not be analysed. */
    const char* eventTypeName (EventType type);

    /** An event's size in its unit: samples, dB, ms, dBFS or full scale. */
    juce::String formatEventSize (const Event& event);

    /** Its time from the start, as the lengths are written. */
    juce::String eventTime (const Event& event, double sampleRate);

    /** "Channel 1, 0:00:01.500, sample 66150, drop, 1.00 samples" */
    juce::String formatEvent (const Event& event, double sampleRate);

    /** position, length, type, time and size. */
    juce::var eventToJson (const Event& event, double sampleRate);

    int runModelAnalysis (const juce::Array<juce::File>& files, bool json, int jobs);
}
