#pragma once

#include <juce_core/juce_core.h>

namespace korvex::cli
{
    constexpr int exitSuccess = 0;
    constexpr int exitGlitchesFound = 1;
    constexpr int exitFailure = 2;

    /** Ends the command with a usage error (exit status 2). */
    [[noreturn]] void failUsage (const juce::String& message);

    /** A whole number of digits only, or nothing. */
    std::optional<juce::int64> parseWholeNumber (const juce::String& text);

    /** A finite decimal number such as -1.5, or a fraction such as 100/101. */
    std::optional<double> parseNumber (const juce::String& text);

    /** Removes "--name VALUE" or "--name=VALUE" from the list; nothing when absent. */
    std::optional<juce::String> takeOption (juce::ArgumentList& args, const juce::String& name);

    bool isStandardErrorTerminal();

    /** Progress on standard error, only for a person watching a terminal. */
    class ProgressLine
    {
    public:
        explicit ProgressLine (juce::String label);
        ~ProgressLine();

        void show (int percent);

    private:
        juce::String label;
        int shownPercent = -1;
        bool enabled;
    };
}
