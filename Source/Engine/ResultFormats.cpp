#include "ResultFormats.h"

namespace korvex
{
    juce::String formatLength (juce::uint64 milliseconds)
    {
        const auto t = ClockTime::fromMilliseconds (milliseconds);

        return juce::String (t.hours) + ":"
             + juce::String (t.minutes).paddedLeft ('0', 2) + ":"
             + juce::String (t.seconds).paddedLeft ('0', 2) + "."
             + juce::String (t.milliseconds).paddedLeft ('0', 3);
    }

    juce::String formatSampleRate (double sampleRate)
    {
        return juce::String (sampleRate / 1000.0) + "kHz";
    }

    juce::String escapeControlCharacters (const juce::String& text)
    {
        const auto isControl = [] (juce::juce_wchar c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); };

        juce::String escaped;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            if (! isControl (c))
                escaped += juce::String::charToString (c);
            else if (c == '\n')
                escaped += "\\n";
            else if (c == '\r')
                escaped += "\\r";
            else if (c == '\t')
                escaped += "\\t";
            else
                escaped += "\\x" + juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        }

        return escaped;
    }
}
