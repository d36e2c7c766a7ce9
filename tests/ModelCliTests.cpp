/*
 * Runs the command-line program as a separate process on small generated audio files and checks
 * what its caller sees: exit code, text, JSON, JUnit report and notes. A test writes its files
 * into the fixture's temporary folder, passes an argument string to cli(), which starts the
 * program in that folder, and compares the captured output. Together the expectations fix the exit
 * codes: 0 when nothing is wrong, 1 for events or a channel that lacks its tone, 2 for unreadable
 * files and usage errors.
 */
#include "TestSupport.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    // GoogleTest builds a new fixture object for each test, so each starts with a temporary folder
    // of its own, and files of the same name in two tests cannot meet.
    class ModelCli : public ::testing::Test
    {
    protected:
        TempFolder temp;

        ProcessResult cli (const juce::String& arguments)
        {
            // The program runs inside the temporary folder, so tests name files without a path and
            // the output shows those bare names. The arguments reach the shell unquoted:
            // redirections such as 2>&1 work in them, but a file name with a space would be split.
            // The && keeps the program from running if the cd fails.
            return runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'')
                               + " && " + juce::String (KORVEX_CLI_PATH).quoted ('\'') + " " + arguments);
        }

        /** A 1 kHz tone at 48 kHz, 24 bits, -6 dBFS, with a click of -0.25 at each place given. */
        void makeTone (const juce::String& name, int numChannels, int clickedChannel, const std::vector<size_t>& clicks)
        {
            std::vector<std::vector<float>> channels;

            for (int c = 0; c < numChannels; ++c)
            {
                // 96000 samples at 48 kHz last 2 s, and 1000 Hz gives exactly 48 samples a period.
                // An amplitude of 0.5 is 20 log10 (0.5) = -6.02 dBFS, the level the tests expect.
                auto samples = makeSine (96000, 1000.0, 48000.0, 0.5, 0.1 * c);

                // Channels count from 0 here but from 1 in the program's output: clickedChannel 1
                // is reported as Channel 2. A value of -1 matches no channel and leaves the file
                // clean. Places must lie below 96000, the length of the tone.
                if (c == clickedChannel)
                    for (auto n : clicks)
                        samples[n] -= 0.25f;

                channels.push_back (std::move (samples));
            }

            writeAudioFile (temp.file (name), channels, 48000.0, 24);
        }
    };
}

TEST_F (ModelCli, PrintsEachChannelAndEachEvent)
{
    makeTone ("clean.wav", 1, -1, {});
    makeTone ("clicks.wav", 2, 1, { 24000, 72000 });

    const auto clean = cli ("analyze --detector model clean.wav");
    EXPECT_EQ (clean.exitCode, 0) << clean.output;
    // The comparison stops before the value of the noise floor, which therefore may change without
    // breaking this test; the next line picks the text up again after it.
    EXPECT_TRUE (clean.output.startsWith ("clean.wav: Length: 0:00:02.000, Samplerate: 48 kHz, Channel 1: 1000.00 Hz at -6.0 dBFS, noise floor ")) << clean.output;
    EXPECT_TRUE (clean.output.endsWith ("dB, 0 events\nEvents Total: 0\n")) << clean.output;

    const auto both = cli ("analyze --detector model clean.wav clicks.wav");
    // Events in one file are enough for exit code 1, even though the other file is clean.
    EXPECT_EQ (both.exitCode, 1) << both.output;
    const auto lines = logLines (both.output);
    // Six entries: one line for each of the two files, two event lines, the total, and the empty
    // rest after the last newline.
    ASSERT_EQ (lines.size(), 6) << both.output;
    EXPECT_TRUE (lines[1].startsWith ("clicks.wav: Length: 0:00:02.000, Samplerate: 48 kHz, Channel 1: 1000.00 Hz at -6.0 dBFS, "));
    EXPECT_TRUE (lines[1].contains ("dB, 0 events; Channel 2: 1000.00 Hz at -6.0 dBFS, noise floor ")) << lines[1];
    EXPECT_TRUE (lines[1].endsWith ("dB, 2 events")) << lines[1];
    // The time is the sample divided by the rate: 24000 / 48000 = 0.500 s, and 72000 / 48000 =
    // 1.500 s below.
    EXPECT_EQ (lines[2], "  Channel 2, 0:00:00.500, sample 24000, click, -0.2500 FS");
    EXPECT_EQ (lines[3], "  Channel 2, 0:00:01.500, sample 72000, click, -0.2500 FS");
    EXPECT_EQ (lines[4], "Events Total: 2");
}

TEST_F (ModelCli, JsonHoldsEveryChannelWithItsEvents)
{
    makeTone ("clicks.wav", 2, 0, { 30000 });
    // Plain text under a .wav name cannot be opened as audio, which gives the run one readable and
    // one unreadable file.
    temp.file ("bad.wav").replaceWithText ("nope");

    // Messages on stderr are thrown away here, so that what is parsed below is the JSON alone.
    const auto result = cli ("analyze --detector model --json clicks.wav bad.wav 2>/dev/null");
    // The read error outranks the event found in clicks.wav: 2, not 1.
    EXPECT_EQ (result.exitCode, 2);

    const auto json = juce::JSON::parse (result.output);
    const auto& files = *json["files"].getArray();
    ASSERT_EQ (files.size(), 2);

    const auto& file = files[0];
    EXPECT_EQ (file["detector"].toString(), "model");
    EXPECT_EQ (file["state"].toString(), "finished");
    EXPECT_EQ ((juce::int64) file["lengthSamples"], 96000);
    EXPECT_EQ ((juce::int64) file["eventCount"], 1);

    const auto& channels = *file["channels"].getArray();
    ASSERT_EQ (channels.size(), 2);
    // Array index 1 holds channel number 2, as the numbers in the JSON start at 1.
    EXPECT_EQ ((int) channels[1]["channel"], 2);
    EXPECT_NEAR ((double) channels[0]["frequency"], 1000.0, 0.001);
    EXPECT_NEAR ((double) channels[0]["levelDb"], -6.02, 0.01);
    // A tone of whole samples a period rounds to 24 bits as harmonics alone: no noise to speak of.
    EXPECT_TRUE (channels[0]["noiseFloorDb"].isVoid()) << juce::JSON::toString (channels[0]["noiseFloorDb"]);
    EXPECT_EQ (channels[1]["events"].getArray()->size(), 0);

    const auto& event = (*channels[0]["events"].getArray())[0];
    EXPECT_EQ ((juce::int64) event["position"], 30000);
    EXPECT_EQ ((juce::int64) event["length"], 1);
    EXPECT_EQ (event["type"].toString(), "click");
    // 30000 / 48000 = 0.625 s.
    EXPECT_EQ (event["time"].toString(), "0:00:00.625");
    EXPECT_NEAR ((double) event["size"], -0.25, 1.0e-4);

    EXPECT_EQ (files[1]["state"].toString(), "readError");
    // The unreadable file stays in the list with its state but adds nothing to the total, which is
    // the one click of clicks.wav.
    EXPECT_EQ ((juce::int64) json["totalEvents"], 1);
}

TEST_F (ModelCli, StepRuleOptionsAreUsageErrorsWithTheModel)
{
    makeTone ("tone.wav", 1, -1, {});

    // The first three calls combine the model with an option of the step rule; the last misspells
    // the detector's name, which must be refused rather than replaced by a default.
    for (const auto* call : { "analyze --detector model --log log.txt tone.wav", "analyze --detector model --log - tone.wav",
                              "analyze --detector model --sensitivity 1 tone.wav",
                              "analyze --detector modal tone.wav" })
    {
        // Joining stderr to stdout lets the check on the message work whichever of the two streams
        // carries it.
        const auto result = cli (juce::String (call) + " 2>&1");
        EXPECT_EQ (result.exitCode, 2) << call;
        EXPECT_TRUE (result.output.startsWith ("korvex-cli: ")) << call << "\n"
                                                                << result.output;
    }

    EXPECT_TRUE (cli ("analyze --detector model --log log.txt tone.wav 2>&1").output.contains ("--detector model"));
    // Two calls above named log.txt. The options must be refused before the log is opened, or a
    // rejected call would leave a file behind.
    EXPECT_FALSE (temp.file ("log.txt").exists());
}

TEST_F (ModelCli, TheModelIsTheDefaultAndTheStepRulesOwnOptionsSelectIt)
{
    makeTone ("tone.wav", 1, -1, {});

    struct Case
    {
        const char* arguments;
        const char* outputHas;
    };

    // The two detectors are told apart by their wording: the model prints a line per channel, the
    // step rule a sine frequency. With no --detector, --frequency or --sensitivity is enough to
    // select the step rule, even with the value auto; beside an explicit --detector model,
    // --frequency is accepted and gives the nominal frequency instead.
    for (const auto& c : { Case { "", "Channel 1: 1000.00" }, Case { "--detector step", "Sine Frequency: 1000" },
                           Case { "--frequency 1000", "Sine Frequency: 1000" }, Case { "--sensitivity 5/6", "Sine Frequency: 1000" },
                           Case { "--frequency auto", "Sine Frequency: 1000" } })
    {
        const auto result = cli (juce::String ("analyze ") + c.arguments + " tone.wav");
        EXPECT_EQ (result.exitCode, 0) << c.arguments << "\n" << result.output;
        EXPECT_TRUE (result.output.contains (c.outputHas)) << c.arguments << "\n" << result.output;
    }

    // --log without --detector selects the step rule too, and "-" sends the log to stdout, where
    // it is captured.
    const auto log = cli ("analyze --log - tone.wav");
    EXPECT_TRUE (log.output.contains ("New File: tone.wav")) << log.output;
}

TEST_F (ModelCli, StepRuleNotesAnAutomaticFrequencyRoundedFarFromTheTone)
{
    // Rounded to 100 Hz, 440 Hz becomes 400 Hz: the allowed step no longer fits the tone.
    writeWav (temp.file ("a440.wav"), makeSine (88200, 440.0, 44100.0), 44100.0, 16);
    writeWav (temp.file ("a997.wav"), makeSine (88200, 997.0, 44100.0), 44100.0, 16);

    // The order of the redirections matters: stderr is first pointed at the captured stdout, then
    // stdout itself is dropped. What remains is the notes alone; the other way round both would
    // vanish.
    const auto far = cli ("analyze --detector step a440.wav 2>&1 >/dev/null");
    EXPECT_EQ (logLines (far.output).size(), 2) << far.output;
    // The text compared ends after "43", which leaves the last digits of the measured frequency
    // open.
    EXPECT_TRUE (far.output.startsWith ("korvex-cli: note: a440.wav: the tone measures about 43")) << far.output;
    EXPECT_TRUE (far.output.contains ("rounds it to 400 Hz")) << far.output;

    // 997 Hz rounds to 1000 Hz, only 0.3 % away, against 9 % for 440 Hz, so no note is due. A
    // frequency given outright is not rounded, and --quiet silences the note.
    EXPECT_EQ (cli ("analyze --detector step a997.wav 2>&1 >/dev/null").output, "");
    EXPECT_EQ (cli ("analyze --detector step --frequency 440 a440.wav 2>&1 >/dev/null").output, "");
    EXPECT_EQ (cli ("analyze --detector step --quiet a440.wav 2>&1 >/dev/null").output, "");
}

TEST_F (ModelCli, MeasuresEachToneAndItsOffsetFromTheFrequencyGiven)
{
    writeAudioFile (temp.file ("tone.wav"), { makeSine (96000, 1000.05, 48000.0, 0.5) }, 48000.0, 24);

    const auto text = cli ("analyze --detector model --frequency 1000 tone.wav");
    EXPECT_EQ (text.exitCode, 0) << text.output;
    // (1000.05 - 1000) / 1000 is 50 parts per million.
    EXPECT_TRUE (text.output.contains ("Channel 1: 1000.05 Hz (+50.0 ppm) at -6.0 dBFS, noise floor -1")) << text.output;
    // A pure tone: its harmonics lie below what the measurement resolves.
    EXPECT_TRUE (text.output.contains ("dBFS, SNR 140.") && text.output.contains ("dB, THD+N -140.") && text.output.contains ("dB, THD below -141.0 dB, 0 events"))
        << text.output;

    const auto json = juce::JSON::parse (cli ("analyze --detector model --frequency 1000 --json tone.wav").output);
    const auto& file = json["files"][0];
    const auto& channel = file["channels"][0];
    EXPECT_EQ ((double) file["nominalFrequency"], 1000.0);
    EXPECT_NEAR ((double) channel["offsetPpm"], 50.0, 0.5);
    EXPECT_NEAR ((double) channel["tones"][0]["frequency"], 1000.05, 0.001);
    // Rounding to steps of 2^-23 leaves an error of 2^-23 / sqrt (12) = 3.4e-8 RMS, which is
    // -149.3 dBFS.
    EXPECT_NEAR ((double) channel["noiseFloorDb"], -149.3, 1.0);   // 24-bit rounding
    // The level is a peak value and the noise an RMS value, so the tone's RMS, 3.01 dB below its
    // peak, is what counts: -9.03 + 149.3 gives about 140.3 dB.
    EXPECT_NEAR ((double) channel["snrDb"], -6.02 - 3.01 + 149.3, 1.0);
    EXPECT_NEAR ((double) channel["thdPlusNoiseDb"], -140.2, 1.0);
    EXPECT_TRUE (channel["thdDb"].isVoid());

    // Without a frequency there is no offset; without noise, no floor to give.
    writeAudioFile (temp.file ("exact.wav"), { makeSine (96000, 1000.0, 48000.0, 0.5) }, 48000.0, 32);
    const auto exact = juce::JSON::parse (cli ("analyze --detector model --json exact.wav").output)["files"][0];
    EXPECT_TRUE (exact["nominalFrequency"].isVoid());
    EXPECT_TRUE (exact["channels"][0]["offsetPpm"].isVoid());
    EXPECT_TRUE (exact["channels"][0]["noiseFloorDb"].isVoid());
    EXPECT_TRUE (exact["channels"][0]["snrDb"].isVoid());
}

TEST_F (ModelCli, StepRuleNotesTonesTooHighForIt)
{
    // At 44.1 kHz and the default sensitivity the step rule's limit lies near 1977 Hz.
    writeWav (temp.file ("high.wav"), makeSine (44100, 2100.0, 44100.0), 44100.0, 16);
    writeWav (temp.file ("low.wav"), makeSine (44100, 1900.0, 44100.0), 44100.0, 16);

    const auto high = cli ("analyze --frequency 2100 high.wav 2>&1 >/dev/null");
    EXPECT_EQ (logLines (high.output).size(), 2) << high.output;   // one line and the empty rest
    EXPECT_TRUE (high.output.startsWith ("korvex-cli: note: high.wav: ")) << high.output;
    EXPECT_TRUE (high.output.contains ("--detector model")) << high.output;

    EXPECT_EQ (cli ("analyze --frequency 1900 low.wav 2>&1 >/dev/null").output, "");
    // The same 2100 Hz passes without a note once the sensitivity is 5/6, so the limit depends on
    // that option and not on the frequency alone.
    EXPECT_EQ (cli ("analyze --frequency 2100 --sensitivity 5/6 high.wav 2>&1 >/dev/null").output, "");
}

TEST_F (ModelCli, AChannelThatMustHoldAToneAndHasNoneFailsTheCheck)
{
    // A tone in the left channel; the right one is digital silence, noise, or a tone that turns to NaN.
    const auto stereo = [&] (const juce::String& name, std::function<float (size_t)> right) {
        auto left = makeSine (96000, 1000.0, 48000.0, 0.5);
        std::vector<float> other (left.size());

        for (size_t n = 0; n < other.size(); ++n)
            other[n] = right (n);

        // 32 bits, because the samples must be able to hold NaN, which integer samples cannot.
        writeAudioFile (temp.file (name), { left, other }, 48000.0, 32);
    };

    // The fixed seed makes the noise the same in each run. stereo() asks for the samples in order,
    // once each, so a generator with a state may feed it.
    juce::Random random (3);
    stereo ("silent.wav", [] (size_t) { return 0.0f; });
    stereo ("noise.wav", [&] (size_t) { return random.nextFloat() - 0.5f; });
    stereo ("nan.wav", [] (size_t n) { return n < 24000 ? (float) (0.5 * std::sin (twoPi * 1000.0 * (double) n / 48000.0)) : std::nanf (""); });

    struct Case
    {
        const char* file;
        const char* reason;   // as the line shows it
        const char* json;     // as JSON names it
    };

    for (const auto& c : { Case { "silent.wav", "no tone (silence)", "silence" }, Case { "noise.wav", "no tone (not a tone)", "notATone" } })
    {
        SCOPED_TRACE (c.file);
        const auto result = cli (juce::String ("analyze --detector model --junit report.xml ") + c.file);
        EXPECT_EQ (result.exitCode, 1) << result.output;
        EXPECT_TRUE (result.output.contains (juce::String ("Channel 2: ") + c.reason)) << result.output;
        // No event is counted, yet the exit code is 1: the missing tone is a failure of its own
        // with its own total.
        EXPECT_TRUE (result.output.endsWith ("Events Total: 0\nChannels Without Tone: 1\n")) << result.output;

        const auto junit = temp.file ("report.xml").loadFileAsString();
        EXPECT_TRUE (junit.contains ("<failure message=\"1 channel without a tone\"")) << junit;

        const auto json = juce::JSON::parse (cli (juce::String ("analyze --detector model --json ") + c.file).output);
        const auto& file = *json["files"].getArray()->getFirst().getDynamicObject();
        EXPECT_FALSE ((bool) file.getProperty ("passes"));
        EXPECT_EQ (file.getProperty ("channels")[1]["noTone"].toString(), c.json);
        EXPECT_TRUE (file.getProperty ("channels")[0]["noTone"].isVoid());

        // A channel that is allowed to be silent passes.
        const auto allowed = cli (juce::String ("analyze --detector model --tone-channels 1 ") + c.file);
        EXPECT_EQ (allowed.exitCode, 0) << allowed.output;
        EXPECT_TRUE (allowed.output.contains (juce::String ("Channel 2: ") + c.reason + ", as allowed")) << allowed.output;
    }

    // Samples that are no numbers are an event where they are, with their count, whatever the channel may hold.
    const auto nan = cli ("analyze --detector model --tone-channels 1 nan.wav");
    EXPECT_EQ (nan.exitCode, 1) << nan.output;
    // The NaN run from sample 24000 to the end of the 96000, so 72000 samples, starting at 0.5 s.
    EXPECT_TRUE (nan.output.contains ("Channel 2, 0:00:00.500, sample 24000, nonFinite, 72000 samples")) << nan.output;

    // The option belongs to the model, and at least one channel must be required; both calls are
    // usage errors.
    EXPECT_EQ (cli ("analyze --detector step --tone-channels 1 silent.wav").exitCode, 2);
    EXPECT_EQ (cli ("analyze --detector model --tone-channels 0 silent.wav").exitCode, 2);
}
