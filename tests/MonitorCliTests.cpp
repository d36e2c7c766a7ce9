#include "TestSupport.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace korvex;
using namespace korvex::test;

namespace
{
    /** korvex-cli monitor fed through pipes: 4 s of a 1 kHz stereo tone at 48 kHz with a
        dropped sample in the left channel at 1 s and a click in the right one at 3 s. */
    class MonitorCli : public ::testing::Test
    {
    protected:
        TempFolder temp;
        std::vector<std::vector<float>> channels;

        void SetUp() override
        {
            auto left = makeSine (4 * 48000 + 1, 1000.0, 48000.0, 0.5);
            left.erase (left.begin() + 48000);
            auto right = makeSine (4 * 48000, 1000.0, 48000.0, 0.5, 1.0);
            right[3 * 48000] += 0.25f;
            channels = { left, right };

            writeAudioFile (temp.file ("tone.wav"), channels, 48000.0, 16);
            writeRaw ("tone.s32", 4);
            writeRaw ("tone.f32", 0);
        }

        /** Interleaved little-endian samples: 4 bytes of integer, or 0 for float. */
        void writeRaw (const juce::String& name, int integerBytes)
        {
            juce::MemoryOutputStream out;

            for (size_t n = 0; n < channels[0].size(); ++n)
            {
                for (const auto& channel : channels)
                {
                    if (integerBytes == 0)
                        out.writeFloat (channel[n]);
                    else
                        out.writeInt ((int) std::lround (channel[n] * 2147483647.0));
                }
            }

            temp.file (name).replaceWithData (out.getData(), out.getDataSize());
        }

        /** The tone as a WAV stream of 16-bit samples: a format chunk (extensible with the
            given sub-format's last bytes, or plain), other chunks before the samples, the data
            size the header claims, and bytes after the samples. */
        void writeStream (const juce::String& name, juce::uint32 claimedDataSize, const juce::MemoryBlock& before = {},
                          const juce::MemoryBlock& after = {}, const char* extensibleGuidTail = nullptr)
        {
            juce::MemoryOutputStream out;
            out.write ("RIFF", 4);
            out.writeInt ((int) 0xffffffff);
            out.write ("WAVEfmt ", 8);
            out.writeInt (extensibleGuidTail != nullptr ? 40 : 16);
            out.writeShort ((short) (extensibleGuidTail != nullptr ? 0xfffe : 1));
            out.writeShort (2);
            out.writeInt (48000);
            out.writeInt (48000 * 4);
            out.writeShort (4);
            out.writeShort (16);

            if (extensibleGuidTail != nullptr)
            {
                out.writeShort (22);
                out.writeShort (16);
                out.writeInt (3);
                out.writeShort (1);
                out.write (extensibleGuidTail, 14);
            }

            out << before;
            out.write ("data", 4);
            out.writeInt ((int) claimedDataSize);

            for (size_t n = 0; n < channels[0].size(); ++n)
                for (const auto& channel : channels)
                    out.writeShort ((short) std::lround (channel[n] * 32767.0));

            out << after;
            temp.file (name).replaceWithData (out.getData(), out.getDataSize());
        }

        static juce::MemoryBlock chunk (const char* name, juce::uint32 claimedSize, size_t bytes)
        {
            juce::MemoryOutputStream out;
            out.write (name, 4);
            out.writeInt ((int) claimedSize);
            out.writeRepeatedByte ('I', bytes);
            return out.getMemoryBlock();
        }

        ProcessResult shell (const juce::String& command)
        {
            return runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'') + " && cli="
                               + juce::String (KORVEX_CLI_PATH).quoted ('\'') + " && " + command);
        }

        static void expectBothGlitchesOnce (const ProcessResult& result, const juce::String& label)
        {
            EXPECT_EQ (result.exitCode, 1) << label << "\n"
                                           << result.output;
            // A file piped in comes faster than real time, which the summary says.
            auto lines = juce::StringArray::fromLines (result.output.trimEnd());
            lines.strings.removeIf ([] (const juce::String& line) { return line.startsWith ("Not live: "); });
            EXPECT_EQ (lines.size(), 6) << label << "\n"
                                        << result.output;
            EXPECT_TRUE (result.output.contains ("  Channel 1, 0:00:01.000, sample 48000, drop, 1.00 samples\n")) << label << "\n"
                                                                                                                  << result.output;
            EXPECT_TRUE (result.output.contains ("  Channel 2, 0:00:03.000, sample 144000, click, 0.2500 FS\n")) << label << "\n"
                                                                                                                 << result.output;
            EXPECT_TRUE (result.output.contains ("Channel 1: 1000.00 Hz at -6.0 dBFS")) << label << "\n"
                                                                                      << result.output;
            EXPECT_TRUE (result.output.contains ("Events Total: 2\n")) << label << "\n"
                                                                       << result.output;
            EXPECT_FALSE (result.output.contains ("-0.0 ppm")) << label << "\n"
                                                               << result.output;
        }
    };
}

TEST_F (MonitorCli, FindsEachGlitchOnceWhateverThePipeDelivers)
{
    // Channels watched on threads of their own tell the same events in the same order.
    const juce::StringArray inputs { "tone.wav", "tone.s32 --raw --rate 48000 --channels 2 --format s32",
                                     "tone.f32 --raw --rate=48000 --channels=2 --format=f32", "tone.wav --threads 2",
                                     "tone.f32 --threads 8 --raw --rate 48000 --channels 2 --format f32" };

    for (const auto& input : inputs)
    {
        const auto file = input.upToFirstOccurrenceOf (" ", false, false);
        const auto options = input.fromFirstOccurrenceOf (" ", false, false);

        for (const auto* pipe : { "cat", "dd bs=1 status=none", "dd bs=3 status=none", "dd bs=65536 status=none" })
            expectBothGlitchesOnce (shell (juce::String (pipe) + " < " + file + " | \"$cli\" monitor " + options + " - 2>&1"),
                                    input + " through " + pipe);
    }
}

TEST_F (MonitorCli, ReadsAWavStreamWhoseHeaderCannotKnowItsLength)
{
    // What a recorder writes to a pipe: the sizes are 0 or all ones; a trailing odd byte is no frame.
    juce::MemoryBlock original;
    temp.file ("tone.wav").loadFileAsData (original);

    for (const auto size : { 0u, 0xffffffffu })
    {
        juce::MemoryBlock stream (original);
        auto* p = static_cast<unsigned char*> (stream.getData());
        const auto writeSize = [p] (size_t at, juce::uint32 value) {
            for (size_t k = 0; k < 4; ++k)
                p[at + k] = (unsigned char) (value >> (8 * k));
        };

        for (size_t i = 12; i + 8 <= stream.getSize(); i += 8 + (size_t) juce::ByteOrder::littleEndianInt (p + i + 4))
        {
            if (std::memcmp (p + i, "data", 4) == 0)
            {
                writeSize (i + 4, size);
                break;
            }
        }

        writeSize (4, size);
        stream.append ("x", 1);
        temp.file ("stream.wav").replaceWithData (stream.getData(), stream.getSize());
        expectBothGlitchesOnce (shell ("cat stream.wav | \"$cli\" monitor - 2>leftover.txt"), "sizes " + juce::String::toHexString ((int) size));
        EXPECT_EQ (temp.file ("leftover.txt").loadFileAsString(), "korvex-cli: standard input: the last 1 bytes do not make a whole frame and were left out\n");
    }
}

TEST_F (MonitorCli, PrintsJsonLinesEndingInTheSummary)
{
    const auto result = shell ("\"$cli\" monitor --json --frequency 1000 - < tone.wav");
    const auto ended = juce::Time::getCurrentTime();
    EXPECT_EQ (result.exitCode, 1);
    const auto lines = juce::StringArray::fromLines (result.output.trimEnd());
    ASSERT_EQ (lines.size(), 3) << result.output;

    for (const auto& line : lines)
        EXPECT_TRUE (juce::JSON::parse (line).isObject()) << line;

    const auto drop = juce::JSON::parse (lines[0]);
    EXPECT_EQ (drop["type"].toString(), "drop");
    EXPECT_EQ ((int) drop["channel"], 1);
    EXPECT_EQ ((juce::int64) drop["position"], 48000);
    // The stream came far faster than real time: the drop is dated when it arrived, not
    // a second after the start, which may not have come yet.
    const auto wallClock = juce::Time::fromISO8601 (drop["wallClock"].toString());
    EXPECT_GT (wallClock.toMilliseconds(), 0) << drop["wallClock"].toString();
    EXPECT_LE (wallClock.toMilliseconds(), ended.toMilliseconds()) << drop["wallClock"].toString();

    const auto summary = juce::JSON::parse (lines[2]);
    EXPECT_EQ (summary["type"].toString(), "summary");
    EXPECT_EQ ((int) summary["totalEvents"], 2);
    EXPECT_EQ ((juce::int64) summary["samples"], 4 * 48000);
    EXPECT_NEAR ((double) summary["channels"][0]["offsetPpm"], 0.0, 1.0);
    EXPECT_EQ ((int) summary["channels"][1]["events"]["click"], 1);
}

namespace
{
    /** Runs korvex-cli with a pipe on its standard input that stays open (a recorder that
        stalls) after the bytes given, and its standard output in a file; the signal, when
        given, comes once the bytes are taken and half a second has passed. Returns the wait
        status, or -1 when it did not end within a minute. */
    int runOnStalledPipe (const juce::MemoryBlock& bytes, const juce::File& output, std::vector<const char*> arguments, int signalNumber = 0)
    {
        int fds[2];

        if (pipe (fds) != 0)
            return -1;

        arguments.insert (arguments.begin(), KORVEX_CLI_PATH);
        arguments.push_back (nullptr);
        const auto pid = fork();

        if (pid == 0)
        {
            dup2 (fds[0], 0);
            close (fds[1]);
            const auto out = open (output.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2 (out, 1);
            execv (KORVEX_CLI_PATH, const_cast<char* const*> (arguments.data()));
            _exit (127);
        }

        close (fds[0]);

        // A program that stops reading before the end must not block the test, nor end it
        // by SIGPIPE: the bytes go from a thread of their own that ignores the pipe's end.
        std::atomic<bool> written { false };
        std::thread writer ([&] {
            sigset_t pipeSignal;
            sigemptyset (&pipeSignal);
            sigaddset (&pipeSignal, SIGPIPE);
            pthread_sigmask (SIG_BLOCK, &pipeSignal, nullptr);
            const auto* data = static_cast<const char*> (bytes.getData());

            for (size_t at = 0; at < bytes.getSize();)
            {
                const auto got = write (fds[1], data + at, bytes.getSize() - at);

                if (got <= 0)
                    return;

                at += (size_t) got;
            }

            written = true;
        });

        int status = -1;

        for (int waited = 0; waitpid (pid, &status, WNOHANG) == 0; waited += 10)
        {
            if (signalNumber != 0 && written)
            {
                juce::Thread::sleep (500);   // the stream stalls, the run goes on
                kill (pid, signalNumber);
                signalNumber = 0;
            }

            if (waited > 60000)
            {
                kill (pid, SIGKILL);
                waitpid (pid, &status, 0);
                status = -1;
                break;
            }

            juce::Thread::sleep (10);
        }

        // The program has ended, so the writer's next write fails at once: it is done with
        // the pipe before the pipe is closed.
        writer.join();
        close (fds[1]);
        return status;
    }
}

TEST_F (MonitorCli, DurationCountsTheStreamsSamplesNotTheClock)
{
    juce::MemoryBlock stream;
    temp.file ("tone.s32").loadFileAsData (stream);
    const auto output = temp.file ("out.txt");

    // Two of the four seconds: the drop at 1 s is in, the click at 3 s is not, and the run
    // ends with them although the pipe stays open.
    const auto status = runOnStalledPipe (stream, output, { "monitor", "--duration", "2s", "--raw", "--rate", "48000", "--channels", "2", "--format", "s32", "-" });
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 1) << status;
    const auto text = output.loadFileAsString();
    EXPECT_TRUE (text.contains ("Duration: 0:00:02.000 (96000 samples at 48 kHz)\n")) << text;
    EXPECT_TRUE (text.contains ("  Channel 1, 0:00:01.000, sample 48000, drop, 1.00 samples\n")) << text;
    EXPECT_FALSE (text.contains (", click, ")) << text;
    EXPECT_TRUE (text.contains ("Events Total: 1\n")) << text;

    // A fraction of a second is counted to the sample, from a WAV stream too.
    const auto wav = shell ("cat tone.wav | \"$cli\" monitor --json --duration 1.5s -");
    const auto summary = juce::JSON::parse (juce::StringArray::fromLines (wav.output.trimEnd()).strings.getLast());
    EXPECT_EQ ((juce::int64) summary["samples"], 72000) << wav.output;
}

TEST_F (MonitorCli, ASignalEndsTheRunWithTheSummaryAndItsOwnStatus)
{
    juce::MemoryBlock stream;
    temp.file ("tone.s32").loadFileAsData (stream);

    for (const auto signalNumber : { SIGINT, SIGTERM })
    {
        SCOPED_TRACE (signalNumber);
        const auto status = runOnStalledPipe (stream, temp.file ("out.txt"), { "monitor", "--raw", "--rate", "48000", "--channels", "2", "--format", "s32", "-" },
                                              signalNumber);

        // As a shell reports it: 130 for Ctrl-C, 143 for SIGTERM.
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == signalNumber) << status;
        expectBothGlitchesOnce ({ 1, temp.file ("out.txt").loadFileAsString() }, "after signal " + juce::String (signalNumber));
    }

    // Before the header came there is no run to sum up: the message, then the signal's status.
    const auto status = runOnStalledPipe ({}, temp.file ("out.txt"), { "monitor", "-" }, SIGTERM);
    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGTERM) << status;
    EXPECT_EQ (temp.file ("out.txt").getSize(), 0);
}

TEST_F (MonitorCli, AnEventRepeatingWithoutEndIsCollapsedInTextAndKeptInJson)
{
    // A device that replays the last 18 samples every 6000 samples, from 2 s to 8 s of a 10 s
    // tone; then a single drop at 9 s that must still be shown.
    std::vector<float> tone;
    const auto sine = makeSine (11 * 48000, 1000.0, 48000.0, 0.5);

    for (size_t n = 0; tone.size() < 10 * 48000; ++n)
    {
        tone.push_back (sine[n]);

        if (tone.size() >= 2 * 48000 && tone.size() <= 8 * 48000 && tone.size() % 6000 == 0)
            tone.insert (tone.end(), tone.end() - 18, tone.end());

        if (tone.size() == 9 * 48000)
            ++n;
    }

    writeAudioFile (temp.file ("replays.wav"), { tone }, 48000.0, 24);
    const auto text = shell ("\"$cli\" monitor - < replays.wav");
    const auto json = shell ("\"$cli\" monitor --json - < replays.wav");
    EXPECT_EQ (text.exitCode, 1);
    EXPECT_EQ (json.exitCode, 1);

    std::map<juce::String, int> jsonCounts;
    int jsonEvents = 0;

    for (const auto& line : juce::StringArray::fromLines (json.output.trimEnd()))
    {
        const auto event = juce::JSON::parse (line);

        if (event["type"].toString() != "summary")
        {
            ++jsonCounts[event["type"].toString() + " " + juce::String ((double) event["size"], 2)];
            ++jsonEvents;
        }
    }

    const auto replays = jsonCounts["lostSamples -18.00"];
    EXPECT_GE (replays, 45) << json.output;
    EXPECT_EQ (jsonCounts["drop 1.00"], 1) << json.output;

    // Each repeat line counts the repeats since the line before and says how far apart they came.
    int shown = 0, counted = 0, repeatLines = 0;

    for (const auto& line : juce::StringArray::fromLines (text.output))
    {
        if (line.contains (", lostSamples, -18.00 samples, repeated "))
        {
            ++repeatLines;
            counted += line.fromFirstOccurrenceOf (", repeated ", false, false).getIntValue();
            EXPECT_TRUE (line.endsWith (", every 6000 samples")) << line;
            const auto seconds = line.fromFirstOccurrenceOf (" in the last ", false, false).getDoubleValue();
            EXPECT_GT (seconds, 0.0) << line;
            EXPECT_LE (seconds, 2.0) << line;
        }
        else if (line.endsWith (", lostSamples, -18.00 samples"))
        {
            ++shown;
        }
    }

    EXPECT_EQ (shown, 1) << text.output;
    EXPECT_EQ (shown + counted, replays) << text.output;
    EXPECT_LE (repeatLines, 4) << text.output;
    EXPECT_TRUE (text.output.contains (", sample 432000, drop, 1.00 samples\n")) << text.output;
    EXPECT_TRUE (text.output.contains ("Events Total: " + juce::String (jsonEvents) + "\n")) << text.output;
}

TEST_F (MonitorCli, AChannelWithoutItsToneAtTheEndFailsTheRun)
{
    const auto tone = makeSine (4 * 48000, 1000.0, 48000.0, 0.5);
    const std::vector<float> silence (tone.size(), 0.0f);
    auto stopping = tone;
    std::fill (stopping.begin() + 2 * 48000, stopping.end(), 0.0f);

    struct Case
    {
        const char* label;
        std::vector<std::vector<float>> channels;
        int exitCode;
        int withoutTone;
    };

    for (const auto& c : { Case { "a tone in both", { tone, tone }, 0, 0 }, Case { "all zeros, as arecord gives without a signal", { silence, silence }, 1, 2 },
                           Case { "a silent second channel", { tone, silence }, 1, 1 }, Case { "a tone that stops and does not return", { stopping, tone }, 1, 1 } })
    {
        SCOPED_TRACE (c.label);
        writeAudioFile (temp.file ("case.wav"), c.channels, 48000.0, 16);
        const auto text = shell ("\"$cli\" monitor - < case.wav");
        EXPECT_EQ (text.exitCode, c.exitCode) << text.output;
        EXPECT_EQ (text.output.contains ("Channels Without Tone: " + juce::String (c.withoutTone) + "\n"), c.withoutTone > 0) << text.output;

        const auto json = shell ("\"$cli\" monitor --json - < case.wav");
        EXPECT_EQ (json.exitCode, c.exitCode);
        const auto summary = juce::JSON::parse (juce::StringArray::fromLines (json.output.trimEnd()).strings.getLast());
        EXPECT_EQ ((int) summary["channelsWithoutTone"], c.withoutTone) << json.output;
    }
}

TEST_F (MonitorCli, RefusesWhatItCannotRead)
{
    writeStream ("huge-chunk.wav", 0, chunk ("junk", 0xffffffff, 16));
    writeStream ("odd-format.wav", 0, {}, {}, "\x13\x13\x13\x13\x13\x13\x13\x13\x13\x13\x13\x13\x13\x13");

    struct Case
    {
        const char* command;
        const char* message;
    };

    juce::MemoryBlock wav;
    temp.file ("tone.wav").loadFileAsData (wav);
    const auto* bytes = static_cast<const char*> (wav.getData());
    const std::string dataId ("data");
    const auto* data = std::search (bytes, bytes + wav.getSize(), dataId.begin(), dataId.end());
    ASSERT_NE (data, bytes + wav.getSize());
    temp.file ("header-only.wav").replaceWithData (bytes, (size_t) (data - bytes) + 8);

    for (const auto& c : { Case { "\"$cli\" monitor - < /dev/null", "the stream ended before its header did" },
                           Case { "\"$cli\" monitor --duration 2s - < /dev/null", "the stream ended before its header did" },
                           Case { "sleep 2 | \"$cli\" monitor --duration 1s -", "the stream ended before its header did" },
                           Case { "\"$cli\" monitor --duration 1s - < header-only.wav", "the stream holds no samples" },
                           Case { "\"$cli\" monitor --raw --rate 48000 --channels 2 --format s16 - < /dev/null", "the stream holds no samples" },
                           Case { "echo 'RIFF....WAVEfmt ' | \"$cli\" monitor -", "the stream ended before its header did" },
                           Case { "head -c 100 /dev/zero | \"$cli\" monitor -", "not a WAV stream" },
                           Case { "\"$cli\" monitor --raw --rate 48000 - < tone.s32", "--raw needs --rate, --channels and --format" },
                           Case { "\"$cli\" monitor --raw --rate 48000 --channels 2 --format s8 - < tone.s32", "--format takes" },
                           Case { "\"$cli\" monitor --rate 48000 - < tone.wav", "describe a --raw stream" },
                           Case { "\"$cli\" monitor --duration 5x - < tone.wav", "--duration takes" },
                           Case { "\"$cli\" monitor --duration 0x10 - < tone.wav", "--duration takes" },
                           Case { "\"$cli\" monitor --duration 1e-300 - < tone.wav", "--duration takes" },
                           Case { "\"$cli\" monitor --duration 1e30s - < tone.wav", "--duration takes" },
                           Case { "\"$cli\" monitor --duration 99999999d - < tone.wav", "--duration takes" },
                           Case { "\"$cli\" monitor --duration -5s - < tone.wav", "--duration takes" },
                           Case { "\"$cli\" monitor --threads 0 - < tone.wav", "--threads takes" },
                           Case { "\"$cli\" monitor - < huge-chunk.wav", "'junk' chunk claims 4294967295 bytes before any sample" },
                           Case { "\"$cli\" monitor - < odd-format.wav", "names no sample format this reads" },
                           Case { "\"$cli\" monitor tone.wav", "give '-'" } })
    {
        const auto result = shell (juce::String (c.command) + " 2>&1");
        EXPECT_EQ (result.exitCode, 2) << c.command << "\n"
                                       << result.output;
        EXPECT_TRUE (result.output.contains (c.message)) << c.command << "\n"
                                                         << result.output;
    }
}

TEST_F (MonitorCli, TakesEveryWholeFrameAndNothingElseAtTheEndOfAStream)
{
    // A data size that runs past the end, then a chunk (as GStreamer writes to a pipe); the
    // same with an exact size; and with a size the header's writer could not know.
    for (const auto claimed : { (juce::uint32) 0x7fff0000, (juce::uint32) (channels[0].size() * 4), (juce::uint32) 0 })
    {
        SCOPED_TRACE (claimed);
        writeStream ("tagged.wav", claimed, {}, chunk ("LIST", 4, 4));
        auto result = shell ("\"$cli\" monitor - < tagged.wav 2>&1");
        expectBothGlitchesOnce (result, "a chunk after the samples");
        EXPECT_TRUE (result.output.contains ("Duration: 0:00:04.000 (192000 samples at 48 kHz)")) << result.output;
    }

    // Headerless samples that end inside a frame: the bytes left over are named.
    const auto result = shell ("{ cat tone.s32; printf 'abc'; } | \"$cli\" monitor --raw --rate 48000 --channels 2 --format s32 - 2>&1");
    EXPECT_TRUE (result.output.contains ("the last 3 bytes do not make a whole frame and were left out")) << result.output;
    EXPECT_TRUE (result.output.contains ("Events Total: 2")) << result.output;
}

namespace
{
    /** Sound devices without sound hardware: a private ALSA configuration whose input reads
        a named pipe and whose output writes a file. ALSA's file plugin has no clock of its
        own, so the test feeds the pipe one period (512 stereo float frames) every 3 ms, about
        3.5 times real time: the device blocks between periods as hardware would. The tone is
        10 s of 1 kHz with a click in the right channel at 3 s and a dropped sample in the left
        one at 5 s; what the device read before the monitor took it over is not counted, so
        times are compared by their distance. At the end of the tone the pipe closes and the
        device delivers silence as fast as it can: the tone is lost, and the monitor cannot
        keep up and must say so. */
    class MonitorCliDevice : public ::testing::Test
    {
    protected:
        static constexpr int rate = 48000;
        static constexpr size_t periodBytes = 512 * 2 * 4;
        TempFolder temp;
        juce::MemoryBlock input;

        void SetUp() override
        {
            auto left = makeSine (10 * rate + 1, 1000.0, rate, 0.5);
            left.erase (left.begin() + 5 * rate);
            auto right = makeSine (10 * rate, 1000.0, rate, 0.5, 1.0);
            right[3 * rate] += 0.25f;
            juce::MemoryOutputStream out (input, false);

            for (size_t n = 0; n < right.size(); ++n)
            {
                out.writeFloat (left[n]);
                out.writeFloat (right[n]);
            }

            out.flush();
            ASSERT_EQ (::mkfifo (temp.file ("input.fifo").getFullPathName().toRawUTF8(), 0600), 0);
            temp.file ("asound.conf")
                .replaceWithText ("pcm.korvexin { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" + temp.file ("input.fifo").getFullPathName()
                                  + "\"; format \"raw\"; hint { show on; description \"test input\" } }\n"
                                    "pcm.korvexout { type file; slave.pcm \"null\"; file \""
                                  + temp.file ("played.f32").getFullPathName() + "\"; format \"raw\"; hint { show on; description \"test output\" } }\n");
        }

        /** Runs the command with the devices while a thread feeds the input. The pipe is
            held open for reading too, so that nothing is lost while the device is closed
            and reopened as it is listed and opened; a period is one write, so the device
            never reads part of one. After the tone the pipe closes, or with keepPace it
            carries on with silence until the command ends, so that an output device, which
            writes a file at the input's pace, does not race. */
        ProcessResult withDevices (const juce::String& command, bool keepPace = false)
        {
            const auto pipe = ::open (temp.file ("input.fifo").getFullPathName().toRawUTF8(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE (pipe, 0);
            std::atomic<bool> stop { false };

            std::thread feeder ([&] {
                const auto* bytes = static_cast<const char*> (input.getData());

                for (size_t offset = 0; offset + periodBytes <= input.getSize() && ! stop; offset += periodBytes)
                {
                    while (::write (pipe, bytes + offset, periodBytes) < 0 && ! stop)
                        std::this_thread::sleep_for (std::chrono::milliseconds (1));

                    std::this_thread::sleep_for (std::chrono::milliseconds (3));
                }

                const std::vector<char> silence (periodBytes, 0);

                while (keepPace && ! stop)
                {
                    (void) ::write (pipe, silence.data(), silence.size());
                    std::this_thread::sleep_for (std::chrono::milliseconds (3));
                }

                ::close (pipe);
            });

            const auto result = runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'') + " && cli=" + juce::String (KORVEX_CLI_PATH).quoted ('\'')
                                            + " && ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:asound.conf " + command);
            stop = true;
            feeder.join();
            return result;
        }

        struct EventLine
        {
            int channel;
            juce::int64 sample;
            juce::String type;
        };

        static std::vector<EventLine> eventLines (const juce::String& output)
        {
            std::vector<EventLine> events;

            for (const auto& line : juce::StringArray::fromLines (output))
            {
                if (! line.contains (", sample "))
                    continue;

                const auto fields = juce::StringArray::fromTokens (line.fromFirstOccurrenceOf ("Channel ", false, false), ",", "");
                events.push_back ({ fields[0].getIntValue(), fields[2].trim().fromFirstOccurrenceOf ("sample ", false, false).getLargeIntValue(),
                                    fields[3].trim() });
            }

            return events;
        }

        /** The click and the drop once each, 2 s apart, and after them only what the end
            of the tone brings. */
        static void expectTheTonesGlitches (const ProcessResult& result)
        {
            const auto events = eventLines (result.output);
            const auto click = std::find_if (events.begin(), events.end(), [] (auto& e) { return e.type == "click"; });
            const auto drop = std::find_if (events.begin(), events.end(), [] (auto& e) { return e.type == "drop"; });
            ASSERT_TRUE (click != events.end() && drop != events.end()) << result.output;
            EXPECT_EQ (click->channel, 2) << result.output;
            EXPECT_EQ (drop->channel, 1) << result.output;
            EXPECT_EQ (drop->sample - click->sample, 2 * rate) << result.output;
            EXPECT_GT (click->sample, 2 * rate) << result.output;
            EXPECT_LE (click->sample, 3 * rate) << result.output;

            for (const auto& event : events)
            {
                if (event.type != "click" && event.type != "drop")
                {
                    EXPECT_TRUE ((event.type == "toneLost" || event.type == "overrun") && event.sample > drop->sample) << result.output;
                }
            }

            EXPECT_TRUE (result.output.contains ("Channel 1: 1000.00 Hz at -6.0 dBFS")) << result.output;
        }
    };
}

TEST_F (MonitorCliDevice, ListsInputsAndOutputsByName)
{
    const auto result = withDevices ("\"$cli\" monitor --list-devices");
    EXPECT_EQ (result.exitCode, 0) << result.output;
    const auto inputs = result.output.fromFirstOccurrenceOf ("Inputs:\n", false, false).upToFirstOccurrenceOf ("Outputs:\n", false, false);
    const auto outputs = result.output.fromFirstOccurrenceOf ("Outputs:\n", false, false);
    EXPECT_TRUE (inputs.contains ("  test input\n")) << result.output;
    EXPECT_TRUE (outputs.contains ("  test output\n")) << result.output;
}

TEST_F (MonitorCliDevice, FindsEachGlitchOnceAndEndsAfterItsDuration)
{
    // The duration is the device's samples, as arecord -d counts them: this device delivers
    // them faster than real time, and the run ends after exactly 6 s of them.
    const auto result = withDevices ("\"$cli\" monitor --device 'test input' --duration 6s 2>&1");
    EXPECT_EQ (result.exitCode, 1) << result.output;
    expectTheTonesGlitches (result);
    EXPECT_TRUE (result.output.contains ("Duration: 0:00:06.000 (288000 samples at 48 kHz)\n")) << result.output;
    EXPECT_TRUE (result.output.contains ("Events Total: 2\n")) << result.output;
}

TEST_F (MonitorCliDevice, LoopbackPlaysTheGeneratorsToneWhileItWatches)
{
    const auto result = withDevices ("\"$cli\" loopback --output 'test output' --input 'test input' --frequency 1000 --gain-db -3 --duration 6s 2>&1", true);
    EXPECT_EQ (result.exitCode, 1) << result.output;
    expectTheTonesGlitches (result);

    // The output starts with the silence played before the tone was attached, then every
    // sample of both channels is the generator's float sample.
    ASSERT_EQ (runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'') + " && " + juce::String (KORVEX_CLI_PATH).quoted ('\'')
                           + " generate --rate 48000 --frequency 1000 --gain-db -3 --seconds 4 --bits 32 generated.wav")
                   .exitCode,
               0);
    const auto generatedReader = openReader (temp.file ("generated.wav"));
    ASSERT_NE (generatedReader, nullptr);
    juce::AudioBuffer<float> generated (1, (int) generatedReader->lengthInSamples);
    generatedReader->read (&generated, 0, generated.getNumSamples(), 0, true, false);

    juce::MemoryBlock played;
    ASSERT_TRUE (temp.file ("played.f32").loadFileAsData (played));
    const auto* samples = static_cast<const float*> (played.getData());
    const auto numFrames = (int) (played.getSize() / 8);
    int first = 0;

    while (first < numFrames && samples[2 * first] == 0.0f && samples[2 * first + 1] == 0.0f)
        ++first;

    ASSERT_GT (first, 0) << "no silence before the tone, or no tone";
    const auto start = first - 1;   // the tone's first sample is sin (0)
    ASSERT_GE (numFrames - start, generated.getNumSamples());

    for (int n = 0; n < generated.getNumSamples(); ++n)
    {
        ASSERT_EQ (samples[2 * (start + n)], generated.getSample (0, n)) << "frame " << n;
        ASSERT_EQ (samples[2 * (start + n) + 1], generated.getSample (0, n)) << "frame " << n;
    }
}

TEST_F (MonitorCliDevice, RefusesDevicesItCannotOpen)
{
    for (const auto* command : { "\"$cli\" monitor --device 'no such device' --duration 1s", "\"$cli\" monitor --device 'test input' - < asound.conf",
                                 "\"$cli\" loopback --input 'test input'", "\"$cli\" loopback --output 'no such device' --input 'test input'" })
    {
        const auto result = withDevices (juce::String (command) + " 2>&1");
        EXPECT_EQ (result.exitCode, 2) << command << "\n"
                                       << result.output;
    }
}
