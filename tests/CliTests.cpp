/*
 * Runs the command line program as a separate process in a shell and checks its exit status,
 * printed text, log and JSON. The fixture gives each test a folder of its own and starts the
 * program inside it, so files are named by relative paths. Tests write their audio first, run the
 * program on it, then compare the result with fixed text or with what the engine computes in this
 * process. For an analysis, status 0 means that nothing was found, 1 that glitches were, and 2 a
 * usage error or an unread file.
 */
#include "TestSupport.h"

#include "AudioProcessorThread.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    class Cli : public ::testing::Test
    {
    protected:
        TempFolder temp;

        // The arguments reach the shell unquoted, so a test can put redirections such as 2>err.txt
        // or < stream.bin in them, relative to the temp folder. With && the program does not start
        // if cd fails.
        ProcessResult cli (const juce::String& arguments)
        {
            return runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'')
                               + " && " + juce::String (KORVEX_CLI_PATH).quoted ('\'') + " " + arguments);
        }

        // The clicks are sample positions. One click counts as two errors in the step results
        // below: clicks at 20000 and 30000 give 4.
        juce::File makeTone (const juce::String& name, size_t length, const std::vector<size_t>& clicks)
        {
            const auto file = temp.file (name);
            writeWav (file, toneWithClicks (length, clicks), 44100.0, 16);
            return file;
        }

        // The header line holds the start time, which differs between runs, so it is cut before
        // logs are compared. A text without CR LF gives an empty string.
        static juce::String withoutHeaderLine (const juce::String& log)
        {
            return log.fromFirstOccurrenceOf ("\r\n", false, false);
        }
    };
}

TEST_F (Cli, ExitStatusSaysWhetherGlitchesWereFound)
{
    makeTone ("clean.wav", 50000, {});
    makeTone ("clicks.wav", 50000, { 20000, 30000 });

    const auto clean = cli ("analyze --detector step clean.wav");
    EXPECT_EQ (clean.exitCode, 0) << clean.output;
    // 50000 / 44100 = 1.13378 s is printed as 1.133: the milliseconds are cut, not rounded.
    EXPECT_EQ (clean.output, "clean.wav: Length: 0:00:01.133, Samplerate: 44.1 kHz, Sine Frequency: 1000 Hz, Errors in File: 0\n"
                             "Errors Total: 0\n");

    const auto both = cli ("analyze --detector step clean.wav clicks.wav");
    EXPECT_EQ (both.exitCode, 1) << both.output;
    EXPECT_TRUE (both.output.contains ("clicks.wav: Length: 0:00:01.133, Samplerate: 44.1 kHz, Sine Frequency: 1000 Hz, Errors in File: 4\n"));
    EXPECT_TRUE (both.output.endsWith ("Errors Total: 4\n"));
}

TEST_F (Cli, UnreadableFilesAreNamedOnceAsTypedAndTheOthersStillAnalysed)
{
    makeTone ("good.wav", 50000, { 20000 });
    temp.file ("text.wav").replaceWithText ("not audio at all");
    temp.file ("empty.wav").create();

    for (const auto* detector : { "step", "model" })
    {
        SCOPED_TRACE (detector);
        // Standard error goes to a file that the shell empties on each run, so the messages can be
        // counted apart from the results. The unread files decide the status: good.wav has a
        // click, yet it is 2, not 1.
        const auto result = cli (juce::String ("analyze --detector ") + detector + " text.wav good.wav ./empty.wav missing.wav 2>err.txt");
        EXPECT_EQ (result.exitCode, 2);
        const auto errors = juce::StringArray::fromLines (temp.file ("err.txt").loadFileAsString().trimEnd());
        EXPECT_EQ (errors.size(), 3) << errors.joinIntoString ("\n");

        for (const auto* name : { "text.wav", "./empty.wav", "missing.wav" })
        {
            EXPECT_TRUE (std::any_of (errors.begin(), errors.end(), [name] (auto& line) { return line.startsWith (juce::String ("korvex-cli: ") + name + ": "); }))
                << name << "\n"
                << errors.joinIntoString ("\n");
            EXPECT_FALSE (result.output.contains (name)) << result.output;
        }

        const auto lines = juce::StringArray::fromLines (result.output.trimEnd());
        EXPECT_TRUE (lines[0].startsWith ("good.wav: Length: 0:00:01.133, Samplerate: 44.1 kHz, ")) << result.output;
        EXPECT_TRUE (lines[lines.size() - 1].endsWith (", Files Not Read: 3")) << result.output;
    }

    const auto result = cli ("analyze --log log.txt text.wav good.wav empty.wav missing.wav");
    EXPECT_TRUE (result.output.contains ("good.wav: Length: 0:00:01.133, Samplerate: 44.1 kHz, Sine Frequency: 1000 Hz, Errors in File: 2"));

    const auto log = temp.file ("log.txt").loadFileAsString();
    EXPECT_TRUE (log.startsWith ("Korvex error log started at "));
    EXPECT_EQ (log.indexOf ("New File: "), log.lastIndexOf ("New File: "));   // one block only
    // Needed beside the check above, which would also hold if the text were absent and both
    // searches gave -1.
    EXPECT_TRUE (log.contains ("New File: good.wav --------------------\r\n"));
}

namespace
{
    /** A WAV stream as recorders and pipelines write it: the format (plain or extensible),
        the data size the header claims, the samples, and what follows them. */
    struct StreamLayout
    {
        const char* label;
        int bits;   // 16, 24 or 32 (float)
        bool extensible;
        std::optional<juce::uint32> claimedDataSize;   // none: the true one
        bool trailingChunk;
    };

    // The samples are interleaved into a buffer first because the header, which comes before them,
    // has to state their size. The length is taken from the first channel, so there must be one
    // and the others must be at least as long.
    juce::MemoryBlock wavStream (const std::vector<std::vector<float>>& channels, const StreamLayout& layout)
    {
        juce::MemoryOutputStream samples;

        for (size_t n = 0; n < channels[0].size(); ++n)
        {
            for (const auto& channel : channels)
            {
                if (layout.bits == 32)
                    samples.writeFloat (channel[n]);
                else if (layout.bits == 24)
                {
                    // The unsigned cast keeps the two's complement bits of a negative sample, and
                    // the low three bytes go out lowest first. A sample of -0.5 becomes -4194304,
                    // or 0xffc00000, and is written as 00 00 c0.
                    const auto value = (juce::uint32) std::lround (channel[n] * 8388607.0);
                    const char bytes[] = { (char) value, (char) (value >> 8), (char) (value >> 16) };
                    samples.write (bytes, 3);
                }
                else
                    samples.writeShort ((short) std::lround (channel[n] * 32767.0));
            }
        }

        const auto numChannels = (int) channels.size();
        const auto bytesPerSample = layout.bits / 8;
        juce::MemoryOutputStream out;
        out.write ("RIFF", 4);
        // The RIFF size leaves out the first 8 bytes. 4 for WAVE, 8 + 16 for the format chunk and
        // 8 for the data chunk's header make 36; the extensible format chunk is 24 bytes longer.
        out.writeInt ((int) layout.claimedDataSize.value_or ((juce::uint32) samples.getDataSize() + 36 + (layout.extensible ? 24 : 0)));
        out.write ("WAVEfmt ", 8);
        out.writeInt (layout.extensible ? 40 : 16);
        out.writeShort ((short) (layout.extensible ? 0xfffe : (layout.bits == 32 ? 3 : 1)));
        out.writeShort ((short) numChannels);
        out.writeInt (48000);
        out.writeInt (48000 * numChannels * bytesPerSample);
        out.writeShort ((short) (numChannels * bytesPerSample));
        out.writeShort ((short) layout.bits);

        if (layout.extensible)
        {
            // The 22 counts the bytes that follow: 2 for the valid bits, 4 for the speaker
            // positions, 2 for the format and 14 more. With this field itself they are the 24
            // extra bytes counted above.
            out.writeShort (22);
            out.writeShort ((short) layout.bits);
            out.writeInt (3);
            out.writeShort ((short) (layout.bits == 32 ? 3 : 1));
            // The length is given because the bytes begin with zeros, which would end a C string
            // at once.
            out.write ("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
        }

        out.write ("data", 4);
        out.writeInt ((int) layout.claimedDataSize.value_or ((juce::uint32) samples.getDataSize()));
        out << samples.getMemoryBlock();

        if (layout.trailingChunk)
        {
            // These 12 bytes are no samples, though as float stereo they would make one and a half
            // frames. The results must not show them.
            out.write ("LIST", 4);
            out.writeInt (4);
            out.write ("INFO", 4);
        }

        return out.getMemoryBlock();
    }
}

TEST_F (Cli, AnalyzeReadsOneWavStreamFromStandardInputAsAFile)
{
    // 3 s of a stereo 1 kHz tone, a sample dropped in the left channel at 1 s.
    auto left = makeSine (3 * 48000 + 1, 1000.0, 48000.0, 0.5);
    // Erasing one of the 144001 samples leaves 144000, the length of the right channel, so
    // wavStream() can read both to the same end.
    left.erase (left.begin() + 48000);
    const std::vector<std::vector<float>> channels { left, makeSine (3 * 48000, 1000.0, 48000.0, 0.5, 1.0) };

    const StreamLayout layouts[] = {
        { "16 bits, sizes known", 16, false, {}, false },
        { "16 bits, sizes as a recorder writes them to a pipe", 16, false, 0xffffffff, false },
        { "24 bits, extensible, data size 0", 24, true, 0, false },
        { "float, a size past the end and a chunk after the samples", 32, false, 0x7fff0000, true },
    };

    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (layout.label);
        // The reference has the same samples and format but true sizes and nothing after them, so
        // a difference in the output points to how the stream is read.
        auto known = layout;
        known.claimedDataSize.reset();
        known.trailingChunk = false;
        const auto reference = wavStream (channels, known);
        const auto stream = wavStream (channels, layout);
        temp.file ("reference.wav").replaceWithData (reference.getData(), reference.getSize());
        temp.file ("stream.bin").replaceWithData (stream.getData(), stream.getSize());

        for (const auto* detector : { "model", "step" })
        {
            const auto fromFile = cli (juce::String ("analyze --detector ") + detector + " reference.wav");
            // cat makes standard input a real pipe, which cannot be rewound, unlike the <
            // redirections further down. The shell returns the status of the last command, which
            // is the program.
            const auto fromPipe = runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'') + " && cat stream.bin | "
                                              + juce::String (KORVEX_CLI_PATH).quoted ('\'') + " analyze --detector " + detector + " - 2>&1");
            EXPECT_EQ (fromPipe.exitCode, 1) << fromPipe.output;
            EXPECT_EQ (fromPipe.output, fromFile.output.replace ("reference.wav: ", "-: ")) << detector;
        }
    }

    // Files and the stream in one run, in the order given; JSON names the stream.
    const auto json = juce::JSON::parse (cli ("analyze --detector model --json reference.wav - < stream.bin").output);
    // stream.bin still holds the last layout of the loop, the float one with a false size and a
    // chunk at its end. Text output calls the stream '-', JSON calls it /dev/stdin.
    EXPECT_EQ (json["files"][1]["file"].toString(), "/dev/stdin");
    EXPECT_EQ (json["files"][1]["eventCount"].toString(), json["files"][0]["eventCount"].toString());

    for (const auto& [command, message] : { std::pair { "analyze - < /dev/null", "korvex-cli: -: the stream ended before its header did\n" },
                                            std::pair { "analyze - - < stream.bin", "korvex-cli: standard input can be read once: give '-' only once\n" } })
    {
        // The order of the redirections matters: standard error joins the captured output first,
        // and only then is standard output thrown away, so just the messages remain.
        const auto result = cli (juce::String (command) + " 2>&1 >/dev/null");
        EXPECT_EQ (result.exitCode, 2) << command;
        EXPECT_TRUE (result.output.startsWith (message)) << command << "\n"
                                                         << result.output;
    }

    temp.file ("text.txt").replaceWithText ("these are words, not audio");
    const auto words = cli ("analyze - < text.txt 2>&1");
    EXPECT_EQ (words.exitCode, 2);
    EXPECT_EQ (words.output, "korvex-cli: -: not a WAV stream\nEvents Total: 0, Files Not Read: 1\n");
}

TEST_F (Cli, LogBlocksAreByteIdenticalToTheWindowThreads)
{
    const auto file = makeTone ("tone.wav", 200000, { 15000, 150000, 199990 });
    ScopedHome home (temp.file ("home"));

    juce::String windowLog;
    {
        AudioProcessorThread thread;
        thread.setFile (file);
        // These settings must match what the program uses when given no options, because the block
        // states frequency and sensitivity and is compared byte for byte.
        thread.setSineFrequency (0);
        thread.setSensitivity (defaultSensitivity);
        thread.startProcessing();

        // Waits at most 2000 * 10 ms = 20 s. If the thread is still busy then, the assertion ends
        // the test before an unfinished log is compared.
        for (int i = 0; i < 2000 && thread.getState() != AudioProcessorThread::finished; ++i)
            juce::Thread::sleep (10);

        ASSERT_EQ (thread.getState(), AudioProcessorThread::finished);
        windowLog = thread.getLogFile().loadFileAsString();
    }

    const auto result = cli ("analyze --log cli-log.txt tone.wav");
    EXPECT_EQ (result.exitCode, 1);
    EXPECT_EQ (withoutHeaderLine (temp.file ("cli-log.txt").loadFileAsString()), withoutHeaderLine (windowLog));

    const auto toStdout = cli ("analyze --log - tone.wav");
    // Everything after the log's header line is compared, so no result lines may be mixed into
    // standard output.
    EXPECT_EQ (withoutHeaderLine (toStdout.output), withoutHeaderLine (windowLog));
}

TEST_F (Cli, JsonReportsEveryParameterAndTheListedErrors)
{
    makeTone ("tone.wav", 50000, { 20000 });
    temp.file ("bad.wav").replaceWithText ("nope");

    const auto result = cli ("analyze --json --frequency 1000 --sensitivity 100/101 tone.wav bad.wav 2>/dev/null");
    EXPECT_EQ (result.exitCode, 2);

    const auto json = juce::JSON::parse (result.output);
    const auto& files = *json["files"].getArray();
    ASSERT_EQ (files.size(), 2);

    const auto& tone = files[0];
    EXPECT_EQ (tone["state"].toString(), "finished");
    EXPECT_EQ ((juce::int64) tone["lengthSamples"], 50000);
    EXPECT_EQ ((double) tone["sampleRate"], 44100.0);
    EXPECT_EQ ((int) tone["sineFrequency"], 1000);
    EXPECT_EQ ((juce::int64) tone["signalStart"], 0);
    EXPECT_EQ ((juce::int64) tone["errorCount"], 2);
    EXPECT_EQ ((double) tone["sensitivity"], defaultSensitivity);

    // The same file and settings, analysed in this process. The doubles are compared for equality,
    // so the JSON must carry enough digits to read them back unchanged.
    const auto expected = analyse (temp.file ("tone.wav"), { 1000, defaultSensitivity }).result;
    EXPECT_EQ ((double) tone["peak"], (double) expected.peak);
    EXPECT_EQ ((double) tone["allowedDifference"], expected.allowedDifference);
    EXPECT_EQ ((juce::int64) tone["signalEnd"], (juce::int64) expected.signalEnd);

    const auto& errors = *tone["errors"].getArray();
    ASSERT_EQ (errors.size(), 2);
    EXPECT_EQ ((juce::int64) errors[0]["position"], 20000);
    EXPECT_EQ ((double) errors[0]["difference"], expected.listedGlitches[0].difference);
    EXPECT_EQ ((double) errors[1]["difference"], expected.listedGlitches[1].difference);

    // An unread file keeps its place in the list and adds nothing to the total.
    EXPECT_EQ (files[1]["state"].toString(), "readError");
    EXPECT_EQ ((juce::int64) json["totalErrors"], 2);
}

TEST_F (Cli, UsageErrorsExitWithTwo)
{
    // The file exists so that the analyze calls fail for their options: a missing file would also
    // give status 2.
    makeTone ("tone.wav", 20000, {});

    // Sensitivity is accepted from 5/6 to 1, so 0.5 and 1.01 lie on either side of the range.
    // --json and --log - are refused together, as both would write to standard output.
    const char* badCalls[] = {
        "",
        "frobnicate tone.wav",
        "analyze",
        "analyze --sensitivity 0.5 tone.wav",
        "analyze --sensitivity 1.01 tone.wav",
        "analyze --sensitivity abc tone.wav",
        "analyze --frequency 0 tone.wav",
        "analyze --frequency 12.5 tone.wav",
        "analyze --frequency -1000 tone.wav",
        "analyze --wobble tone.wav",
        "analyze --json --log - tone.wav",
        "generate",
        "generate out.wav --rate 44000",
        "generate out.wav --bits 12",
        "generate out.wav --frequency 70000",
        "generate out.wav --minutes 1 --seconds 5",
        "generate out.wav --seconds 70000",
        "generate out.wav --gain-db loud",
    };

    for (const auto* call : badCalls)
    {
        const auto result = cli (call);
        EXPECT_EQ (result.exitCode, 2) << call << "\n"
                                       << result.output;
        // The prefix shows that the program itself refused the call; a shell can also end with
        // status 2.
        EXPECT_TRUE (result.output.startsWith ("korvex-cli: ")) << call << "\n"
                                                                << result.output;
    }

    EXPECT_FALSE (temp.file ("out.wav").exists());

    const auto help = cli ("--help");
    EXPECT_EQ (help.exitCode, 0);
    EXPECT_TRUE (help.output.contains ("analyze [--frequency auto|HZ]"));

    const auto version = cli ("--version");
    EXPECT_EQ (version.exitCode, 0);
    EXPECT_EQ (version.output, "korvex-cli 1.0\n");

    // The limits of the sensitivity are accepted.
    EXPECT_NE (cli ("analyze --sensitivity 5/6 tone.wav").exitCode, 2);
    // Whether the status is 0 or 1 depends on what the analysis finds, so only 2 is ruled out.
    EXPECT_NE (cli ("analyze --sensitivity=1.0 tone.wav").exitCode, 2);
}
