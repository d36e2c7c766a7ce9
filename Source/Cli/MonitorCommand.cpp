#include "MonitorCommand.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/JsonText.h"
#include "CliSupport/LiveText.h"
#include "Engine/Core/ResultFormats.h"
#include "Engine/Live/LiveMonitor.h"
#include "Engine/Tone/ToneWriter.h"
#include "Live/DeviceStream.h"
#include "MetricsOptions.h"
#include "Output/EventText.h"
#include "Output/ResultJson.h"

#include <csignal>
#include <deque>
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
        volatile std::sig_atomic_t terminalResized = 1;   // the width is read before the first status line

        void requestStop (int signalNumber)
        {
            stopSignal = signalNumber;
        }

        void noteResize (int)
        {
            terminalResized = 1;
        }

        /** The status line follows the terminal's width; a wait for input ends at a resize. */
        void catchResizes()
        {
            struct sigaction action
            {};
            action.sa_handler = noteResize;
            sigemptyset (&action.sa_mask);
            ::sigaction (SIGWINCH, &action, nullptr);
        }

        /** After the summary, a run that a signal stopped ends by that signal, so the caller
            sees 130 for Ctrl-C and 143 for SIGTERM, as a shell reports them. */
        int endBySignal (int signalNumber)
        {
            finishStandardOutput();
            ::signal (signalNumber, SIG_DFL);
            ::raise (signalNumber);
            return 128 + signalNumber;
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

        /** When the samples of the stream arrived: the wall-clock time of each block's end,
            for the last minute of the stream, so that an event settled seconds later is
            dated by its samples. */
        class ArrivalTimes
        {
        public:
            explicit ArrivalTimes (double rate) : keptSamples ((juce::uint64) (60.0 * rate)) {}

            void arrived (juce::uint64 endPosition, juce::Time time)
            {
                if (! blocks.empty() && blocks.back().first >= endPosition)
                    return;

                blocks.emplace_back (endPosition, time);

                while (blocks.size() > 1 && blocks.front().first + keptSamples < endPosition)
                    blocks.pop_front();
            }

            /** When the sample at this position arrived; now when that is not known. */
            juce::Time arrivalOf (juce::uint64 position) const
            {
                const auto found = std::upper_bound (blocks.begin(), blocks.end(), position,
                                                     [] (juce::uint64 p, const std::pair<juce::uint64, juce::Time>& block) { return p < block.first; });
                return found != blocks.end() ? found->second : juce::Time::getCurrentTime();
            }

        private:
            std::deque<std::pair<juce::uint64, juce::Time>> blocks;
            juce::uint64 keptSamples;
        };

        /** Prints the events as they come and counts them by channel and type. An event's
            wall-clock time is the start of the run plus its position at the stream's rate,
            or, for a stream that comes faster than real time, when its samples arrived:
            never a time still to come. */
        class EventPrinter final : public EventSink
        {
        public:
            EventPrinter (double rate, bool asJson, juce::Time startTime, bool statusLineShown)
                : sampleRate (rate), json (asJson), start (startTime), clearStatusLine (statusLineShown), arrivals (rate), repeats (rate)
            {}

            void eventFound (const Event& event) override
            {
                if (! event.revision)
                {
                    ++counts[event.channel][event.type];
                    ++total;
                }

                if (metrics != nullptr)
                    metrics->eventFound (event);

                if (json)
                {
                    auto line = eventToJson (event, sampleRate);
                    line.getDynamicObject()->setProperty ("channel", event.channel);
                    line.getDynamicObject()->setProperty ("wallClock", wallClockOf (event.position).toISO8601 (true));

                    if (event.revision)
                        line.getDynamicObject()->setProperty ("revision", true);

                    printLine (toJsonLine (line));
                    return;
                }

                // An event told early and measured otherwise once its stretch settled: told
                // again as it is, outside the count of repeats.
                if (event.revision)
                {
                    printLine (wallClockText (event.position) + "  " + formatEvent (event, sampleRate) + ", settled");
                    return;
                }

                std::vector<RepeatedEvents::Report> reports;
                const auto shown = repeats.take (event, reports);
                printRepeats (reports);

                if (shown)
                    printLine (wallClockText (event.position) + "  " + formatEvent (event, sampleRate));
            }

            /** The stream's samples up to this position arrived now. */
            void arrived (juce::uint64 position)
            {
                arrivals.arrived (position, juce::Time::getCurrentTime());
                std::vector<RepeatedEvents::Report> reports;
                repeats.reached (position, reports);
                printRepeats (reports);
            }

            /** The stream ended: the repeats still counted are told. */
            void finish()
            {
                std::vector<RepeatedEvents::Report> reports;
                repeats.finish (reports);
                printRepeats (reports);
            }

            std::map<int, std::map<EventType, juce::uint64>> counts;
            juce::uint64 total = 0;
            MetricsServer* metrics = nullptr;

        private:
            juce::Time wallClockOf (juce::uint64 position) const
            {
                const auto nominal = start + juce::RelativeTime::seconds ((double) position / sampleRate);
                const auto arrival = arrivals.arrivalOf (position);
                return arrival < nominal ? arrival : nominal;
            }

            juce::String wallClockText (juce::uint64 position) const
            {
                const auto wallClock = wallClockOf (position);
                return wallClock.formatted ("%Y-%m-%d %H:%M:%S.") + juce::String (wallClock.getMilliseconds()).paddedLeft ('0', 3);
            }

            void printRepeats (const std::vector<RepeatedEvents::Report>& reports)
            {
                for (const auto& report : reports)
                    printLine (wallClockText (report.last.position) + "  Channel " + juce::String (report.last.channel) + ", "
                               + eventTime (report.last, sampleRate) + ", sample " + juce::String (report.last.position) + ", "
                               + RepeatedEvents::describe (report, sampleRate));
            }

            void printLine (const juce::String& line)
            {
                // The status line comes back within a second, below the event.
                if (clearStatusLine)
                    std::fputs ("\r\033[K", stderr);

                writeStandardOutput (line + "\n");
                flushStandardOutput();
            }

            double sampleRate;
            bool json;
            juce::Time start;
            bool clearStatusLine;
            ArrivalTimes arrivals;
            RepeatedEvents repeats;
        };

        juce::String countsText (const std::map<EventType, juce::uint64>& counts)
        {
            juce::StringArray parts;

            for (const auto& [type, count] : counts)
                parts.add (juce::String (eventTypeName (type)) + " " + juce::String (count));

            return parts.joinIntoString (", ");
        }

        juce::String statusText (const LiveMonitor& monitor, juce::uint64 events, int columns)
        {
            std::vector<ChannelReading> readings;

            for (int c = 0; c < monitor.getSettings().numChannels; ++c)
            {
                const auto state = monitor.getChannelState (c);
                readings.push_back ({ state.hasTone, state.frequency, toDecibels (state.amplitude, silenceDb), toDecibels (state.noiseRms, silenceDb) });
            }

            return fitStatusLine ((double) monitor.getPosition() / monitor.getSettings().sampleRate, readings, events, columns);
        }

        /** How a run ended, for its summary. */
        struct RunEnd
        {
            std::vector<bool> toneAtEnd;   // each channel's, before the end settled what was held back
            double wallSeconds = 0.0;
        };

        int countWithoutTone (const RunEnd& end)
        {
            return (int) std::count (end.toneAtEnd.begin(), end.toneAtEnd.end(), false);
        }

        void printSummary (const LiveMonitor& monitor, const EventPrinter& printer, const RunEnd& end, bool json)
        {
            const auto& settings = monitor.getSettings();
            const auto streamMs = samplesToMilliseconds (monitor.getPosition(), settings.sampleRate);
            const auto streamSeconds = (double) monitor.getPosition() / settings.sampleRate;

            if (json)
            {
                auto* summary = new juce::DynamicObject();
                juce::var root (summary);
                summary->setProperty ("type", "summary");
                summary->setProperty ("duration", formatLength (streamMs));
                summary->setProperty ("samples", (juce::int64) monitor.getPosition());
                summary->setProperty ("sampleRate", settings.sampleRate);
                summary->setProperty ("wallSeconds", end.wallSeconds);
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
                        entry->setProperty ("toneAtEnd", (bool) end.toneAtEnd[(size_t) c - 1]);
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
                summary->setProperty ("channelsWithoutTone", countWithoutTone (end));
                writeStandardOutput (toJsonLine (root) + "\n");
                return;
            }

            juce::String text;
            text << "Duration: " << formatLength (streamMs) << " (" << juce::String (monitor.getPosition()) << " samples at "
                 << formatKilohertz (settings.sampleRate) << ")\n";

            // A second's slack for the reads and the start: only a stream clearly ahead of the clock.
            if (streamSeconds > end.wallSeconds + 1.0)
                text << "Not live: the stream came faster than real time (in " << juce::String (end.wallSeconds, 1)
                     << " s); event times are when their samples arrived\n";

            for (int c = 0; c < settings.numChannels; ++c)
            {
                const auto state = monitor.getChannelState (c);
                const auto found = printer.counts.find (c + 1);
                text << "Channel " << (c + 1) << ": ";

                if (state.frequency > 0.0)
                    text << formatHertz (state.frequency, 2) << " at " << formatDbfs (toDecibels (state.amplitude, silenceDb)) << ", noise floor "
                         << formatDbfs (toDecibels (state.noiseRms, silenceDb)) << ", offset " << formatPpm (state.offsetPpm.value_or (0.0))
                         << (end.toneAtEnd[(size_t) c] ? "" : ", no tone at the end");
                else
                    text << "no tone";

                text << "; events: " << (found != printer.counts.end() ? countsText (found->second) : juce::String ("none")) << "\n";
            }

            if (const auto all = printer.counts.find (0); all != printer.counts.end())
                text << "All channels: " << countsText (all->second) << "\n";

            text << "Events Total: " << juce::String (printer.total) << "\n";

            if (const auto withoutTone = countWithoutTone (end); withoutTone > 0)
                text << "Channels Without Tone: " << withoutTone << "\n";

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

                if (showStatus)
                    catchResizes();
            }

            LiveSession& getSession() noexcept { return session; }

            void sessionBegan (const LiveMonitor& monitor) override
            {
                const auto& settings = monitor.getSettings();
                printer = std::make_unique<EventPrinter> (settings.sampleRate, options.json, start, showStatus);
                printer->metrics = options.metrics.get();

                if (options.durationSeconds)
                    session.limitLength ((juce::uint64) std::llround (*options.durationSeconds * settings.sampleRate));

                if (options.metrics != nullptr)
                    options.metrics->begin (settings.sampleRate, settings.numChannels, start);
            }

            void eventFound (const Event& event) override { printer->eventFound (event); }

            void blockProcessed (const LiveMonitor& monitor) override
            {
                printer->arrived (monitor.getPosition());

                if (options.metrics != nullptr)
                    options.metrics->measured (monitor);

                if (showStatus && (elapsedSeconds() >= nextStatus || terminalResized != 0))
                {
                    if (terminalResized != 0)
                    {
                        terminalResized = 0;
                        columns = terminalColumns();
                    }

                    nextStatus = std::floor (elapsedSeconds()) + 1.0;
                    // One column short of the width: a line that reaches the last column wraps on some terminals.
                    std::fputs (("\r" + statusText (monitor, printer->total, columns - 1) + "\033[K").toRawUTF8(), stderr);
                    std::fflush (stderr);
                }
            }

            bool shouldStop() override { return stopSignal != 0; }

            int waitMilliseconds (int longest) override { return longest; }

            void clearStatusLine() const
            {
                if (showStatus)
                    std::fputs ("\r\033[K", stderr);
            }

            bool wasStopped() const noexcept { return stopSignal != 0; }

            /** A failure of the stream: its message, then exit status 2, or the signal's
                own status when a signal stopped it. */
            int fail (const juce::String& message)
            {
                clearStatusLine();
                printError (message);
                return wasStopped() ? endBySignal (stopSignal) : exitFailure;
            }

            int end()
            {
                clearStatusLine();
                const auto& monitor = session.getMonitor();
                RunEnd runEnd;

                for (int c = 0; c < monitor.getSettings().numChannels; ++c)
                    runEnd.toneAtEnd.push_back (monitor.getChannelState (c).hasTone);

                session.finish();
                printer->finish();
                runEnd.wallSeconds = elapsedSeconds();
                printSummary (monitor, *printer, runEnd, options.json);

                if (wasStopped())
                    return endBySignal (stopSignal);

                // A channel whose tone is missing at the end was not watched to the end: no pass.
                return printer->total > 0 || countWithoutTone (runEnd) > 0 ? exitGlitchesFound : exitSuccess;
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
            int columns = 80;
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
                return run.fail ("standard input: " + end.decodeProblem);

            if (input.failure != 0)
                printError ("standard input could not be read: " + juce::String (std::strerror (input.failure)));

            if (end.leftoverBytes > 0)
            {
                run.clearStatusLine();
                printError ("standard input: the last " + juce::String (end.leftoverBytes) + " bytes do not make a whole frame and were left out");
            }

            // A stream without a header or a sample is no run, however it ended.
            if (! decoder.hasFormat())
                return run.fail (run.wasStopped() ? "standard input: stopped before the stream's header came"
                                                  : "standard input: the stream ended before its header did");

            if (! run.getSession().hasBegun() || run.getSession().getMonitor().getPosition() == 0)
                return run.fail (run.wasStopped() ? "standard input: stopped before the first sample came"
                                                  : "standard input: the stream holds no samples");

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

            if (run.getSession().getMonitor().getPosition() == 0)
                return run.fail (escapeControlCharacters (settings.inputName) + ": the device delivered no samples");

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
