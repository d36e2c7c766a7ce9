#include "GenerateCommand.h"

#include "CliSupport.h"
#include "SineGeneratorThread.h"

#include <iostream>

namespace korvex::cli
{
    const char* const generateUsage = "generate OUT.wav [--rate 44100|48000|88200|96000] [--frequency HZ] "
                                      "[--minutes M | --seconds S] [--gain-db DB] [--bits 8|16|24|32]";

    namespace
    {
        struct Options
        {
            juce::File target;
            double sampleRate = 44100.0;
            juce::uint16 frequency = 200;
            juce::uint16 durationSeconds = 60 * 60;
            double gain = 0.0;
            juce::uint8 bits = 16;
        };

        juce::int64 parseWholeOption (const std::optional<juce::String>& text, const juce::String& name,
                                      juce::int64 defaultValue, juce::int64 minimum, juce::int64 maximum)
        {
            if (! text)
                return defaultValue;

            const auto value = parseWholeNumber (*text);

            if (! value || *value < minimum || *value > maximum)
                failUsage (name + " takes a whole number from " + juce::String (minimum)
                           + " to " + juce::String (maximum) + ", not '" + *text + "'");

            return *value;
        }

        Options parseOptions (juce::ArgumentList args)
        {
            Options options;
            args.arguments.remove (0);   // the command itself

            const auto rate = parseWholeOption (takeOption (args, "--rate"), "--rate", 44100, 1, 96000);

            if (rate != 44100 && rate != 48000 && rate != 88200 && rate != 96000)
                failUsage ("--rate takes 44100, 48000, 88200 or 96000");

            options.sampleRate = (double) rate;
            options.frequency = (juce::uint16) parseWholeOption (takeOption (args, "--frequency"), "--frequency", 200, 0, 65535);

            const auto minutesText = takeOption (args, "--minutes");
            const auto secondsText = takeOption (args, "--seconds");

            if (minutesText && secondsText)
                failUsage ("give either --minutes or --seconds, not both");

            options.durationSeconds = secondsText
                                          ? (juce::uint16) parseWholeOption (secondsText, "--seconds", 0, 0, 65535)
                                          : (juce::uint16) (parseWholeOption (minutesText, "--minutes", 60, 0, 65535 / 60) * 60);

            if (const auto gainText = takeOption (args, "--gain-db"))
            {
                const auto dB = parseNumber (*gainText);

                if (! dB || gainText->containsChar ('/'))
                    failUsage ("--gain-db takes a level in dBFS such as -1, not '" + *gainText + "'");

                options.gain = *dB;
            }
            else
            {
                options.gain = -1.0;
            }

            const auto bits = parseWholeOption (takeOption (args, "--bits"), "--bits", 16, 8, 32);

            if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
                failUsage ("--bits takes 8, 16, 24 or 32");

            options.bits = (juce::uint8) bits;

            for (const auto& argument : args.arguments)
                if (argument.text.startsWith ("--") && argument.text.length() > 2)
                    failUsage ("unknown option '" + argument.text + "'");

            if (args.size() != 1)
                failUsage ("generate needs exactly one target file");

            options.target = args[0].resolveAsFile();
            return options;
        }
    }

    int runGenerateCommand (const juce::ArgumentList& arguments)
    {
        const auto options = parseOptions (arguments);
        const auto gainFactor = juce::Decibels::decibelsToGain (options.gain);

        juce::int32 outcome = 0;
        {
            SineGeneratorThread generator (options.target, options.sampleRate, options.frequency,
                                           options.durationSeconds, gainFactor, options.bits);
            ProgressLine progress (options.target.getFileName());

            while ((outcome = generator.getProgress()) >= 0)
            {
                progress.show (outcome);
                juce::Thread::sleep (20);
            }
        }   // the generator completes the file here

        if (outcome == SineGeneratorThread::progressFailed)
        {
            std::cerr << "korvex-cli: could not write " << options.target.getFullPathName() << std::endl;
            return exitFailure;
        }

        return exitSuccess;
    }
}
