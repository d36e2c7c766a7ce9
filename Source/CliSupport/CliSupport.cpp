#include "CliSupport.h"

#include "Engine/Core/ResultFormats.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace korvex::cli
{
    void failUsage (const juce::String& message)
    {
        throw UsageError { message };
    }

    std::vector<juce::String> takeArguments (int argc, char* argv[])
    {
        std::vector<juce::String> arguments;

        for (int i = 1; i < argc; ++i)
        {
            const auto length = std::strlen (argv[i]);

            if (length == 0)
                failUsage ("argument " + juce::String (i) + " is empty");

            if (! juce::CharPointer_UTF8::isValidString (argv[i], (int) length))
                failUsage ("argument " + juce::String (i) + " is not valid UTF-8");

            arguments.push_back (juce::String::fromUTF8 (argv[i], (int) length));
        }

        return arguments;
    }

    //==============================================================================
    CommandLine::CommandLine (const std::vector<juce::String>& arguments, std::initializer_list<Option> options)
    {
        bool optionsEnded = false;

        for (size_t i = 0; i < arguments.size(); ++i)
        {
            const auto& argument = arguments[i];

            if (optionsEnded || ! argument.startsWith ("-") || argument == "-")
            {
                operandList.push_back (argument);
                continue;
            }

            if (argument == "--")
            {
                optionsEnded = true;
                continue;
            }

            if (argument == "--help" || argument == "-h")
            {
                helpRequested = true;
                continue;
            }

            const auto name = argument.upToFirstOccurrenceOf ("=", false, false);
            const auto* option = std::find_if (options.begin(), options.end(), [&] (const Option& o) { return name == o.name; });

            if (option == options.end())
                failUsage ("unknown option '" + escapeControlCharacters (name) + "'");

            if (given.count (name) != 0)
                failUsage ("option " + name + " is given twice");

            juce::String value;

            if (! option->takesValue)
            {
                if (argument != name)
                    failUsage ("option " + name + " takes no value");
            }
            else if (argument != name)
            {
                value = argument.fromFirstOccurrenceOf ("=", false, false);
            }
            else if (i + 1 < arguments.size())
            {
                value = arguments[++i];
            }
            else
            {
                failUsage ("option " + name + " needs a value");
            }

            if (option->takesValue && value.isEmpty())
                failUsage ("option " + name + " needs a value, not an empty one");

            given[name] = value;
        }
    }

    std::optional<juce::String> CommandLine::value (const juce::String& name) const
    {
        const auto found = given.find (name);
        return found != given.end() ? std::optional<juce::String> (found->second) : std::nullopt;
    }

    bool CommandLine::has (const juce::String& name) const
    {
        return given.count (name) != 0;
    }

    //==============================================================================
    std::optional<juce::int64> parseWholeNumber (const juce::String& text)
    {
        if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
            return std::nullopt;

        return text.getLargeIntValue();
    }

    std::optional<double> parseNumber (const juce::String& text)
    {
        if (text.containsChar ('/'))
        {
            const auto numerator = parseNumber (text.upToFirstOccurrenceOf ("/", false, false));
            const auto denominator = parseNumber (text.fromFirstOccurrenceOf ("/", false, false));

            if (! numerator || ! denominator || *denominator == 0.0)
                return std::nullopt;

            return *numerator / *denominator;
        }

        const auto utf8 = text.toStdString();
        char* end = nullptr;
        const auto value = std::strtod (utf8.c_str(), &end);

        if (utf8.empty() || std::isspace ((unsigned char) utf8.front()) || end != utf8.c_str() + utf8.size()
            || ! std::isfinite (value))
            return std::nullopt;

        return value;
    }

    juce::File fileFromArgument (const juce::String& path)
    {
        // getChildFile would tidy "a/../b" and trailing separators; keep the path as typed.
        if (path.startsWithChar ('/'))
            return juce::File (path);

        return juce::File (juce::File::getCurrentWorkingDirectory().getFullPathName() + "/" + path);
    }

    //==============================================================================
    namespace
    {
        int standardOutputError = 0;
    }

    void writeStandardOutput (const void* data, size_t size)
    {
        if (standardOutputError == 0 && size > 0 && std::fwrite (data, 1, size, stdout) != size)
            standardOutputError = errno != 0 ? errno : EIO;
    }

    void writeStandardOutput (const juce::String& text)
    {
        writeStandardOutput (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    void flushStandardOutput()
    {
        if (standardOutputError == 0 && std::fflush (stdout) != 0)
            standardOutputError = errno != 0 ? errno : EIO;
    }

    bool finishStandardOutput()
    {
        flushStandardOutput();

        if (standardOutputError == 0)
            return true;

        printError ("could not write to standard output: " + juce::String (std::strerror (standardOutputError)));
        return false;
    }

    void printError (const juce::String& message)
    {
        const auto line = "korvex-cli: " + message + "\n";
        std::fwrite (line.toRawUTF8(), 1, line.getNumBytesAsUTF8(), stderr);
        std::fflush (stderr);
    }

    bool isStandardErrorTerminal()
    {
        return isatty (STDERR_FILENO) == 1;
    }

    ProgressLine::ProgressLine (juce::String labelText)
        : label (escapeControlCharacters (labelText)), enabled (isStandardErrorTerminal())
    {
    }

    ProgressLine::~ProgressLine()
    {
        if (enabled && shownPercent >= 0)
        {
            std::fputs ("\r\033[K", stderr);
            std::fflush (stderr);
        }
    }

    void ProgressLine::show (int percent)
    {
        if (! enabled || percent == shownPercent)
            return;

        shownPercent = percent;
        const auto text = "\r" + label + ": " + juce::String (percent) + "%";
        std::fputs (text.toRawUTF8(), stderr);
        std::fflush (stderr);
    }
}
