#pragma once

#include "Detector.h"

namespace korvex
{
    /** Milliseconds split into hours, minutes, seconds and milliseconds. */
    struct ClockTime
    {
        juce::uint64 hours, minutes, seconds, milliseconds;

        static ClockTime fromMilliseconds (juce::uint64 ms) noexcept
        {
            return { ms / 3600000, (ms % 3600000) / 60000, (ms % 60000) / 1000, ms % 1000 };
        }
    };

    /** A length as H:MM:SS.mmm, the hours without a leading zero. */
    juce::String formatLength (juce::uint64 milliseconds);

    /** A sample rate in kHz with up to six significant digits: 44100 gives "44.1kHz". */
    juce::String formatSampleRate (double sampleRate);

    /** Text for a terminal or a line-based file: each control character is written as an
        escape (\n, \r, \t, \x1b ...), so a file name can neither start a line of its own
        nor steer a terminal. Everything else passes unchanged. */
    juce::String escapeControlCharacters (const juce::String& text);

    /** An event type's name as the outputs show it: "drop", "lostSamples", ... */
    const char* eventTypeName (EventType type);

    /** Why a channel holds no tone, as the outputs show it: "silence", "notATone", "nonFinite". */
    const char* noToneReasonName (NoToneReason reason);

    /** An event's size with its unit: samples, dB, ms, dBFS or full scale. */
    juce::String formatEventSize (const Event& event);
}
