/*
 * Runs the command-line program as a real process and checks what it serves and what it refuses.
 * The first test feeds a WAV stream through a pipe while a Prometheus server scrapes the program's
 * metrics; the test polls the server's HTTP API until the expected counts and alert appear, and
 * only then closes the pipe and collects the exit status. The second runs short shell commands and
 * checks exit codes and messages. Processes, pipes and sockets are handled with POSIX and Linux
 * calls, and child processes are ended and reaped before the temporary folder goes.
 */
#include "TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvex;
using namespace korvex::test;

namespace
{
    /** A program run by the test: its standard input a pipe that the test writes and
        closes, or nothing; its output in a file. Ended with SIGTERM and reaped when it goes. */
    class Child
    {
    public:
        // The first argument must be a path, as execv does not search PATH. When the pipe or the
        // fork fails, pid stays or becomes -1 and started() tells.
        Child (const std::vector<std::string>& arguments, const juce::File& output, bool pipedInput)
        {
            int fds[2] = { -1, -1 };

            // Close-on-exec keeps the pipe's ends out of other programs started later. If the
            // server inherited a copy of the write end, the monitor would never see its input end.
            // The copy that dup2 makes as descriptor 0 loses the flag and survives.
            if (pipedInput && ::pipe2 (fds, O_CLOEXEC) != 0)
                return;

            // The argument list and the output path are prepared before the fork, since a child
            // forked from a process with several threads must not allocate memory before it calls
            // exec.
            std::vector<char*> argv;

            for (const auto& argument : arguments)
                argv.push_back (const_cast<char*> (argument.c_str()));

            argv.push_back (nullptr);
            const auto outputPath = output.getFullPathName().toStdString();
            pid = ::fork();

            if (pid == 0)
            {
                // Should the test itself crash, the program goes with it.
                ::prctl (PR_SET_PDEATHSIG, SIGTERM);
                const auto in = pipedInput ? fds[0] : ::open ("/dev/null", O_RDONLY);
                // Opened once and duplicated for both output streams, so they share one file
                // position and do not overwrite each other.
                const auto out = ::open (outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2 (in, 0);
                ::dup2 (out, 1);
                ::dup2 (out, 2);
                ::execv (argv[0], argv.data());
                ::_exit (127);
            }

            // The parent gives up the read end. Were it kept open, a write after the program's
            // death would fill the pipe and block instead of failing.
            if (pipedInput)
            {
                ::close (fds[0]);
                input = fds[1];
            }
        }

        ~Child()
        {
            // Closing comes first, so that a program reading its input sees the end before the
            // signal arrives.
            closeInput();

            // The guard matters: kill with -1 would signal every process this user may signal.
            // wait() sets pid to -1, so a program already waited for is left alone.
            if (pid > 0)
            {
                ::kill (pid, SIGTERM);
                wait();
            }
        }

        // Tells that the fork succeeded, not that the program could be run: a failed exec shows up
        // later as exit status 127.
        bool started() const noexcept { return pid > 0; }

        /** All of it, unless the program has gone (SIGPIPE is ignored meanwhile). */
        bool write (const void* data, size_t size)
        {
            // By default SIGPIPE would end the whole test process. Ignored, the write fails and
            // the loop stops. The setting is process-wide, so the former handler is put back
            // before returning.
            const auto previous = std::signal (SIGPIPE, SIG_IGN);
            auto* bytes = static_cast<const char*> (data);

            while (size > 0)
            {
                // A pipe may take just part of the data, and a full one blocks until the program
                // reads, so the stream goes out at the reader's pace.
                const auto written = ::write (input, bytes, size);

                if (written < 0 && errno == EINTR)
                    continue;

                if (written <= 0)
                    break;

                bytes += written;
                size -= (size_t) written;
            }

            std::signal (SIGPIPE, previous);
            return size == 0;
        }

        void closeInput()
        {
            // Leaves -1 behind, so the call at destruction does nothing after an explicit close.
            if (input >= 0)
                ::close (std::exchange (input, -1));
        }

        /** The exit status, or -1 for a program a signal ended. */
        int wait()
        {
            int status = 0;

            // The pid is given up before waiting, because the system may reuse the number once the
            // child is reaped. A second call returns -1.
            if (pid <= 0 || ::waitpid (std::exchange (pid, -1), &status, 0) < 0)
                return -1;

            return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        }

    private:
        pid_t pid = -1;
        int input = -1;
    };

    juce::String findProgram (const juce::String& name)
    {
        // The shell prints the path it would run, or nothing when there is no such program.
        return runCommand ("command -v " + name).output.trim();
    }

    /** A JSON answer from a local HTTP server, or nothing while it cannot give one. */
    juce::var getJson (const juce::URL& url)
    {
        const auto stream = url.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                       .withConnectionTimeoutMs (10000));
        // No connection and unparsable text both give a void var. Looking up members in it gives
        // void again, so callers need only check the array at the end.
        return stream != nullptr ? juce::JSON::parse (stream->readEntireStreamAsString()) : juce::var();
    }

    /** Asks again every 200 ms until the answer is yes or the deadline passes: a busy
        machine is given all the time the test has. */
    bool pollUntil (juce::Time deadline, const std::function<bool()>& answer)
    {
        // The question is put before the clock is read, so it is asked at least once even when
        // earlier polls have used up the deadline.
        while (! answer())
        {
            if (juce::Time::getCurrentTime() > deadline)
                return false;

            juce::Thread::sleep (200);
        }

        return true;
    }

    /** A stream as a recorder writes it to a pipe: a WAV header whose sizes say "unknown". */
    juce::MemoryBlock streamingWav (const juce::File& file, size_t& dataOffset)
    {
        juce::MemoryBlock stream;
        file.loadFileAsData (stream);
        auto* p = static_cast<unsigned char*> (stream.getData());
        const auto setUnknown = [p] (size_t at) { std::memset (p + at, 0xff, 4); };

        // Walks the chunks from byte 12, after "RIFF", its size and "WAVE"; each step is the
        // 8-byte chunk header plus the chunk's size. With just a 16-byte fmt chunk in front,
        // "data" stands at 12 + 8 + 16 = 36, its size at 40 and the samples at 44.
        for (size_t i = 12; i + 8 <= stream.getSize(); i += 8 + (size_t) juce::ByteOrder::littleEndianInt (p + i + 4))
        {
            if (std::memcmp (p + i, "data", 4) == 0)
            {
                setUnknown (i + 4);
                // Left untouched when there is no data chunk, which is why the caller starts from
                // 0 and asserts that it grew.
                dataOffset = i + 8;
                break;
            }
        }

        setUnknown (4);
        return stream;
    }

    class MetricsCli : public ::testing::Test
    {
    protected:
        TempFolder temp;

        ProcessResult shell (const juce::String& command)
        {
            // Changes to the temporary folder so commands can name files there directly, and puts
            // the program's path in $cli. The single quotes keep paths with spaces whole.
            return runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'') + " && cli="
                               + juce::String (KORVEX_CLI_PATH).quoted ('\'') + " && " + command);
        }
    };
}

TEST_F (MetricsCli, APrometheusServerScrapesTheMonitorsEventsAndAlertsOnThem)
{
    const auto prometheus = findProgram ("prometheus");

    if (prometheus.isEmpty())
        GTEST_SKIP() << "prometheus is not installed";

    // 20 s of a 1 kHz tone at 48 kHz, one sample dropped at 3 s and another at 5 s.
    auto tone = makeSine (20 * 48000 + 2, 1000.0, 48000.0, 0.5);
    // The later sample goes first, so the earlier index is still right. Removing the one at 3 s
    // then moves this gap from 240,001 to 240,000, exactly 5 s into the result.
    tone.erase (tone.begin() + 5 * 48000 + 1);
    tone.erase (tone.begin() + 3 * 48000);
    writeWav (temp.file ("tone.wav"), tone, 48000.0, 16);
    size_t dataOffset = 0;
    const auto stream = streamingWav (temp.file ("tone.wav"), dataOffset);
    ASSERT_GT (dataOffset, 0u);

    const auto metricsPort = freeLoopbackPort();
    const auto prometheusPort = freeLoopbackPort();
    // Both programs listen on the loopback address, so the two ports must differ.
    ASSERT_TRUE (metricsPort > 0 && prometheusPort > 0 && metricsPort != prometheusPort);

    // One-second intervals let the server see the counters change and evaluate the rules within
    // the test's time. The rules are read from the source tree, so the shipped file itself is
    // tested.
    temp.file ("prometheus.yml")
        .replaceWithText ("global:\n"
                          "  scrape_interval: 1s\n"
                          "  scrape_timeout: 1s\n"
                          "  evaluation_interval: 1s\n"
                          "rule_files:\n"
                          "  - "
                          + juce::File (KORVEX_SOURCE_DIR).getChildFile ("docs/korvex-alerts.yml").getFullPathName() + "\n"
                          + "scrape_configs:\n"
                            "  - job_name: korvex\n"
                            "    static_configs:\n"
                            "      - targets: ['127.0.0.1:"
                          + juce::String (metricsPort) + "']\n");

    // The final "-" makes the monitor read the pipe, and the name comes back as the rig label in
    // the queries below.
    Child monitor ({ KORVEX_CLI_PATH, "monitor", "--metrics", "127.0.0.1:" + std::to_string (metricsPort), "--name", "e2e", "-" },
                   temp.file ("monitor.txt"), true);
    Child server ({ prometheus.toStdString(), "--config.file=" + temp.file ("prometheus.yml").getFullPathName().toStdString(),
                    "--storage.tsdb.path=" + temp.file ("data").getFullPathName().toStdString(),
                    "--web.listen-address=127.0.0.1:" + std::to_string (prometheusPort) },
                  temp.file ("prometheus.txt"), false);
    ASSERT_TRUE (monitor.started() && server.started());

    const auto api = "http://127.0.0.1:" + juce::String (prometheusPort) + "/api/v1/";
    // In PromQL a comparison such as "== 0" filters: the result is empty when it does not hold. An
    // answer with a value therefore means both that the series exists and that the comparison is
    // true. Each value is a pair of time and text, hence index 1.
    const auto query = [&api] (const juce::String& expression) -> std::optional<double> {
        const auto answer = getJson (juce::URL (api + "query").withParameter ("query", expression));
        const auto* result = answer["data"]["result"].getArray();

        if (result == nullptr || result->isEmpty())
            return {};

        return result->getFirst()["value"][1].toString().getDoubleValue();
    };

    // One deadline for all the polls together, so a slow start takes time from the later ones
    // rather than lengthening the test.
    const auto deadline = juce::Time::getCurrentTime() + juce::RelativeTime::seconds (240.0);
    const auto logs = [this] {
        return "monitor:\n" + temp.file ("monitor.txt").loadFileAsString() + "\nprometheus:\n" + temp.file ("prometheus.txt").loadFileAsString();
    };

    // The first second, clean: Prometheus sees the counters at 0 before any event, as it
    // would at real time, so that the alert sees them grow.
    ASSERT_TRUE (monitor.write (stream.getData(), dataOffset + 48000 * 2));
    // The part written so far is the header and 48000 two-byte samples, which is 96,000 bytes.
    // Both drops lie beyond it.
    ASSERT_TRUE (pollUntil (deadline, [&] { return query (R"(korvex_events_total{rig="e2e",channel="1",type="drop"} == 0)").has_value(); }))
        << logs();

    // The rest of the stream, with both drops; the pipe stays open, so the monitor and its
    // metrics stay up until the test has its answers.
    ASSERT_TRUE (monitor.write (static_cast<const char*> (stream.getData()) + dataOffset + 48000 * 2, stream.getSize() - dataOffset - 48000 * 2));
    ASSERT_TRUE (pollUntil (deadline, [&] { return query (R"(sum(korvex_events_total{rig="e2e",type="drop"}) == 2)").has_value(); }))
        << logs();

    // This also needs the other counters to exist: a sum over no series gives an empty answer,
    // which does not equal 0.0.
    EXPECT_EQ (query (R"(sum(korvex_events_total{rig="e2e",type!="drop"}))"), 0.0);
    EXPECT_EQ (query (R"(korvex_tone_present{rig="e2e",channel="1"})"), 1.0);
    EXPECT_NEAR (query (R"(korvex_frequency_hz{rig="e2e",channel="1"})").value_or (0.0), 1000.0, 0.01);
    // An amplitude of 0.5 is 20 × log10(0.5) = -6.02 dB below full scale. A missing answer becomes
    // 0.0 and fails the check.
    EXPECT_NEAR (query (R"(korvex_level_dbfs{rig="e2e",channel="1"})").value_or (0.0), -6.02, 0.05);

    // The shipped rule fires on the new drops.
    const auto glitchAlertFiring = [&] {
        // The list also holds alerts that are still pending, so the state has to be compared too.
        const auto answer = getJson (juce::URL (api + "alerts"));
        const auto* alerts = answer["data"]["alerts"].getArray();

        if (alerts != nullptr)
            for (const auto& alert : *alerts)
                if (alert["labels"]["alertname"] == "KorvexGlitch" && alert["labels"]["type"] == "drop" && alert["state"] == "firing")
                    return true;

        return false;
    };
    EXPECT_TRUE (pollUntil (deadline, glitchAlertFiring)) << logs();

    monitor.closeInput();
    // Waiting comes before reading the output, so the file is complete by then. Status 1 is what
    // the monitor returns for this stream with events, against 2 for the refused calls in the next
    // test.
    EXPECT_EQ (monitor.wait(), 1);
    EXPECT_TRUE (temp.file ("monitor.txt").loadFileAsString().contains ("Events Total: 2\n")) << logs();
}

TEST_F (MetricsCli, RefusesAPortInUseInOneLineBeforeItStarts)
{
    // A port that something else holds.
    const auto socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one, and getsockname then
    // tells which.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t size = sizeof (address);
    ASSERT_EQ (::bind (socket, reinterpret_cast<sockaddr*> (&address), size), 0);
    ASSERT_EQ (::listen (socket, 1), 0);
    ASSERT_EQ (::getsockname (socket, reinterpret_cast<sockaddr*> (&address), &size), 0);
    const auto port = juce::String (ntohs (address.sin_port));

    writeWav (temp.file ("tone.wav"), makeSine (48000, 1000.0, 48000.0), 48000.0, 16);
    // Each run is paired with the --metrics value as it was typed, since the message repeats it in
    // that form, with or without the address.
    const std::vector<std::pair<juce::String, juce::String>> runs {
        { "monitor --metrics " + port + " - < tone.wav", port },
        { "monitor --name rig --metrics=127.0.0.1:" + port + " - < tone.wav", "127.0.0.1:" + port },
        // The devices are not opened: the port is refused first.
        { "loopback --output none --input none --metrics " + port, port },
    };

    for (const auto& [arguments, given] : runs)
    {
        // Errors go to a file of their own, which lets the test show that nothing at all reached
        // the standard output.
        const auto result = shell ("\"$cli\" " + arguments + " 2>err.txt");
        const auto error = temp.file ("err.txt").loadFileAsString();
        EXPECT_EQ (result.exitCode, 2) << arguments;
        EXPECT_EQ (result.output, "") << arguments;
        // Compares the whole text, so a second line would fail. The reason comes from strerror, to
        // match the wording of the system the test runs on.
        EXPECT_EQ (error, "korvex-cli: --metrics " + given + ": cannot listen there: " + juce::String (std::strerror (EADDRINUSE)) + "\n") << arguments;
    }

    ::close (socket);

    // The port is free again, so these calls are refused for their arguments alone: a name without
    // --metrics, a port one above the highest 65535, a host name in place of an address, and port
    // 0.
    for (const auto* arguments : { "monitor --name rig - < tone.wav", "monitor --metrics 65536 - < tone.wav",
                                   "monitor --metrics localhost:9464 - < tone.wav", "loopback --output a --input b --metrics 0" })
    {
        // Both output streams are merged here, as just the presence of the help hint matters and
        // not where it is printed.
        const auto result = shell (juce::String ("\"$cli\" ") + arguments + " 2>&1");
        EXPECT_EQ (result.exitCode, 2) << arguments;
        EXPECT_TRUE (result.output.contains ("Try 'korvex-cli --help'")) << arguments << "\n"
                                                                         << result.output;
    }
}
