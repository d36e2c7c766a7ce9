/*
 * Helpers for reading typed values and for showing progress on a terminal. The parsers return an
 * empty optional for bad text and leave the message to the caller, whereas a missing option value
 * goes straight to failUsage.
 */
#include "CliSupport.h"

#include <cmath>
#include <iostream>
#include <unistd.h>

namespace korvex::cli
{
    void failUsage (const juce::String& message)
    {
        juce::ConsoleApplication::fail ("korvex-cli: " + message + "\nTry 'korvex-cli --help'.", exitFailure);
        jassertfalse;
        std::abort();
    }

    std::optional<juce::int64> parseWholeNumber (const juce::String& text)
    {
        const auto trimmed = text.trim();

        // Eighteen digits always fit in a signed 64-bit integer, so the conversion cannot
        // overflow. A sign is not a digit, so -5 is refused.
        if (trimmed.isEmpty() || trimmed.length() > 18 || ! trimmed.containsOnly ("0123456789"))
            return std::nullopt;

        return trimmed.getLargeIntValue();
    }

    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto trimmed = text.trim();

        if (trimmed.containsChar ('/'))
        {
            // Splits at the first slash and parses both sides again, so 1/2/4 reads as 1/(2/4),
            // which is 2. An empty side, as in 5/, gives no value.
            const auto numerator = parseNumber (trimmed.upToFirstOccurrenceOf ("/", false, false));
            const auto denominator = parseNumber (trimmed.fromFirstOccurrenceOf ("/", false, false));

            if (! numerator || ! denominator || *denominator == 0.0)
                return std::nullopt;

            return *numerator / *denominator;
        }

        const auto utf8 = trimmed.toStdString();
        char* end = nullptr;
        const auto value = std::strtod (utf8.c_str(), &end);

        // strtod stops at the first character it cannot use, so end must reach the end of the
        // text: 0.9x is refused.
        if (utf8.empty() || end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
            return std::nullopt;

        return value;
    }

    std::optional<juce::String> takeOption (juce::ArgumentList& args, const juce::String& name)
    {
        for (int i = 0; i < args.size(); ++i)
        {
            const auto& text = args.arguments.getReference (i).text;

            if (text.startsWith (name + "="))
            {
                const auto value = text.fromFirstOccurrenceOf ("=", false, false);
                // The value is copied before this removal, because text refers into the array
                // being changed.
                args.arguments.remove (i);
                return value;
            }

            if (text == name)
            {
                if (i + 1 >= args.size())
                    failUsage ("option " + name + " needs a value");

                const auto value = args.arguments.getReference (i + 1).text;
                args.arguments.removeRange (i, 2);
                return value;
            }
        }

        return std::nullopt;
    }

    bool isStandardErrorTerminal()
    {
        return isatty (STDERR_FILENO) == 1;
    }

    ProgressLine::ProgressLine (juce::String labelText)
        : label (std::move (labelText)), enabled (isStandardErrorTerminal())
    {
    }

    ProgressLine::~ProgressLine()
    {
        // Erases the line, provided a percentage was shown, so that later output starts on a clear
        // one.
        if (enabled && shownPercent >= 0)
            std::cerr << "\r\033[K" << std::flush;
    }

    void ProgressLine::show (int percent)
    {
        if (! enabled || percent == shownPercent)
            return;

        shownPercent = percent;
        std::cerr << "\r" << label << ": " << percent << "%" << std::flush;
    }
}
