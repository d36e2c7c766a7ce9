#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

namespace korvex::cli
{
    constexpr int exitSuccess = 0;
    constexpr int exitGlitchesFound = 1;
    constexpr int exitFailure = 2;

    /** A mistake in the command line; main reports it and exits with status 2. */
    struct UsageError
    {
        juce::String message;
    };

    /** Ends the command with a usage error (exit status 2). */
    [[noreturn]] void failUsage (const juce::String& message);

    /** The program's arguments after its name, each taken byte for byte as UTF-8: no
        trimming, no unquoting. An empty argument or one that is not UTF-8 is a usage error. */
    std::vector<juce::String> takeArguments (int argc, char* argv[]);

    /** One command's options and operands. Options start with "--" (or are "-h"); a
        value follows as "--name VALUE" or "--name=VALUE"; an option may have a short form,
        "-j 4" or "-j4"; "--" ends the options, so an operand may look like one. An unknown
        option (with the nearest known one suggested) or one given twice is a usage error. */
    class CommandLine
    {
    public:
        struct Option
        {
            const char* name;
            bool takesValue;
            const char* shortName = nullptr;   // "-j", or none
        };

        CommandLine (const std::vector<juce::String>& arguments, std::initializer_list<Option> options);

        std::optional<juce::String> value (const juce::String& name) const;
        bool has (const juce::String& name) const;
        bool wantsHelp() const noexcept { return helpRequested; }
        const std::vector<juce::String>& operands() const noexcept { return operandList; }

    private:
        std::map<juce::String, juce::String> given;
        std::vector<juce::String> operandList;
        bool helpRequested = false;
    };

    /** A whole number of digits only, or nothing. */
    std::optional<juce::int64> parseWholeNumber (const juce::String& text);

    /** A finite decimal number such as -1.5, or a fraction such as 100/101. */
    std::optional<double> parseNumber (const juce::String& text);

    /** A path as given, relative to the working folder. */
    juce::File fileFromArgument (const juce::String& path);

    /** Writes to standard output; a failure is remembered and reported when the program ends. */
    void writeStandardOutput (const void* data, size_t size);
    void writeStandardOutput (const juce::String& text);

    /** Hands what was written so far to the terminal or pipe, so a reader sees it now. */
    void flushStandardOutput();

    /** Flushes standard output; on any failure so far prints why and returns false. */
    bool finishStandardOutput();

    /** "korvex-cli: " and the message on standard error. */
    void printError (const juce::String& message);

    bool isStandardErrorTerminal();

    /** The width of the terminal on standard error, or 80. */
    int terminalColumns();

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
