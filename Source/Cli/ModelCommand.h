#pragma once

#include "JUnitReport.h"
#include "Runs/FileRun.h"

namespace korvex::cli
{
    /** A model run's file: its summary line and one indented line per event. */
    juce::String modelResultText (const FileOutcome& outcome);

    /** A model run's file as a JUnit case: the events are the failure's details. */
    JUnitCase modelJUnitCase (const FileOutcome& outcome);

    /** A model run's file in the JSON document: its channels' tones and events. */
    juce::var modelResultJson (const FileOutcome& outcome);

    /** An event's time from the start, as the lengths are written. */
    juce::String eventTime (const Event& event, double sampleRate);

    /** "Channel 1, 0:00:01.500, sample 66150, drop, 1.00 samples" */
    juce::String formatEvent (const Event& event, double sampleRate);

    /** position, length, type, time and size. */
    juce::var eventToJson (const Event& event, double sampleRate);
}
