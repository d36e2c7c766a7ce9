/*
 * Turns the command line of monitor and loopback into settings, and holds their help texts. A
 * value goes through a small parser that either gives an empty result for bad text or calls
 * failUsage with the accepted range. The code after failUsage reads the value at once, so it
 * depends on that call not returning. A raw stream must give its whole format, while a device
 * changes only the settings that were named; both share the same rate and channel checks. Options
 * left out keep the defaults of MonitorOptions, and its metrics pointer is not filled here.
 */
#include "MonitorOptions.h"

#include "Engine/Tone/ToneWriter.h"
#include "MetricsOptions.h"

#include <map>

namespace korvex::cli
{
    namespace
    {
        // Shared by both help texts, so the option reads the same in each. The default of 1 named
        // here repeats the initial value in MonitorOptions and has to change with it.
        const char* const threadsHelp = "  --threads    watch the channels in this many groups, each on a thread of its own\n"
                                        "               (default 1): for more channels than one core keeps up with\n";

        // Longer than any run a person plans, short enough that every wait stays exact.
        constexpr double longestDurationSeconds = 3650.0 * 86400.0;

        /** A plain decimal number and its unit (30s, 1.5h, 3d): no sign, exponent or hex,
            from a millisecond to ten years. */
        std::optional<double> parseDurationSeconds (const juce::String& text)
        {
            // Only lower-case units are known, so 3D is refused. An empty text has a last
            // character of zero, which is not in the map, and so ends in the refusal below.
            const std::map<juce::juce_wchar, double> units { { 's', 1.0 }, { 'm', 60.0 }, { 'h', 3600.0 }, { 'd', 86400.0 } };
            const auto unit = units.find (text.getLastCharacter());
            const auto number = text.dropLastCharacters (1);

            // The character check keeps out signs, exponents and hex before the number is
            // converted. Comparing the first and last dot allows at most one: 1.5h passes, 1.2.3s
            // does not, and without a dot both are -1 and equal. A dot needs a digit on each side,
            // so .5s and 5.s are refused.
            if (unit == units.end() || number.isEmpty() || ! number.containsOnly ("0123456789.") || number.indexOfChar ('.') != number.lastIndexOfChar ('.')
                || number.startsWithChar ('.') || number.endsWithChar ('.'))
                return {};

            // For 1.5h this is 1.5 * 3600 = 5400 seconds.
            const auto seconds = number.getDoubleValue() * unit->second;

            // Checked after the unit is applied, so the limits hold for the length and not the
            // typed number: 3650d is exactly the maximum and passes, 3651d fails, and so does 0s.
            // A digit string too long for a double becomes infinite and fails here too.
            if (! (seconds >= 0.001 && seconds <= longestDurationSeconds))
                return {};

            return seconds;
        }

        /** --rate of a raw stream or a device: a usage error unless it is in range. */
        double parseRate (const juce::String& text)
        {
            const auto value = parseWholeNumber (text);

            // An empty result means the text was no whole number. It is tested first, because the
            // comparisons read the value.
            if (! value || *value < 1000 || *value > 768000)
                failUsage ("--rate takes a whole number from 1000 to 768000");

            return (double) *value;
        }

        /** --channels of a raw stream or a device: a usage error unless it is in range. */
        int parseChannels (const juce::String& text)
        {
            const auto value = parseWholeNumber (text);

            // The limit of 64 is also written in the message and in both help texts, so all of
            // them must change together.
            if (! value || *value < 1 || *value > 64)
                failUsage ("--channels takes a whole number from 1 to 64");

            return (int) *value;
        }
    }

    juce::String monitorHelp()
    {
        // The ranges, defaults and units in this text are typed by hand; a change to a parser's
        // limits does not reach it.
        juce::String help;
        help << "Watches a sine test tone as it arrives and prints each glitch the moment it is found:\n"
             << "wall-clock time, channel, time since the start, type and size. A tone that stops or\n"
             << "falls 20 dB is told once (toneLost) and again when it returns (toneBack). On a terminal a\n"
             << "status line shows the tone of each channel and the events so far. The run ends with the\n"
             << "stream, after --duration, or on Ctrl-C or SIGTERM, with a summary.\n"
             << "  -            read a WAV stream from standard input (as arecord or sox write it)\n"
             << "  --device     record from the sound device of this name instead; default 48000 Hz, 2 channels.\n"
             << "               Samples the program could not take in time are told as an overrun event\n"
             << "  --list-devices  print the names of the input and output devices\n"
             << "  --raw        headerless interleaved little-endian samples; needs --rate, --channels, --format\n"
             << "  --rate       samples per second of a raw stream or a device\n"
             << "  --channels   1 to 64, of a raw stream or a device\n"
             << "  --format     s16, s24, s32 or f32\n"
             << "  --duration   how much of the stream to watch, counted in its samples: a number with s,\n"
             << "               m, h or d (30s, 2h, 3d)\n"
             << "  --frequency  the tone's nominal frequency, for the offset in ppm; default: the first\n"
             << "               measurement rounded to whole hertz\n"
             << "  --json       one JSON object per line: each event, then the summary; without it the\n"
             << "               same event repeating within a second is told every 2 s with its count\n"
             << threadsHelp
             << metricsOptionsHelp
             << "Exit status: 0 no events, 1 events found or a channel without its tone at the end, 2 usage\n"
             << "error, a stream that could not be read or held no samples, or a metrics port that could not\n"
             << "be listened on; 130 or 143 after the summary when Ctrl-C or SIGTERM ended it.\n";
        return help;
    }

    juce::String loopbackHelp()
    {
        // The tone's frequency and level defaults are read from a fresh ToneSettings, so the help
        // follows that type when they change. The rate and channel defaults below are plain text.
        const ToneSettings defaults;
        juce::String help;
        help << "Plays a continuous sine test tone on an output device and watches an input device at the\n"
             << "same time, as monitor --device does: for a cable or a path from an output back to an input.\n"
             << "  --output     the device to play on (see monitor --list-devices)\n"
             << "  --input      the device to record from\n"
             << "  --frequency  of the tone, Hz; default " << defaults.frequency << "\n"
             << "  --gain-db    level in dBFS; default " << defaults.gainDb << "\n"
             << "  --rate       samples per second of both devices; default 48000\n"
             << "  --channels   1 to 64, on both devices; default 2\n"
             << "  --duration   how much to watch, counted in the input's samples: a number with s, m, h or d\n"
             << "  --json       one JSON object per line: each event, then the summary\n"
             << threadsHelp
             << metricsOptionsHelp
             << "Exit status: 0 no events, 1 events found or a channel without its tone at the end, 2 usage\n"
             << "error, a device that could not be opened or a metrics port that could not be listened on;\n"
             << "130 or 143 after the summary when Ctrl-C or SIGTERM ended it.\n";
        return help;
    }

    StreamFormat parseRawFormat (const CommandLine& line)
    {
        const auto rate = line.value ("--rate");
        const auto channels = line.value ("--channels");
        const auto format = line.value ("--format");

        // Tested before any value is parsed, so --raw --rate 5 is told about the missing options
        // and not about the rate being out of range.
        if (! rate || ! channels || ! format)
            failUsage ("--raw needs --rate, --channels and --format");

        // Parsed in this order, so with several bad values the first of rate, channels and format
        // is the one reported.
        const auto rateValue = parseRate (*rate);
        const auto channelValue = parseChannels (*channels);
        const auto formatValue = parseSampleFormat (*format);

        if (! formatValue)
            failUsage ("--format takes s16, s24, s32 or f32");

        return { rateValue, channelValue, *formatValue };
    }

    MonitorOptions parseMonitorOptions (const CommandLine& line)
    {
        MonitorOptions options;
        options.json = line.has ("--json");

        // The assignment inside the condition stores the parsed length and then tests whether
        // there is one, not whether it is nonzero. Without the option nothing is assigned and
        // durationSeconds stays empty, which means no limit was asked for.
        if (const auto text = line.value ("--duration"); text && ! (options.durationSeconds = parseDurationSeconds (*text)))
            failUsage ("--duration takes a length such as 30s, 10m, 2h or 3d, from 0.001s to 3650d");

        if (const auto text = line.value ("--frequency"))
        {
            // Zero is refused as input, which leaves 0.0 in nominalFrequency free to mean that no
            // frequency was given.
            const auto value = parseNumber (*text);

            if (! value || *value <= 0.0)
                failUsage ("--frequency takes a frequency in Hz above 0");

            options.nominalFrequency = *value;
        }

        if (const auto text = line.value ("--threads"))
        {
            const auto value = parseWholeNumber (*text);

            // The range does not depend on the number of channels, which is not known here: more
            // threads than channels pass this check.
            if (! value || *value < 1 || *value > 64)
                failUsage ("--threads takes a whole number from 1 to 64");

            options.threads = (int) *value;
        }

        return options;
    }

    void parseDeviceFormat (const CommandLine& line, DeviceStream::Settings& settings)
    {
        // An absent option leaves the caller's setting as it was: --rate 44100 alone changes the
        // rate and keeps the number of channels.
        if (const auto rate = line.value ("--rate"))
            settings.sampleRate = parseRate (*rate);

        if (const auto channels = line.value ("--channels"))
            settings.numChannels = parseChannels (*channels);
    }
}
