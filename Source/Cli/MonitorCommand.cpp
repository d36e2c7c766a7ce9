#include "MonitorCommand.h"

#include "CliSupport.h"
#include "Engine/ErrorLog.h"
#include "Engine/LiveMonitor.h"
#include "Engine/ResultFormats.h"
#include "JsonText.h"
#include "ModelCommand.h"
#include "PcmStream.h"

#include <csignal>
#include <map>
#include <poll.h>
#include <unistd.h>

namespace korvex::cli
{
    const char* const monitorUsage = "monitor [--json] [--duration 30s|2h|3d] [--frequency HZ] "
                                     "[--raw --rate R --channels C --format s16|s24|s32|f32] -";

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

        juce::String monitorHelp()
        {
            juce::String help;
            help << "Watches a sine test tone as it arrives and prints each glitch the moment it is found:\n"
                 << "time since the start, wall-clock time, channel, type and size. A tone that stops or\n"
                 << "falls 20 dB is told once (toneLost) and again when it returns (toneBack). On a terminal a\n"
                 << "status line shows the tone of each channel and the events so far. The run ends with the\n"
                 << "stream, after --duration, or on Ctrl-C or SIGTERM, with a summary.\n"
                 << "  -            read a WAV stream from standard input (as arecord or sox write it)\n"
                 << "  --raw        headerless interleaved little-endian samples; needs --rate, --channels, --format\n"
                 << "  --rate       samples per second of a raw stream\n"
                 << "  --channels   1 to 64\n"
                 << "  --format     s16, s24, s32 or f32\n"
                 << "  --duration   how long to watch: a number with s, m, h or d (30s, 2h, 3d)\n"
                 << "  --frequency  the tone's nominal frequency, for the offset in ppm; default: the first\n"
                 << "               measurement rounded to whole hertz\n"
                 << "  --json       one JSON object per line: each event, then the summary\n"
                 << "Exit status: 0 no events, 1 events found, 2 usage error or a stream that could not be read.\n";
            return help;
        }

        std::optional<double> parseDurationSeconds (const juce::String& text)
        {
            const auto unit = text.getLastCharacter();
            const std::map<juce::juce_wchar, double> units { { 's', 1.0 }, { 'm', 60.0 }, { 'h', 3600.0 }, { 'd', 86400.0 } };
            const auto found = units.find (unit);
            const auto number = parseNumber (found != units.end() ? text.dropLastCharacters (1) : text);

            if (! number || *number <= 0.0)
                return {};

            return *number * (found != units.end() ? found->second : 1.0);
        }

        double toDecibels (double value)
        {
            return 20.0 * std::log10 (juce::jmax (value, 1.0e-12));
        }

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

                ++counts[event.channel][event.type];
                ++total;
                const auto wallClock = start + juce::RelativeTime::seconds ((double) event.position / sampleRate);

                if (json)
                {
                    auto line = eventToJson (event, sampleRate);
                    line.getDynamicObject()->setProperty ("channel", event.channel);
                    line.getDynamicObject()->setProperty ("wallClock", wallClock.toISO8601 (true));
                    writeStandardOutput (toJsonLine (line) + "\n");
                }
                else
                {
                    writeStandardOutput (wallClock.formatted ("%Y-%m-%d %H:%M:%S.") + juce::String (wallClock.getMilliseconds()).paddedLeft ('0', 3)
                                         + "  " + formatEvent (event, sampleRate) + "\n");
                }

                std::fflush (stdout);
            }

            std::map<int, std::map<EventType, juce::uint64>> counts;
            juce::uint64 total = 0;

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
                              + (state.hasTone ? juce::String (state.frequency, 2) + " Hz " + juce::String (toDecibels (state.amplitude), 1)
                                                     + " dBFS, noise " + juce::String (toDecibels (state.noiseRms), 1) + " dBFS"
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
                        entry->setProperty ("levelDb", state.frequency > 0.0 ? juce::var (toDecibels (state.amplitude)) : juce::var());
                        entry->setProperty ("noiseFloorDb", state.frequency > 0.0 ? juce::var (toDecibels (state.noiseRms)) : juce::var());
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
                    text << juce::String (state.frequency, 2) << "Hz at " << juce::String (toDecibels (state.amplitude), 1) << "dBFS, noise floor "
                         << juce::String (toDecibels (state.noiseRms), 1) << "dBFS, offset " << formatPpm (state.offsetPpm.value_or (0.0));
                else
                    text << "no tone";

                text << "; events: " << (found != printer.counts.end() ? countsText (found->second) : juce::String ("none")) << "\n";
            }

            if (const auto all = printer.counts.find (0); all != printer.counts.end())
                text << "All channels: " << countsText (all->second) << "\n";

            text << "Events Total: " << juce::String (printer.total) << "\n";
            writeStandardOutput (text);
        }

        StreamFormat parseRawFormat (const CommandLine& line)
        {
            const auto rate = line.value ("--rate");
            const auto channels = line.value ("--channels");
            const auto format = line.value ("--format");

            if (! rate || ! channels || ! format)
                failUsage ("--raw needs --rate, --channels and --format");

            const auto rateValue = parseWholeNumber (*rate);
            const auto channelValue = parseWholeNumber (*channels);
            const auto formatValue = parseSampleFormat (*format);

            if (! rateValue || *rateValue < 1000 || *rateValue > 768000)
                failUsage ("--rate takes a whole number from 1000 to 768000");

            if (! channelValue || *channelValue < 1 || *channelValue > 64)
                failUsage ("--channels takes a whole number from 1 to 64");

            if (! formatValue)
                failUsage ("--format takes s16, s24, s32 or f32");

            return { (double) *rateValue, (int) *channelValue, *formatValue };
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

                failed = got < 0;
                return {};
            }

            bool failed = false;
        };
    }

    int runMonitorCommand (const std::vector<juce::String>& arguments)
    {
        const CommandLine line (arguments, { { "--json", false },
                                             { "--duration", true },
                                             { "--frequency", true },
                                             { "--raw", false },
                                             { "--rate", true },
                                             { "--channels", true },
                                             { "--format", true } });

        if (line.wantsHelp())
        {
            writeStandardOutput ("Usage: korvex-cli " + juce::String (monitorUsage) + "\n" + monitorHelp());
            return exitSuccess;
        }

        if (line.operands().size() != 1 || line.operands().front() != "-")
            failUsage ("monitor reads standard input: give '-'");

        if (! line.has ("--raw") && (line.has ("--rate") || line.has ("--channels") || line.has ("--format")))
            failUsage ("--rate, --channels and --format describe a --raw stream; a WAV stream says them itself");

        std::optional<double> durationSeconds;

        if (const auto text = line.value ("--duration"); text && ! (durationSeconds = parseDurationSeconds (*text)))
            failUsage ("--duration takes a length such as 30s, 10m, 2h or 3d");

        double nominalFrequency = 0.0;

        if (const auto text = line.value ("--frequency"))
        {
            const auto value = parseNumber (*text);

            if (! value || *value <= 0.0)
                failUsage ("--frequency takes a frequency in Hz above 0");

            nominalFrequency = *value;
        }

        const bool json = line.has ("--json");
        auto decoder = line.has ("--raw") ? PcmStreamDecoder (parseRawFormat (line)) : PcmStreamDecoder();

        catchStopSignals();
        const auto startTicks = juce::Time::getHighResolutionTicks();
        const auto elapsedSeconds = [&] { return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks); };
        const auto start = juce::Time::getCurrentTime();
        const bool showStatus = isStandardErrorTerminal();
        double nextStatus = 1.0;

        std::unique_ptr<LiveMonitor> monitor;
        std::unique_ptr<EventPrinter> printer;
        std::vector<char> buffer (1 << 16);
        std::vector<float> frames;
        StandardInput input;

        while (stopSignal == 0 && ! (durationSeconds && elapsedSeconds() >= *durationSeconds))
        {
            auto waitMs = 100;

            if (durationSeconds)
                waitMs = juce::jlimit (0, 100, (int) std::ceil ((*durationSeconds - elapsedSeconds()) * 1000.0));

            const auto got = input.read (buffer.data(), buffer.size(), waitMs);

            if (! got)
                break;

            frames.clear();

            if (! decoder.addBytes (buffer.data(), *got, frames))
            {
                printError ("standard input: " + decoder.getProblem());
                return exitFailure;
            }

            if (decoder.hasFormat() && monitor == nullptr)
            {
                const auto& format = decoder.getFormat();
                monitor = std::make_unique<LiveMonitor> (
                    LiveMonitor::Settings { format.sampleRate, format.numChannels, format.bitsPerSample(), nominalFrequency });
                printer = std::make_unique<EventPrinter> (format.sampleRate, json, start, showStatus);
            }

            if (monitor != nullptr && ! frames.empty())
                monitor->processInterleaved (frames.data(), (int) (frames.size() / (size_t) monitor->getSettings().numChannels), *printer);

            if (showStatus && monitor != nullptr && elapsedSeconds() >= nextStatus)
            {
                nextStatus = std::floor (elapsedSeconds()) + 1.0;
                std::fputs (("\r" + statusText (*monitor, elapsedSeconds(), printer->total) + "\033[K").toRawUTF8(), stderr);
                std::fflush (stderr);
            }

            if (decoder.reachedEndOfData())
                break;
        }

        if (showStatus)
            std::fputs ("\r\033[K", stderr);

        if (input.failed)
            printError ("standard input could not be read: " + juce::String (std::strerror (errno)));

        if (monitor == nullptr)
        {
            if (stopSignal != 0 || durationSeconds)
                return exitSuccess;

            if (! input.failed)
                printError ("standard input: the stream ended before its header did");

            return exitFailure;
        }

        monitor->finish (*printer);
        printSummary (*monitor, *printer, elapsedSeconds(), json);
        return printer->total > 0 ? exitGlitchesFound : exitSuccess;
    }
}
