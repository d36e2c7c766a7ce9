/*
 * Runs the live monitor on standard input or a sound device, and the loopback test that also plays
 * a tone. Both commands parse their options, start the metrics server if asked, and hand over to a
 * MonitorRun, which listens to a LiveSession and controls when it stops. Signal handlers only set
 * two shared flags; the run reads them between blocks. A run ends through end(), with a summary,
 * or through fail(), with a message, and either may finish the process by the signal that stopped
 * it.
 */
#include "MonitorCommand.h"

#include "CliSupport/CliSupport.h"
#include "Engine/Core/ResultFormats.h"
#include "Engine/Tone/ToneWriter.h"
#include "Live/DeviceStream.h"
#include "MetricsOptions.h"
#include "MonitorOptions.h"
#include "MonitorOutput.h"

#include <csignal>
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
        // Written by a signal handler and read by the run, which is what volatile sig_atomic_t is
        // for. 0 means no stop was asked for; otherwise it holds the signal's number, which
        // endBySignal needs later.
        volatile std::sig_atomic_t stopSignal = 0;
        volatile std::sig_atomic_t terminalResized = 1;   // the width is read before the first status line

        void requestStop (int signalNumber)
        {
            // Only stores the number: printing a summary is not allowed inside a signal handler,
            // so the run does that after it sees the flag.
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
            // Output still in a buffer has to leave first, because the signal's default action
            // ends the process without flushing it.
            finishStandardOutput();
            ::signal (signalNumber, SIG_DFL);
            ::raise (signalNumber);
            // Reached only if the raise does not end the process, for example when the signal is
            // blocked. The status is then the one a shell would show: 128 + 2 = 130.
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

                // The first call only asks for the present handler. A shell without job control
                // starts background commands with SIGINT ignored, and replacing that would let a
                // Ctrl-C meant for another command stop this one.
                if (::sigaction (signalNumber, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
                    ::sigaction (signalNumber, &action, nullptr);
            }
        }

        /** The standard input's next piece: waits at most timeoutMs, and gives an empty
            piece when nothing came or a signal came, none at the end or on a failure. */
        class StandardInput
        {
        public:
            std::optional<size_t> read (char* buffer, size_t size, int timeoutMs)
            {
                pollfd input { STDIN_FILENO, POLLIN, 0 };

                // poll gives 0 on a timeout and -1 when a signal interrupts it. Both become an
                // empty piece, which lets the caller look at the stop flag and come back.
                if (::poll (&input, 1, timeoutMs) <= 0)
                    return size_t (0);

                // Called only after poll reports something, so it does not wait for data. A closed
                // pipe also wakes poll, and read then gives 0.
                const auto got = ::read (STDIN_FILENO, buffer, size);

                if (got > 0)
                    return (size_t) got;

                // Neither of these is a failure: the call was interrupted or had nothing to give
                // yet, so the next round tries again.
                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                    return size_t (0);

                // The end of the stream and a failed read both return nothing; this field tells
                // them apart, staying 0 at a plain end.
                if (got < 0)
                    failure = errno;

                return {};
            }

            int failure = 0;   // the errno of a failed read
        };

        /** One run of the monitor as the command shows it: the clock, the stop signals and
            --duration, the status line, the events and the summary. */
        class MonitorRun final : public LiveSessionListener,
                                 public SessionControl
        {
        public:
            // The session receives a reference to this object while it is still being built. The
            // printer does not exist until sessionBegan, which must therefore come before any
            // event or block.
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
                // Made here and not in the constructor, because a WAV stream tells its sample rate
                // only in its header.
                printer = std::make_unique<EventPrinter> (settings.sampleRate, options.json, start, showStatus);
                // A bare pointer: the shared_ptr in options keeps the server alive, and options is
                // declared before printer, so it is destroyed after it.
                printer->metrics = options.metrics.get();

                // Turns the duration into samples, rounded to the nearest: 2.5 seconds at 44100 Hz
                // become 110250. The limit thus follows the audio received, not the wall clock.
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

                // Redraws when the next full second is reached or the terminal changed its width.
                // The resize flag starts at 1, so the first block draws a line without waiting for
                // a second to pass.
                if (showStatus && (elapsedSeconds() >= nextStatus || terminalResized != 0))
                {
                    if (terminalResized != 0)
                    {
                        // Cleared before the width is read: a resize that comes in between sets it
                        // again and is handled at the next block. The other order could lose it.
                        terminalResized = 0;
                        columns = terminalColumns();
                    }

                    // Rounds up to the next whole second: a line drawn at 3.4 seconds makes 4.0
                    // the next. After a long pause there is one redraw, not one for each second
                    // missed.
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
                // Goes back to the first column and erases the line, so a message does not run
                // into the status text. Without a terminal nothing is written, and a redirected
                // standard error gets no control codes.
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
                // With a stop signal this call normally does not return, so the message has to be
                // printed before it.
                return wasStopped() ? endBySignal (stopSignal) : exitFailure;
            }

            // Order matters here: the tone states are read, the session finishes, the printer
            // finishes, and the summary is printed before a stop signal is raised again, since
            // that ends the process.
            int end()
            {
                clearStatusLine();
                const auto& monitor = session.getMonitor();
                RunEnd runEnd;

                // Taken before session.finish(), so the verdict rests on the channels as the last
                // block left them.
                for (int c = 0; c < monitor.getSettings().numChannels; ++c)
                    runEnd.toneAtEnd.push_back (monitor.getChannelState (c).hasTone);

                // Finished before the printer, so that an event the session may still report finds
                // the printer open.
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

            // Members are built in this order. The session comes after the clock, the flags and
            // the options, and the printer after the session, so the printer is also the first to
            // go.
            MonitorOptions options;
            // Elapsed time is counted in ticks, so setting the computer's clock during a run does
            // not change it. The calendar time below is passed on as the run's start.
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

            // With --raw the format comes from the options and is known at once; otherwise the
            // decoder has no format until the stream's header has been read.
            auto decoder = line.has ("--raw") ? PcmStreamDecoder (parseRawFormat (line)) : PcmStreamDecoder();
            MonitorRun run (options);
            StandardInput input;
            // The lambda refers to input, which has to outlive the session call below. Its failure
            // field is read after that call.
            const auto read = [&input] (char* buffer, size_t size, int timeoutMs) { return input.read (buffer, size, timeoutMs); };

            const auto end = runStreamSession (run.getSession(), decoder, read, run);

            if (end.decodeProblem.isNotEmpty())
                return run.fail ("standard input: " + end.decodeProblem);

            if (input.failure != 0)
                printError ("standard input could not be read: " + juce::String (std::strerror (input.failure)));

            // Counts the bytes after the last whole frame: 16-bit stereo has 4 bytes a frame, so a
            // stream of 10 bytes leaves 2 over. This is only a notice, and the run goes on to its
            // summary.
            if (end.leftoverBytes > 0)
            {
                run.clearStatusLine();
                printError ("standard input: the last " + juce::String (end.leftoverBytes) + " bytes do not make a whole frame and were left out");
            }

            // A stream without a header or a sample is no run, however it ended.
            if (! decoder.hasFormat())
                return run.fail (run.wasStopped() ? "standard input: stopped before the stream's header came"
                                                  : "standard input: the stream ended before its header did");

            // The left side guards the right: the monitor is not asked for its position before the
            // session has begun.
            if (! run.getSession().hasBegun() || run.getSession().getMonitor().getPosition() == 0)
                return run.fail (run.wasStopped() ? "standard input: stopped before the first sample came"
                                                  : "standard input: the stream holds no samples");

            return run.end();
        }

        int monitorDevice (const DeviceStream::Settings& settings, const MonitorOptions& options)
        {
            DeviceStream device;

            // Opened before the MonitorRun is made, so a device that fails to open needs no
            // summary, and the run's clock does not count the time it takes to open.
            if (const auto error = device.open (settings); error.isNotEmpty())
            {
                printError ("sound device: " + escapeControlCharacters (error));
                return exitFailure;
            }

            // The device gives floats: their resolution is finer than any converter's.
            MonitorRun run (options);
            // A device has no header to wait for, so the session begins here by hand. The rate is
            // the one the open device reports; the channel count is the one asked for.
            run.getSession().begin (device.getSampleRate(), settings.numChannels, 24);

            if (! runDeviceSession (run.getSession(), device, run))
            {
                run.clearStatusLine();
                printError (escapeControlCharacters (settings.inputName) + ": the device stopped");
            }

            // With no samples there is nothing to judge, so this ends as a failure and not as a
            // pass.
            if (run.getSession().getMonitor().getPosition() == 0)
                return run.fail (escapeControlCharacters (settings.inputName) + ": the device delivered no samples");

            return run.end();
        }

        int listDevices()
        {
            const auto names = listAudioDevices();
            juce::String text;
            text << "Inputs:\n";

            // Names come from the system, so control characters are escaped before they reach the
            // terminal.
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
        // The flag beside each name tells whether the option takes a value, as --rate does and
        // --json does not.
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

        // Answered before the other options are parsed, so a listing neither starts a metrics
        // server nor needs an input.
        if (line.has ("--list-devices"))
            return listDevices();

        auto options = parseMonitorOptions (line);

        // Fills options.metrics, so it must run before options is handed on: MonitorRun copies it,
        // pointer included.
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

        // Both names are required, and a stray operand is refused as well, since loopback reads no
        // stream or file.
        if (! input || ! output || ! line.operands().empty())
            failUsage ("loopback needs --output NAME and --input NAME (see monitor --list-devices)");

        const ToneSettings defaults;
        // JUCE treats a level at or below the second argument as silence, and its own default is
        // -100 dB. With -1000, a level of -120 dB still gives a gain of 0.000001 and not 0.
        DeviceStream::Tone tone { *output, (double) defaults.frequency, juce::Decibels::decibelsToGain (defaults.gainDb, -1000.0) };

        if (const auto text = line.value ("--frequency"))
        {
            // Unlike generate, which takes whole hertz only, this accepts decimals and fractions,
            // so 997.5 is a valid frequency here.
            const auto value = parseNumber (*text);

            if (! value || *value <= 0.0 || *value > (double) ToneSettings::maxFrequency)
                failUsage ("--frequency takes a frequency in Hz above 0 and up to " + juce::String (ToneSettings::maxFrequency));

            tone.frequency = *value;
        }

        if (const auto text = line.value ("--gain-db"))
        {
            // A level of 0 dB gives a gain of 1, the full scale; anything above it is refused.
            const auto value = parseNumber (*text);

            if (! value || *value > 0.0)
                failUsage ("--gain-db takes a level in dBFS of 0 or below, such as -1");

            tone.gain = juce::Decibels::decibelsToGain (*value, -1000.0);
        }

        DeviceStream::Settings settings;
        settings.inputName = *input;
        // Copied into the settings here, so changes to tone have to be made above this line.
        settings.tone = tone;
        parseDeviceFormat (line, settings);

        auto options = parseMonitorOptions (line);
        // Set even when --frequency is absent, so the monitor expects the frequency that is
        // played, default included.
        options.nominalFrequency = tone.frequency;

        // Comes after the option checks above, so a usage error found there ends the command
        // before a port is opened.
        if (! startMetricsServer (line, options.metrics))
            return exitFailure;

        return monitorDevice (settings, options);
    }
}
