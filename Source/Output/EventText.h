#pragma once

#include "Runs/FileRun.h"

namespace korvex::cli
{
    /** An event's time from the start, as the lengths are written. */
    juce::String eventTime (const Event& event, double sampleRate);

    /** "Channel 1, 0:00:01.500, sample 66150, drop, 1.00 samples" */
    juce::String formatEvent (const Event& event, double sampleRate);

    /** Why a channel holds no tone, in words: "silence", "not a tone", ... */
    juce::String describeNoTone (NoToneReason reason);

    /** "Channel 1, periodic: every 6000 samples, 18 times" */
    juce::String describePeriodic (int channel, const PeriodicEvents& periodic);

    /** A file's lines as analyze prints them on standard output, headed by its name as
        shown: for the step rule one summary line, for the model a summary line and one
        indented line per event; nothing for a file without a result. */
    juce::String resultText (const FileOutcome& outcome, const juce::String& name);

    /** What analyze prints about a file on standard error, once: why it has no result, or
        a note on what its result means (not when quiet). */
    juce::StringArray problemsAndNotes (const FileOutcome& outcome, const juce::String& name, bool quiet);
}
