/*
 * Turns measured values and detector findings into the short texts that results are shown with.
 * The functions keep no state and depend only on their arguments, so they can be called in any
 * order. Units, signs and decimals are fixed here, with the event's type deciding how its size is
 * to be read.
 */
#include "ResultFormats.h"

namespace korvex
{
    juce::uint64 samplesToMilliseconds (juce::uint64 samples, double sampleRate)
    {
        // Part milliseconds are cut off, not rounded: at 44100 Hz, 66150 samples give 1500 and a
        // single sample gives 0. The rate must be positive.
        return (juce::uint64) ((double) (samples * 1000) / sampleRate);
    }

    juce::String formatLength (juce::uint64 milliseconds)
    {
        const auto t = ClockTime::fromMilliseconds (milliseconds);

        // Hours are not padded, the other fields are: 1, 2, 3 and 4 give "1:02:03.004".
        return juce::String (t.hours) + ":"
             + juce::String (t.minutes).paddedLeft ('0', 2) + ":"
             + juce::String (t.seconds).paddedLeft ('0', 2) + "."
             + juce::String (t.milliseconds).paddedLeft ('0', 3);
    }

    juce::String formatSampleRate (double sampleRate)
    {
        // No space before the unit, unlike formatKilohertz: 44100 gives "44.1kHz" here and "44.1
        // kHz" there.
        return juce::String (sampleRate / 1000.0) + "kHz";
    }

    juce::String formatKilohertz (double sampleRate)
    {
        return juce::String (sampleRate / 1000.0) + " kHz";
    }

    juce::String formatHertz (double frequency, int decimals)
    {
        // Without decimals the value is rounded to an integer first, so no point appears: 997.6
        // gives "998 Hz", and with one decimal "997.6 Hz".
        return (decimals > 0 ? juce::String (frequency, decimals) : juce::String (juce::roundToInt (frequency))) + " Hz";
    }

    juce::String formatDbfs (double levelDb)
    {
        return juce::String (levelDb, 1) + " dBFS";
    }

    // Makes characters visible that could break a line, steer a terminal or reorder the text
    // around them. Other characters pass unchanged, a backslash among them, so the result is for
    // showing and not for turning back.
    juce::String escapeControlCharacters (const juce::String& text)
    {
        const auto needsEscape = [] (juce::juce_wchar c) {
            return c < 0x20 || (c >= 0x7f && c < 0xa0)
                || c == 0x061c || c == 0x200e || c == 0x200f                      // bidirectional marks,
                || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)   // embeddings, overrides and isolates
                || (c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff;    // what no text may hold
        };

        juce::String escaped;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            if (! needsEscape (c))
                escaped += juce::String::charToString (c);
            else if (c == '\n')
                escaped += "\\n";
            else if (c == '\r')
                escaped += "\\r";
            else if (c == '\t')
                escaped += "\\t";
            else if (c < 0x100)
                escaped += "\\x" + juce::String::toHexString ((int) c).paddedLeft ('0', 2);
            else
                escaped += "\\u" + juce::String::toHexString ((int) c).paddedLeft ('0', 4);
        }

        return escaped;
    }

    const char* eventTypeName (EventType type)
    {
        // There is no default case, so a compiler that checks enum switches can point out a type
        // added without a name.
        switch (type)
        {
            case EventType::step: return "step";
            case EventType::drop: return "drop";
            case EventType::repeat: return "repeat";
            case EventType::lostSamples: return "lostSamples";
            case EventType::dropout: return "dropout";
            case EventType::gainStep: return "gainStep";
            case EventType::click: return "click";
            case EventType::burst: return "burst";
            case EventType::toneLost: return "toneLost";
            case EventType::toneBack: return "toneBack";
            case EventType::overrun: return "overrun";
            case EventType::nonFinite: return "nonFinite";
        }

        return "unknown";
    }

    juce::String formatPpm (double ppm)
    {
        // Adding 0 turns a rounded -0 into +0.
        const auto rounded = std::round (ppm * 10.0) / 10.0 + 0.0;
        // The sign is chosen after rounding, so that it fits the digits shown: -0.04 rounds to
        // zero and gives "+0.0 ppm". A minus zero would pass the test as well and get a plus
        // before its own minus.
        return (rounded >= 0.0 ? "+" : "") + juce::String (rounded, 1) + " ppm";
    }

    const char* noToneReasonName (NoToneReason reason)
    {
        switch (reason)
        {
            case NoToneReason::silence: return "silence";
            case NoToneReason::notATone: return "notATone";
            case NoToneReason::nonFinite: return "nonFinite";
        }

        return "unknown";
    }

    juce::String formatEventSize (const Event& event)
    {
        // The unit of an event's size depends on its type. Only a gain step gets a plus sign,
        // since its direction matters and a negative number brings its own minus.
        switch (event.type)
        {
            case EventType::drop:
            case EventType::repeat:
            case EventType::lostSamples:
            case EventType::overrun: return juce::String (event.size, 2) + " samples";
            case EventType::gainStep: return (event.size > 0.0 ? "+" : "") + juce::String (event.size, 2) + " dB";
            case EventType::dropout: return juce::String (event.size, 1) + " ms";
            case EventType::toneLost:
            case EventType::toneBack: return formatDbfs (event.size);
            case EventType::nonFinite: return juce::String ((juce::int64) event.size) + " samples";
            case EventType::step:
            case EventType::click:
            case EventType::burst: break;
        }

        // Steps, clicks and bursts end up here, with their size as a share of full scale: -0.25
        // gives "-0.2500 FS".
        return juce::String (event.size, 4) + " FS";
    }
}
