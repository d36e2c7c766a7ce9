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

        ProcessResult cli (const juce::String& arguments)
        {
            return runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'')
                               + " && " + juce::String (KORVEX_CLI_PATH).quoted ('\'') + " " + arguments);
        }

        juce::File makeTone (const juce::String& name, size_t length, const std::vector<size_t>& clicks)
        {
            const auto file = temp.file (name);
            writeWav (file, toneWithClicks (length, clicks), 44100.0, 16);
            return file;
        }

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
    EXPECT_EQ (clean.output, "clean.wav: Length: 0:00:01.133, Samplerate: 44.1kHz, Sine Frequency: 1000Hz, Errors in File: 0\n"
                             "Errors Total: 0\n");

    const auto both = cli ("analyze --detector step clean.wav clicks.wav");
    EXPECT_EQ (both.exitCode, 1) << both.output;
    EXPECT_TRUE (both.output.contains ("clicks.wav: Length: 0:00:01.133, Samplerate: 44.1kHz, Sine Frequency: 1000Hz, Errors in File: 4\n"));
    EXPECT_TRUE (both.output.endsWith ("Errors Total: 4\n"));
}

TEST_F (Cli, UnreadableFilesAreNamedAndTheOthersStillAnalysed)
{
    makeTone ("good.wav", 50000, { 20000 });
    temp.file ("text.wav").replaceWithText ("not audio at all");
    temp.file ("empty.wav").create();

    const auto result = cli ("analyze --log log.txt text.wav good.wav empty.wav missing.wav");
    EXPECT_EQ (result.exitCode, 2);

    for (const auto* name : { "text.wav", "empty.wav", "missing.wav" })
        EXPECT_TRUE (result.output.contains (juce::String ("korvex-cli: ") + temp.file (name).getFullPathName() + ": ")) << name;

    EXPECT_TRUE (result.output.contains ("good.wav: Length: 0:00:01.133, Samplerate: 44.1kHz, Sine Frequency: 1000Hz, Errors in File: 2"));

    const auto log = temp.file ("log.txt").loadFileAsString();
    EXPECT_TRUE (log.startsWith ("Korvex error log started at "));
    EXPECT_EQ (log.indexOf ("New File: "), log.lastIndexOf ("New File: "));   // one block only
    EXPECT_TRUE (log.contains ("New File: good.wav --------------------\r\n"));
}

TEST_F (Cli, LogBlocksAreByteIdenticalToTheWindowThreads)
{
    const auto file = makeTone ("tone.wav", 200000, { 15000, 150000, 199990 });
    ScopedHome home (temp.file ("home"));

    juce::String windowLog;
    {
        AudioProcessorThread thread;
        thread.setFile (file);
        thread.setSineFrequency (0);
        thread.setSensitivity (defaultSensitivity);
        thread.startProcessing();

        for (int i = 0; i < 2000 && thread.getState() != AudioProcessorThread::finished; ++i)
            juce::Thread::sleep (10);

        ASSERT_EQ (thread.getState(), AudioProcessorThread::finished);
        windowLog = thread.getLogFile().loadFileAsString();
    }

    const auto result = cli ("analyze --log cli-log.txt tone.wav");
    EXPECT_EQ (result.exitCode, 1);
    EXPECT_EQ (withoutHeaderLine (temp.file ("cli-log.txt").loadFileAsString()), withoutHeaderLine (windowLog));

    const auto toStdout = cli ("analyze --log - tone.wav");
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

    const auto expected = analyse (temp.file ("tone.wav"), { 1000, defaultSensitivity }).result;
    EXPECT_EQ ((double) tone["peak"], (double) expected.peak);
    EXPECT_EQ ((double) tone["allowedDifference"], expected.allowedDifference);
    EXPECT_EQ ((juce::int64) tone["signalEnd"], (juce::int64) expected.signalEnd);

    const auto& errors = *tone["errors"].getArray();
    ASSERT_EQ (errors.size(), 2);
    EXPECT_EQ ((juce::int64) errors[0]["position"], 20000);
    EXPECT_EQ ((double) errors[0]["difference"], expected.listedGlitches[0].difference);
    EXPECT_EQ ((double) errors[1]["difference"], expected.listedGlitches[1].difference);

    EXPECT_EQ (files[1]["state"].toString(), "readError");
    EXPECT_EQ ((juce::int64) json["totalErrors"], 2);
}

TEST_F (Cli, UsageErrorsExitWithTwo)
{
    makeTone ("tone.wav", 20000, {});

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
    EXPECT_NE (cli ("analyze --sensitivity=1.0 tone.wav").exitCode, 2);
}
