#include "MonitorCommand.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/JsonText.h"
#include "Engine/Core/ResultFormats.h"
#include "Engine/Live/LiveMonitor.h"
#include "Engine/Tone/ToneWriter.h"
#include "Live/DeviceStream.h"
#include "MetricsOptions.h"
#include "Output/EventText.h"
#include "Output/ResultJson.h"

#include <csignal>
#include <map>
#include <poll.h>
#include <unistd.h>

namespace korvex::cli
{
    const char* const monitorUsage = "monitor [--json] [--duration 30s|2h|3d] [--frequency HZ] [--threads N] [--metrics [ADDRESS:]PORT [--name NAME]] "
                                     "{[--raw --rate R --channels C --format s16|s24|s32|f32] - | --device NAME [--rate R] [--channels C] "
                                     "| --list-devices}";
    const char* const loopbackUsage = "loopback --output NAME --input NAME [--frequency HZ] [--gain-db DB] [--rate R] [--channels C] "
                                      "[--json] [--duration 30s|2h|3d] [--threads N] [--metrics [ADDRESS:]PORT [--name NAME]]";

    namespace
    {
        volatile std::sig_atomic_t stopSignal = 0;

        void requestStop (int signalNumber)
        {
            stopSignal = signalNumber;
        }

        /** Ctrl-C and SIGTERM end the run with its summary; reads are not restarted, so a
            wait for input ends at once. A signal ignored from the start stays ignored. */
        void catchStopSignals()
        {
            struct sigaction action
            {};
            action.sa_handler = requestStop;
            sigemptyset (&action.sa_mask);
            action.sa_flags = 0;

            for (const auto signalNumber : { SIGINT, SIGTERM })
            {
                struct sigaction previous
                {};

                if (::sigaction (signalNumber, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
                    ::sigaction (signalNumber, &action, nullptr);
            }
        }

        const char* const threadsHelp = "  --threads    watch the channels in this many groups, each on a thread of its own\n"
                                        "               (default 1): for more channels than one core keeps up with\n";

        juce::String monitorHelp()
        {
            juce::String help;
            help << "Watches a sine test tone as it arrives and prints each glitch the moment it is found:\n"
                 << "time since the start, wall-clock time, channel, type and size. A tone that stops or\n"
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
                 << "  --duration   how long to watch: a number with s, m, h or d (30s, 2h, 3d)\n"
                 << "  --frequency  the tone's nominal frequency, for the offset in ppm; default: the first\n"
                 << "               measurement rounded to whole hertz\n"
                 << "  --json       one JSON object per line: each event, then the summary\n"
                 << threadsHelp
                 << metricsOptionsHelp
                 << "Exit status: 0 no events, 1 events found, 2 usage error, a stream that could not be read or\n"
                 << "a metrics port that could not be listened on.\n";
            return help;
        }

        juce::String loopbackHelp()
        {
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
                 << "  --duration   how long to run: a number with s, m, h or d (30s, 2h, 3d)\n"
                 << "  --json       one JSON object per line: each event, then the summary\n"
                 << threadsHelp
                 << metricsOptionsHelp
                 << "Exit status: 0 no events, 1 events found, 2 usage error, a device that could not be opened or\n"
                 << "a metrics port that could not be listened on.\n";
            return help;
        }

        // Longer than any run a person plans, short enough that every wait stays exact.
        constexpr double longestDurationSeconds = 3650.0 * 86400.0;

        /** A plain decimal number and its unit (30s, 1.5h, 3d): no sign, exponent or hex,
            from a millisecond to ten years. */
        std::optional<double> parseDurationSeconds (const juce::String& text)
        {
            const std::map<juce::juce_wchar, double> units { { 's', 1.0 }, { 'm', 60.0 }, { 'h', 3600.0 }, { 'd', 86400.0 } };
            const auto unit = units.find (text.getLastCharacter());
            const auto number = text.dropLastCharacters (1);

            if (unit == units.end() || number.isEmpty() || ! number.containsOnly ("0123456789.") || number.indexOfChar ('.') != number.lastIndexOfChar ('.')
                || number.startsWithChar ('.') || number.endsWithChar ('.'))
                return {};

            const auto seconds = number.getDoubleValue() * unit->second;

            if (! (seconds >= 0.001 && seconds <= longestDurationSeconds))
                return {};

            return seconds;
        }

        /** The live levels' floor: a stretch of digital silence reads as this. */
        constexpr double silenceDb = -240.0;

        juce::String formatPpm (double ppm)
        {
            return (ppm >= 0.0 ? "+" : "") + juce::String (ppm, 1) + " ppm";
        }

        /** Prints the events as they come and counts them by channel and type. */
        class EventPrinter final : public EventSink
        {
        public:
            EventPrinter (double rate, bool asJson, juce::Time startTime, bool statusLineShown)
                : sampleRate (rate), json (asJson), start (startTime), clearStatusLine (statusLineShown)
            {}

            void eventFound (const Event& event) override
            {
                // The status line comes back within a second, below the event.
                if (clearStatusLine)
                    std::fputs ("\r\033[K", stderr);

                if (! event.revision)
                {
                    ++counts[event.channel][event.type];
                    ++total;
                }

                if (metrics != nullptr)
                    metrics->eventFound (event);

                const auto wallClock = start + juce::RelativeTime::seconds ((double) event.position / sampleRate);

                if (json)
                {
                    auto line = eventToJson (event, sampleRate);
                    line.getDynamicObject()->setProperty ("channel", event.channel);
                    line.getDynamicObject()->setProperty ("wallClock", wallClock.toISO8601 (true));

                    if (event.revision)
                        line.getDynamicObject()->setProperty ("revision", true);
                    writeStandardOutput (toJsonLine (line) + "\n");
                }
                else
                {
                    writeStandardOutput (wallClock.formatted ("%Y-%m-%d %H:%M:%S.") + juce::String (wallClock.getMilliseconds()).paddedLeft ('0', 3)
                                         + "  " + formatEvent (event, sampleRate) + (event.revision ? ", settled" : "") + "\n");
                }

                std::fflush (stdout);
            }

            std::map<int, std::map<EventType, juce::uint64>> counts;
            juce::uint64 total = 0;
            MetricsServer* metrics = nullptr;

        private:
            double sampleRate;
            bool json;
            juce::Time start;
            bool clearStatusLine;
        };

        juce::String countsText (const std::map<EventType, juce::uint64>& counts)
        {
            juce::StringArray parts;

            for (const auto& [type, count] : counts)
                parts.add (juce::String (eventTypeName (type)) + " " + juce::String (count));

            return parts.joinIntoString (", ");
        }

        juce::String statusText (const LiveMonitor& monitor, double elapsedSeconds, juce::uint64 events)
        {
            juce::StringArray channels;

            for (int c = 0; c < monitor.getSettings().numChannels; ++c)
            {
                const auto state = monitor.getChannelState (c);
                channels.add (juce::String (c + 1) + ": "
                              + (state.hasTone ? juce::String (state.frequency, 2) + " Hz " + juce::String (toDecibels (state.amplitude, silenceDb), 1)
                                                     + " dBFS, noise " + juce::String (toDecibels (state.noiseRms, silenceDb), 1) + " dBFS"
                                               : juce::String ("no tone")));
            }

            return formatLength ((juce::uint64) (elapsedSeconds * 1000.0)) + "  " + channels.joinIntoString (" | ") + "  events "
                 + juce::String (events);
        }

        void printSummary (const LiveMonitor& monitor, const EventPrinter& printer, double wallSeconds, bool json)
        {
            const auto& settings = monitor.getSettings();
            const auto streamMs = samplesToMilliseconds (monitor.getPosition(), settings.sampleRate);

            if (json)
            {
                auto* summary = new juce::DynamicObject();
                juce::var root (summary);
                summary->setProperty ("type", "summary");
                summary->setProperty ("duration", formatLength (streamMs));
                summary->setProperty ("samples", (juce::int64) monitor.getPosition());
                summary->setProperty ("sampleRate", settings.sampleRate);
                summary->setProperty ("wallSeconds", wallSeconds);
                juce::Array<juce::var> channels;

                for (int c = 0; c <= settings.numChannels; ++c)
                {
                    const auto found = printer.counts.find (c);

                    if (c == 0 && found == printer.counts.end())
                        continue;

                    auto* entry = new juce::DynamicObject();
                    entry->setProperty ("channel", c);

                    if (c > 0)
                    {
                        const auto state = monitor.getChannelState (c - 1);
                        entry->setProperty ("frequency", state.frequency);
                        entry->setProperty ("levelDb", state.frequency > 0.0 ? juce::var (toDecibels (state.amplitude, silenceDb)) : juce::var());
                        entry->setProperty ("noiseFloorDb", state.frequency > 0.0 ? juce::var (toDecibels (state.noiseRms, silenceDb)) : juce::var());
                        entry->setProperty ("offsetPpm", state.offsetPpm ? juce::var (*state.offsetPpm) : juce::var());
                    }

                    auto* events = new juce::DynamicObject();

                    if (found != printer.counts.end())
                        for (const auto& [type, count] : found->second)
                            events->setProperty (eventTypeName (type), (juce::int64) count);

                    entry->setProperty ("events", juce::var (events));
                    channels.add (juce::var (entry));
                }

                summary->setProperty ("channels", channels);
                summary->setProperty ("totalEvents", (juce::int64) printer.total);
                writeStandardOutput (toJsonLine (root) + "\n");
                return;
            }

            juce::String text;
            text << "Duration: " << formatLength (streamMs) << " (" << juce::String (monitor.getPosition()) << " samples at "
                 << formatSampleRate (settings.sampleRate) << ")\n";

            for (int c = 0; c < settings.numChannels; ++c)
            {
                const auto state = monitor.getChannelState (c);
                const auto found = printer.counts.find (c + 1);
                text << "Channel " << (c + 1) << ": ";

                if (state.frequency > 0.0)
                    text << juce::String (state.frequency, 2) << "Hz at " << juce::String (toDecibels (state.amplitude, silenceDb), 1) << "dBFS, noise floor "
                         << juce::String (toDecibels (state.noiseRms, silenceDb), 1) << "dBFS, offset " << formatPpm (state.offsetPpm.value_or (0.0));
                else
                    text << "no tone";

                text << "; events: " << (found != printer.counts.end() ? countsText (found->second) : juce::String ("none")) << "\n";
            }

            if (const auto all = printer.counts.find (0); all != printer.counts.end())
                text << "All channels: " << countsText (all->second) << "\n";

            text << "Events Total: " << juce::String (printer.total) << "\n";
            writeStandardOutput (text);
        }

        /** --rate of a raw stream or a device: a usage error unless it is in range. */
        double parseRate (const juce::String& text)
        {
            const auto value = parseWholeNumber (text);

            if (! value || *value < 1000 || *value > 768000)
                failUsage ("--rate takes a whole number from 1000 to 768000");

            return (double) *value;
        }

        /** --channels of a raw stream or a device: a usage error unless it is in range. */
        int parseChannels (const juce::String& text)
        {
            const auto value = parseWholeNumber (text);

            if (! value || *value < 1 || *value > 64)
                failUsage ("--channels takes a whole number from 1 to 64");

            return (int) *value;
        }

        StreamFormat parseRawFormat (const CommandLine& line)
        {
            const auto rate = line.value ("--rate");
            const auto channels = line.value ("--channels");
            const auto format = line.value ("--format");

            if (! rate || ! channels || ! format)
                failUsage ("--raw needs --rate, --channels and --format");

            const auto rateValue = parseRate (*rate);
            const auto channelValue = parseChannels (*channels);
            const auto formatValue = parseSampleFormat (*format);

            if (! formatValue)
                failUsage ("--format takes s16, s24, s32 or f32");

            return { rateValue, channelValue, *formatValue };
        }

        /** The standard input's next piece: waits at most timeoutMs, and gives an empty
            piece when nothing came or a signal came, none at the end or on a failure. */
        class StandardInput
        {
        public:
            std::optional<size_t> read (char* buffer, size_t size, int timeoutMs)
            {
                pollfd input { STDIN_FILENO, POLLIN, 0 };

                if (::poll (&input, 1, timeoutMs) <= 0)
                    return size_t (0);

                const auto got = ::read (STDIN_FILENO, buffer, size);

                if (got > 0)
                    return (size_t) got;

                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                    return size_t (0);

                if (got < 0)
                    failure = errno;

                return {};
            }

            int failure = 0;   // the errno of a failed read
        };

        struct MonitorOptions
        {
            bool json = false;
            std::optional<double> durationSeconds;
            double nominalFrequency = 0.0;
            int threads = 1;
            std::shared_ptr<MetricsServer> metrics;
        };

        MonitorOptions parseMonitorOptions (const CommandLine& line)
        {
            MonitorOptions options;
            options.json = line.has ("--json");

            if (const auto text = line.value ("--duration"); text && ! (options.durationSeconds = parseDurationSeconds (*text)))
                failUsage ("--duration takes a length such as 30s, 10m, 2h or 3d, from 0.001s to 3650d");

            if (const auto text = line.value ("--frequency"))
            {
                const auto value = parseNumber (*text);

                if (! value || *value <= 0.0)
                    failUsage ("--frequency takes a frequency in Hz above 0");

                options.nominalFrequency = *value;
            }

            if (const auto text = line.value ("--threads"))
            {
                const auto value = parseWholeNumber (*text);

                if (! value || *value < 1 || *value > 64)
                    failUsage ("--threads takes a whole number from 1 to 64");

                options.threads = (int) *value;
            }

            return options;
        }

        /** One run of the monitor as the command shows it: the clock, the stop signals and
            --duration, the status line, the events and the summary. */
        class MonitorRun final : public LiveSessionListener,
                                 public SessionControl
        {
        public:
            explicit MonitorRun (const MonitorOptions& runOptions) : options (runOptions), session (*this, runOptions.nominalFrequency, runOptions.threads)
            {
                catchStopSignals();
            }

            LiveSession& getSession() noexcept { return session; }

            void sessionBegan (const LiveMonitor& monitor) override
            {
                const auto& settings = monitor.getSettings();
                printer = std::make_unique<EventPrinter> (settings.sampleRate, options.json, start, showStatus);
                printer->metrics = options.metrics.get();

                if (options.metrics != nullptr)
                    options.metrics->begin (settings.sampleRate, settings.numChannels, start);
            }

            void eventFound (const Event& event) override { printer->eventFound (event); }

            void blockProcessed (const LiveMonitor& monitor) override
            {
                if (options.metrics != nullptr)
                    options.metrics->measured (monitor);

                if (showStatus && elapsedSeconds() >= nextStatus)
                {
                    nextStatus = std::floor (elapsedSeconds()) + 1.0;
                    std::fputs (("\r" + statusText (monitor, elapsedSeconds(), printer->total) + "\033[K").toRawUTF8(), stderr);
                    std::fflush (stderr);
                }
            }

            bool shouldStop() override
            {
                return stopSignal != 0 || (options.durationSeconds && elapsedSeconds() >= *options.durationSeconds);
            }

            /** At most until the end of --duration. */
            int waitMilliseconds (int longest) override
            {
                if (! options.durationSeconds)
                    return longest;

                return (int) juce::jlimit (0.0, (double) longest, std::ceil ((*options.durationSeconds - elapsedSeconds()) * 1000.0));
            }

            void clearStatusLine() const
            {
                if (showStatus)
                    std::fputs ("\r\033[K", stderr);
            }

            bool wasStopped() const noexcept { return stopSignal != 0; }

            bool hasDuration() const noexcept { return options.durationSeconds.has_value(); }

            int end()
            {
                clearStatusLine();
                session.finish();
                printSummary (session.getMonitor(), *printer, elapsedSeconds(), options.json);
                return printer->total > 0 ? exitGlitchesFound : exitSuccess;
            }

        private:
            double elapsedSeconds() const
            {
                return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks);
            }

            MonitorOptions options;
            juce::int64 startTicks = juce::Time::getHighResolutionTicks();
            juce::Time start = juce::Time::getCurrentTime();
            bool showStatus = isStandardErrorTerminal();
            double nextStatus = 1.0;
            LiveSession session;
            std::unique_ptr<EventPrinter> printer;
        };

        int monitorStandardInput (const CommandLine& line, const MonitorOptions& options)
        {
            if (line.operands().size() != 1 || line.operands().front() != "-")
                failUsage ("monitor reads standard input: give '-', or --device NAME");

            if (! line.has ("--raw") && (line.has ("--rate") || line.has ("--channels") || line.has ("--format")))
                failUsage ("--rate, --channels and --format describe a --raw stream; a WAV stream says them itself");

            auto decoder = line.has ("--raw") ? PcmStreamDecoder (parseRawFormat (line)) : PcmStreamDecoder();
            MonitorRun run (options);
            StandardInput input;
            const auto read = [&input] (char* buffer, size_t size, int timeoutMs) { return input.read (buffer, size, timeoutMs); };

            const auto end = runStreamSession (run.getSession(), decoder, read, run);

            if (end.decodeProblem.isNotEmpty())
            {
                run.clearStatusLine();
                printError ("standard input: " + end.decodeProblem);
                return exitFailure;
            }

            if (input.failure != 0)
                printError ("standard input could not be read: " + juce::String (std::strerror (input.failure)));

            if (end.leftoverBytes > 0)
            {
                run.clearStatusLine();
                printError ("standard input: the last " + juce::String (end.leftoverBytes) + " bytes do not make a whole frame and were left out");
            }

            if (! run.getSession().hasBegun())
            {
                if (run.wasStopped() || run.hasDuration())
                    return exitSuccess;

                if (input.failure == 0)
                    printError ("standard input: the stream ended before its header did");

                return exitFailure;
            }

            return run.end();
        }

        /** --rate and --channels of a device, with their defaults. */
        void parseDeviceFormat (const CommandLine& line, DeviceStream::Settings& settings)
        {
            if (const auto rate = line.value ("--rate"))
                settings.sampleRate = parseRate (*rate);

            if (const auto channels = line.value ("--channels"))
                settings.numChannels = parseChannels (*channels);
        }

        int monitorDevice (const DeviceStream::Settings& settings, const MonitorOptions& options)
        {
            DeviceStream device;

            if (const auto error = device.open (settings); error.isNotEmpty())
            {
                printError ("sound device: " + escapeControlCharacters (error));
                return exitFailure;
            }

            // The device gives floats: their resolution is finer than any converter's.
            MonitorRun run (options);
            run.getSession().begin (device.getSampleRate(), settings.numChannels, 24);

            if (! runDeviceSession (run.getSession(), device, run))
            {
                run.clearStatusLine();
                printError (escapeControlCharacters (settings.inputName) + ": the device stopped");
            }

            return run.end();
        }

        int listDevices()
        {
            const auto names = listAudioDevices();
            juce::String text;
            text << "Inputs:\n";

            for (const auto& name : names.inputs)
                text << "  " << escapeControlCharacters (name) << "\n";

            text << "Outputs:\n";

            for (const auto& name : names.outputs)
                text << "  " << escapeControlCharacters (name) << "\n";

            writeStandardOutput (text);
            return exitSuccess;
        }
    }

    int runMonitorCommand (const std::vector<juce::String>& arguments)
    {
        const CommandLine line (arguments, { { "--json", false },
                                             { "--duration", true },
                                             { "--frequency", true },
                                             { "--raw", false },
                                             { "--rate", true },
                                             { "--channels", true },
                                             { "--format", true },
                                             { "--device", true },
                                             { "--list-devices", false },
                                             { "--threads", true },
                                             { "--metrics", true },
                                             { "--name", true } });

        if (line.wantsHelp())
        {
            writeStandardOutput ("Usage: korvex-cli " + juce::String (monitorUsage) + "\n" + monitorHelp());
            return exitSuccess;
        }

        if (line.has ("--list-devices"))
            return listDevices();

        auto options = parseMonitorOptions (line);

        if (! startMetricsServer (line, options.metrics))
            return exitFailure;

        if (const auto deviceName = line.value ("--device"))
        {
            if (! line.operands().empty() || line.has ("--raw") || line.has ("--format"))
                failUsage ("--device reads a sound device: give no '-', --raw or --format");

            DeviceStream::Settings settings;
            settings.inputName = *deviceName;
            parseDeviceFormat (line, settings);
            return monitorDevice (settings, options);
        }

        return monitorStandardInput (line, options);
    }

    int runLoopbackCommand (const std::vector<juce::String>& arguments)
    {
        const CommandLine line (arguments, { { "--json", false },
                                             { "--duration", true },
                                             { "--frequency", true },
                                             { "--gain-db", true },
                                             { "--rate", true },
                                             { "--channels", true },
                                             { "--input", true },
                                             { "--output", true },
                                             { "--threads", true },
                                             { "--metrics", true },
                                             { "--name", true } });

        if (line.wantsHelp())
        {
            writeStandardOutput ("Usage: korvex-cli " + juce::String (loopbackUsage) + "\n" + loopbackHelp());
            return exitSuccess;
        }

        const auto input = line.value ("--input");
        const auto output = line.value ("--output");

        if (! input || ! output || ! line.operands().empty())
            failUsage ("loopback needs --output NAME and --input NAME (see monitor --list-devices)");

        const ToneSettings defaults;
        DeviceStream::Tone tone { *output, (double) defaults.frequency, juce::Decibels::decibelsToGain (defaults.gainDb, -1000.0) };

        if (const auto text = line.value ("--frequency"))
        {
            const auto value = parseNumber (*text);

            if (! value || *value <= 0.0 || *value > (double) ToneSettings::maxFrequency)
                failUsage ("--frequency takes a frequency in Hz above 0 and up to " + juce::String (ToneSettings::maxFrequency));

            tone.frequency = *value;
        }

        if (const auto text = line.value ("--gain-db"))
        {
            const auto value = parseNumber (*text);

            if (! value || *value > 0.0)
                failUsage ("--gain-db takes a level in dBFS of 0 or below, such as -1");

            tone.gain = juce::Decibels::decibelsToGain (*value, -1000.0);
        }

        DeviceStream::Settings settings;
        settings.inputName = *input;
        settings.tone = tone;
        parseDeviceFormat (line, settings);

        auto options = parseMonitorOptions (line);
        options.nominalFrequency = tone.frequency;

        if (! startMetricsServer (line, options.metrics))
            return exitFailure;

        return monitorDevice (settings, options);
    }
}
