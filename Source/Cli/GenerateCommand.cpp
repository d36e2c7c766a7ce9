/*
 * Turns the arguments of the generate command into tone settings and writes that tone to a WAV
 * file. An option that is absent keeps its default, and one with wrong text ends the command
 * through failUsage, so the settings reach the writer only after their checks. The tone goes block
 * by block from a ToneWriter into a ReplacementFile, and commit() then puts the result in the
 * target's place. The writer must be gone before commit() is called, because its end completes the
 * WAV header.
 */
#include "GenerateCommand.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/OutputFiles.h"
#include "Engine/Core/ResultFormats.h"
#include "Engine/Tone/ToneWriter.h"

namespace korvex::cli
{
    const char* const generateUsage = "generate [--rate 44100|48000|88200|96000] [--frequency HZ] "
                                      "[--minutes M | --seconds S] [--gain-db DB] [--bits 8|16|24|32] [--] OUT.wav";

    namespace
    {
        // Reads exactly four values and puts the last separator before the fourth: 8, 16, 24, 32
        // with " or " give "8, 16, 24 or 32". A list of another length needs a change here and in
        // parseChoice.
        juce::String joined (const std::array<int, 4>& values, const char* lastSeparator)
        {
            return juce::String (values[0]) + ", " + juce::String (values[1]) + ", " + juce::String (values[2])
                 + lastSeparator + juce::String (values[3]);
        }

        juce::String generateHelp()
        {
            // Rates, bit depths, defaults and the longest duration are read from ToneSettings, so
            // the help follows a change there. The frequency limits are plain text and need an
            // edit by hand.
            const ToneSettings defaults;
            juce::String help;
            help << "Writes a mono sine test tone as a WAV file. OUT.wav is replaced only once the new\n"
                 << "file is complete; a target that is not a regular file is refused.\n"
                 << "  --rate       " << joined (ToneSettings::sampleRates, " or ") << " Hz; default " << defaults.sampleRate << "\n"
                 << "  --frequency  1 Hz to below half the rate (22049 at 44100); default " << defaults.frequency << "\n"
                 << "  --minutes    default " << defaults.durationSeconds / 60 << "; or --seconds, up to "
                 << ToneSettings::maxDurationSeconds << " in all\n"
                 << "  --gain-db    level in dBFS, at most 0 (louder would clip); default " << defaults.gainDb << "\n"
                 << "  --bits       " << joined (ToneSettings::bitDepths, " or ") << " (32 is floating point); default "
                 << defaults.bitsPerSample << "\n"
                 << "A frequency or level that cannot make a clean tone is refused with exit status 2.\n";
            return help;
        }

        // An absent option gives the default without a range check; both bounds are inclusive.
        int parseWholeOption (const std::optional<juce::String>& text, const juce::String& name,
                              int defaultValue, int minimum, int maximum)
        {
            if (! text)
                return defaultValue;

            const auto value = parseWholeNumber (*text);

            // The test for no value comes first, so the comparisons never read an empty optional.
            // failUsage does not return, so below this point the number lies between two ints and
            // the cast keeps its value.
            if (! value || *value < minimum || *value > maximum)
                failUsage (name + " takes a whole number from " + juce::String (minimum)
                           + " to " + juce::String (maximum) + ", not '" + escapeControlCharacters (*text) + "'");

            return (int) *value;
        }

        // The default goes through the same list check as a given value, so a default outside the
        // choices would end the command even without the option.
        int parseChoice (const std::optional<juce::String>& text, const juce::String& name,
                         int defaultValue, const std::array<int, 4>& choices)
        {
            const auto value = parseWholeOption (text, name, defaultValue, 0, std::numeric_limits<int>::max());

            if (std::find (choices.begin(), choices.end(), value) == choices.end())
                failUsage (name + " takes " + joined (choices, " or "));

            return value;
        }

        ToneSettings parseSettings (const CommandLine& commandLine)
        {
            ToneSettings settings;
            // The rate is settled first because the frequency limit below is worked out from it:
            // 48000 / 2 - 1 allows up to 23999 Hz.
            settings.sampleRate = parseChoice (commandLine.value ("--rate"), "--rate", settings.sampleRate, ToneSettings::sampleRates);
            // Below half the rate, or the file would hold an alias of the tone asked for.
            const auto highestFrequency = settings.sampleRate / 2 - 1;

            if (const auto frequency = commandLine.value ("--frequency"))
            {
                const auto hz = parseWholeNumber (*frequency);

                if (! hz || *hz < 1 || *hz > highestFrequency)
                    failUsage ("--frequency takes a whole number from 1 to " + juce::String (highestFrequency) + " at a rate of "
                               + juce::String (settings.sampleRate) + " Hz (below half the rate), not '" + escapeControlCharacters (*frequency) + "'");

                settings.frequency = (int) *hz;
            }

            const auto minutes = commandLine.value ("--minutes");
            const auto seconds = commandLine.value ("--seconds");

            // Both are fetched before either is parsed, so giving the two together is refused even
            // when one of them is also malformed.
            if (minutes && seconds)
                failUsage ("give either --minutes or --seconds, not both");

            // Minutes are limited to whole minutes within the maximum, so the product cannot
            // exceed it: --minutes 2 becomes 120. With neither option, the default is turned into
            // minutes and back, which would drop any seconds beyond a whole minute.
            settings.durationSeconds = seconds ? parseWholeOption (seconds, "--seconds", 0, 0, ToneSettings::maxDurationSeconds)
                                               : parseWholeOption (minutes, "--minutes", settings.durationSeconds / 60,
                                                                   0, ToneSettings::maxDurationSeconds / 60)
                                                     * 60;

            if (const auto gain = commandLine.value ("--gain-db"))
            {
                const auto dB = parseNumber (*gain);

                // parseNumber also accepts fractions, so the slash is tested separately: -1.5
                // passes, -3/2 does not.
                if (! dB || gain->containsChar ('/'))
                    failUsage ("--gain-db takes a level in dBFS such as -1, not '" + escapeControlCharacters (*gain) + "'");

                if (*dB > 0.0)
                    failUsage ("--gain-db takes a level of at most 0 dBFS, not '" + escapeControlCharacters (*gain) + "': a louder tone would clip");

                settings.gainDb = *dB;
            }

            settings.bitsPerSample = parseChoice (commandLine.value ("--bits"), "--bits", settings.bitsPerSample, ToneSettings::bitDepths);
            return settings;
        }
    }

    int runGenerateCommand (const std::vector<juce::String>& arguments)
    {
        const CommandLine commandLine (arguments, { { "--rate", true }, { "--frequency", true }, { "--minutes", true }, { "--seconds", true }, { "--gain-db", true }, { "--bits", true } });

        if (commandLine.wantsHelp())
        {
            writeStandardOutput (juce::String ("Usage: korvex-cli ") + generateUsage + "\n\n" + generateHelp());
            return exitSuccess;
        }

        const auto settings = parseSettings (commandLine);

        if (commandLine.operands().size() != 1)
            failUsage ("generate needs exactly one target file");

        const auto target = fileFromArgument (commandLine.operands().front());
        const auto targetName = escapeControlCharacters (target.getFullPathName());

        // Asked before the ReplacementFile is made, so an unusable target ends the command with no
        // audio written.
        if (const auto problem = whyTargetIsUnusable (target); problem.isNotEmpty())
        {
            printError ("will not write " + targetName + ": " + problem);
            return exitFailure;
        }

        ReplacementFile file (target);
        ProgressLine progress (target.getFileName());
        bool complete = false;
        {
            // The braces limit the writer's life: its destructor must run while the file is still
            // open for it and before commit() below.
            ToneWriter tone (file, settings, settings.getGainFactor(), 0.0, ToneWriter::PhaseCarry::fromIndex);

            // A failed block ends the loop as well as a finished tone does, so the loop's end
            // alone proves nothing.
            while (! tone.isComplete() && tone.writeNextBlock())
                progress.show (tone.getProgress());

            // Read inside the braces, since the writer is gone after them. A writer that never
            // became ready does not count as complete.
            complete = tone.isReady() && tone.isComplete();
        }   // the header is completed here

        // An incomplete tone skips commit() altogether, so a file that already stands at the
        // target keeps its content.
        if (! complete || ! file.commit())
        {
            const auto reason = file.getFailure();
            printError ("could not write " + targetName + ": " + (reason.isNotEmpty() ? reason : "the WAV writer failed"));
            return exitFailure;
        }

        return exitSuccess;
    }
}
