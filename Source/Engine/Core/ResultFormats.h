#pragma once

#include "Events.h"

#include <juce_audio_basics/juce_audio_basics.h>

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

    /** Milliseconds of a sample count, truncated toward zero. */
    juce::uint64 samplesToMilliseconds (juce::uint64 samples, double sampleRate);

    /** A length as H:MM:SS.mmm, the hours without a leading zero. */
    juce::String formatLength (juce::uint64 milliseconds);

    /** A sample rate in kHz with up to six significant digits, as the window labels it:
        44100 gives "44.1kHz". */
    juce::String formatSampleRate (double sampleRate);

    /** The same with the unit set apart, as the command line writes every unit: "44.1 kHz". */
    juce::String formatKilohertz (double sampleRate);

    /** A frequency with the given decimals and its unit: "997.00 Hz". */
    juce::String formatHertz (double frequency, int decimals);

    /** A level with one decimal and its unit: "-20.0 dBFS". */
    juce::String formatDbfs (double levelDb);

    /** Text for a terminal, a page or a line-based file: each control character is written
        as an escape (\n, \r, \t, \x1b ...), so a file name can neither start a line of its
        own nor steer a terminal; so is each bidirectional control (\u202e ...), which would
        show a name reversed, and each code point no text may hold (a lone surrogate,
        \ufffe, \uffff), which XML cannot carry. Everything else passes unchanged. */
    juce::String escapeControlCharacters (const juce::String& text);

    /** A level in dBFS; one at or below floorDb (silence, without a floor) reads as floorDb. */
    inline double toDecibels (double level, double floorDb = -std::numeric_limits<double>::infinity())
    {
        return juce::Decibels::gainToDecibels (level, floorDb);
    }

    /** A frequency offset: "+2.1 ppm", "-0.4 ppm". */
    juce::String formatPpm (double ppm);

    /** An event type's name as the outputs show it: "drop", "lostSamples", ... */
    const char* eventTypeName (EventType type);

    /** Why a channel holds no tone, as the outputs show it: "silence", "notATone", "nonFinite". */
    const char* noToneReasonName (NoToneReason reason);

    /** An event's size with its unit: samples, dB, ms, dBFS or full scale. */
    juce::String formatEventSize (const Event& event);
}
