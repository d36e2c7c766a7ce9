/*
 * Gives the commands their shared handling of arguments, numbers, paths and terminal output.
 * Arguments are first checked and turned into strings, then sorted into options and operands,
 * whose values the parsers turn into numbers or files. A mistake in the command line is thrown as
 * a UsageError, while the number parsers return nothing and leave the message to their caller.
 * Standard output keeps one error for the whole process: the first failure stops later writes, and
 * finishStandardOutput must be called at the end to report it. Messages and progress go to
 * standard error, apart from the results.
 */
#include "CliSupport.h"

#include "Engine/Core/ResultFormats.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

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
    namespace
    {
        /** How many letters must be added, removed, changed or swapped with their
            neighbour to turn one word into the other. */
        int editDistance (const juce::String& a, const juce::String& b)
        {
            // Cell (i, j) holds the distance between the first i letters of a and the first j of
            // b. The extra row and column stand for the empty word, which takes i or j steps to
            // reach.
            const auto rows = (size_t) a.length() + 1, columns = (size_t) b.length() + 1;
            std::vector<int> d (rows * columns);
            const auto at = [&] (size_t i, size_t j) -> int& { return d[i * columns + j]; };

            for (size_t i = 0; i < rows; ++i)
                at (i, 0) = (int) i;

            for (size_t j = 0; j < columns; ++j)
                at (0, j) = (int) j;

            for (size_t i = 1; i < rows; ++i)
            {
                for (size_t j = 1; j < columns; ++j)
                {
                    const auto differ = a[(int) i - 1] == b[(int) j - 1] ? 0 : 1;
                    at (i, j) = std::min ({ at (i - 1, j) + 1, at (i, j - 1) + 1, at (i - 1, j - 1) + differ });

                    // Two neighbouring letters in the other's order count as one step from the
                    // cell before both: "--jbos" is 1 away from "--jobs", where two changes would
                    // make it 2.
                    if (i > 1 && j > 1 && a[(int) i - 1] == b[(int) j - 2] && a[(int) i - 2] == b[(int) j - 1])
                        at (i, j) = std::min (at (i, j), at (i - 2, j - 2) + 1);
                }
            }

            return at (rows - 1, columns - 1);
        }

        /** The known option a mistyped one most likely meant: the one it begins, or the
            closest within a third of its letters; nothing when none is near. */
        juce::String nearestOption (const juce::String& typed, std::initializer_list<CommandLine::Option> options)
        {
            juce::String nearest;
            // One above the largest distance accepted, as the comparison below is strict. Seven
            // letters allow 2, twelve allow 4. On a tie the option listed first wins.
            auto best = std::max (2, typed.length() / 3) + 1;

            for (const auto& option : options)
            {
                const juce::String name (option.name);
                // A beginning counts as a perfect match from four characters on, so "--qu" finds
                // "--quiet" although three letters are missing. Shorter ones would fit too many
                // options.
                const auto distance = typed.length() > 3 && name.startsWith (typed) ? 0 : editDistance (typed, name);

                if (distance < best)
                {
                    best = distance;
                    nearest = name;
                }
            }

            return nearest;
        }
    }

    CommandLine::CommandLine (const std::vector<juce::String>& arguments, std::initializer_list<Option> options)
    {
        bool optionsEnded = false;

        for (size_t i = 0; i < arguments.size(); ++i)
        {
            const auto& argument = arguments[i];

            // A lone "-" is an operand, by custom the name for standard input.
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

            // Short forms are looked for only behind a single dash. A match is rewritten to its
            // long name, so that everything below deals with one spelling.
            const auto* shortOption = argument.startsWith ("--") ? options.end() : std::find_if (options.begin(), options.end(), [&] (const Option& o) {
                return o.shortName != nullptr && argument.startsWith (o.shortName);
            });

            // "-j4" is "--jobs 4", "-q" is "--quiet".
            const auto spelled = shortOption != options.end()
                                   ? juce::String (shortOption->name) + (argument.length() > 2 ? "=" + argument.substring (2) : juce::String())
                                   : argument;
            // Only the first "=" divides name from value, so a value may contain more of them:
            // "--name=a=b" gives "a=b".
            const auto name = spelled.upToFirstOccurrenceOf ("=", false, false);
            const auto* option = std::find_if (options.begin(), options.end(), [&] (const Option& o) { return name == o.name; });

            if (option == options.end())
            {
                const auto nearest = nearestOption (name, options);
                failUsage ("unknown option '" + escapeControlCharacters (name) + "'" + (nearest.isNotEmpty() ? "; did you mean " + nearest + "?" : juce::String()));
            }

            // Values are kept under the long name, so "-j 4 --jobs 4" is caught as a repeat too.
            if (given.count (name) != 0)
                failUsage ("option " + name + " is given twice");

            juce::String value;

            if (! option->takesValue)
            {
                // A difference means that something followed the name: "-qx" has become
                // "--quiet=x" and is refused here.
                if (spelled != name)
                    failUsage ("option " + name + " takes no value");
            }
            else if (spelled != name)
            {
                value = spelled.fromFirstOccurrenceOf ("=", false, false);
            }
            else if (i + 1 < arguments.size())
            {
                // The next argument is taken whatever it looks like, so a value such as "-1.5"
                // needs no "=". Moving i on keeps it from being read again as an option or
                // operand.
                value = arguments[++i];
            }
            else
            {
                failUsage ("option " + name + " needs a value");
            }

            if (option->takesValue && value.isEmpty())
                failUsage ("option " + name + " needs a value, not an empty one");

            // An option without a value is stored with an empty string: has() tells that it was
            // given, and value() returns an empty string rather than nothing.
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
        // Eighteen digits always fit a signed 64-bit number, whose largest value has nineteen, so
        // the conversion cannot overflow. Signs and spaces are refused.
        if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
            return std::nullopt;

        return text.getLargeIntValue();
    }

    std::optional<double> parseNumber (const juce::String& text)
    {
        // Each side is parsed by this same function, so both may have decimals or a sign, and a
        // side that is missing or malformed makes the whole text invalid.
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

        // strtod skips leading spaces and stops at the first character it cannot use, so both are
        // checked here: " 1" and "1.5x" are refused. The last test drops "inf", "nan" and numbers
        // too large for a double, such as 1e999.
        if (utf8.empty() || std::isspace ((unsigned char) utf8.front()) || end != utf8.c_str() + utf8.size()
            || ! std::isfinite (value))
            return std::nullopt;

        return value;
    }

    namespace
    {
        /** The working folder as a path the framework's strings keep intact: its own name
            when that is UTF-8, otherwise the kernel's name for it, since a name with other
            bytes would be changed on the way and then name a folder that does not exist. */
        juce::String workingFolderPath()
        {
            std::vector<char> name (PATH_MAX + 1);

            // The check stops at the terminating zero, so the unused rest of the buffer does not
            // matter.
            if (::getcwd (name.data(), name.size()) != nullptr && juce::CharPointer_UTF8::isValidString (name.data(), (int) name.size()))
                return juce::String::fromUTF8 (name.data());

            return "/proc/self/cwd";
        }
    }

    juce::File fileFromArgument (const juce::String& path)
    {
        // getChildFile would tidy "a/../b" and trailing separators; keep the path as typed.
        if (path.startsWithChar ('/'))
            return juce::File (path);

        return juce::File (workingFolderPath() + "/" + path);
    }

    //==============================================================================
    namespace
    {
        // The errno of the first failed write or flush, or 0 while all is well. It is never reset.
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
        // Output is buffered, so a full disk or closed pipe may show only here and not at the
        // write that filled the buffer.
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

    int terminalColumns()
    {
        winsize size {};

        // A terminal may report a width of 0 when it does not know its size; that is treated like
        // having no terminal.
        if (::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col;

        return 80;
    }

    ProgressLine::ProgressLine (juce::String labelText)
        : label (escapeControlCharacters (labelText)), enabled (isStandardErrorTerminal())
    {
    }

    ProgressLine::~ProgressLine()
    {
        // Returns to the start of the line and erases it, so later output does not run into the
        // progress text. Nothing is sent when no percentage was ever shown.
        if (enabled && shownPercent >= 0)
        {
            std::fputs ("\r\033[K", stderr);
            std::fflush (stderr);
        }
    }

    void ProgressLine::show (int percent)
    {
        // Repeated values are dropped, so this can be called often. The first 0 is still shown,
        // because shownPercent starts at -1.
        if (! enabled || percent == shownPercent)
            return;

        shownPercent = percent;
        const auto text = "\r" + label + ": " + juce::String (percent) + "%";
        std::fputs (text.toRawUTF8(), stderr);
        std::fflush (stderr);
    }
}
