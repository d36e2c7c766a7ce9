/*
 * Checks tone generation on three levels: the sine arithmetic against std::sin, the background
 * generator through its progress and the WAV files it leaves, and the command-line tool run as a
 * separate process. The generator's file is complete only after the generator is destroyed, so the
 * tests read it back after that point. Its phase is shared by the whole program and moves on with
 * each file, so a test that predicts samples has to fetch the phase before it starts a generator.
 */
#include "TestSupport.h"

#include "Engine/Tone/ToneSynthesis.h"
#include "Engine/Tone/ToneWriter.h"
#include "SineGeneratorThread.h"

#include <cmath>
#include <csignal>
#include <sys/resource.h>

using namespace korvex;
using namespace korvex::test;

namespace
{
    // RIFF header, the writer's JUNK padding chunk, "fmt " and the data chunk's header.
    constexpr juce::int64 wavHeaderSize = 12 + 60 + 24 + 8;

    /** Waits up to a minute for a progress that meets the condition; returns the last one seen. */
    juce::int32 waitForProgress (SineGeneratorThread& generator, const std::function<bool (juce::int32)>& condition)
    {
        // A generator that hangs makes a test fail after a minute instead of blocking the run. The
        // caller cannot tell a timeout from success except by checking the returned progress.
        const auto deadline = juce::Time::getMillisecondCounter() + 60000;

        while (! condition (generator.getProgress()) && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (2);

        // The progress is read once more here, so the returned value may be newer than the one
        // that met the condition.
        return generator.getProgress();
    }

    juce::int32 waitForFinalProgress (SineGeneratorThread& generator)
    {
        // Both final values, done and failed, are negative, while running progress counts up from
        // 0.
        return waitForProgress (generator, [] (juce::int32 progress) { return progress < 0; });
    }

    /** Writes a tone to the end and destroys the generator, which completes the file. */
    juce::int32 generate (const juce::File& file, double rate, juce::uint16 frequency,
                          juce::uint16 seconds, double gain, juce::uint8 bits)
    {
        // The return value is fetched before the destructor runs, and the destructor finishes
        // before the caller goes on. So the file can be opened as soon as this function has
        // returned.
        SineGeneratorThread generator (file, rate, frequency, seconds, gain, bits);
        return waitForFinalProgress (generator);
    }

    std::unique_ptr<juce::AudioFormatReader> openWav (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        // The reader takes over the released stream, and the true makes JUCE delete the stream if
        // it is not a WAV file. The result is then null, which callers check where a bad file is
        // possible.
        return std::unique_ptr<juce::AudioFormatReader> (wav.createReaderFor (file.createInputStream().release(), true));
    }

    std::vector<float> readAll (juce::AudioFormatReader& reader)
    {
        // Holds the first channel of the whole file in memory, which suits the tones of a few
        // seconds used here.
        juce::AudioBuffer<float> buffer (1, (int) reader.lengthInSamples);
        reader.read (&buffer, 0, (int) reader.lengthInSamples, 0, true, false);
        return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
    }

    /** float (sin (phase) * gain), the phase carried by addition from where it stood. */
    std::vector<float> expectedTone (double startPhase, size_t numSamples, double frequency, double rate, double gain)
    {
        std::vector<float> samples (numSamples);
        auto phase = startPhase;
        // The grouping and the repeated addition are part of the expectation: multiplying the
        // increment by an index, or dividing last, would round differently and break the exact
        // comparisons.
        const auto increment = (frequency / rate) * twoPi;

        for (auto& sample : samples)
        {
            sample = (float) (std::sin (phase) * gain);
            phase += increment;
        }

        return samples;
    }
}

/* The command line's tones take each phase from the sample's index, so the tenth hour
   repeats the first to the bit: no drift, and no bend where a sum would cross a power of
   two. */
TEST (ToneSynthesis, PhasesFromTheIndexAreExactHoweverLongTheTone)
{
    constexpr int rate = 96000, frequency = 43201, count = 4096;
    // Nine hours at 96000 Hz are 3110400000 samples, too many for a 32-bit int, hence the cast at
    // the first factor. They are whole seconds, so a whole number of hertz completes whole cycles
    // and the phases must repeat. The later start, 12345 samples on, lies inside a second.
    constexpr juce::uint64 tenthHour = (juce::uint64) rate * 3600 * 9, late = tenthHour + 12345;
    std::vector<double> first (count), tenth (count), phases (count);
    phasesFromIndex (first.data(), count, 0, frequency, rate);
    phasesFromIndex (tenth.data(), count, tenthHour, frequency, rate);
    phasesFromIndex (phases.data(), count, late, frequency, rate);

    EXPECT_EQ (first, tenth);

    for (int i = 0; i < count; ++i)
    {
        // The product of frequency and index is a whole number small enough to be exact here, and
        // so is its remainder by the rate. Rounding enters only with the conversion to radians.
        const auto exact = std::fmod ((long double) frequency * (long double) (late + (juce::uint64) i), (long double) rate);
        ASSERT_NEAR (phases[(size_t) i], (double) (2.0L * juce::MathConstants<long double>::pi * exact / rate), 1.0e-12) << i;
    }
}

TEST (ToneSynthesis, EverySampleIsTheStandardSinesProductToTheBit)
{
    // Phases from the first file to ones the window reaches after many long files.
    const double startPhases[] = { 0.0, 1.0e-300, 3.0, 2.26e7, 1.0e10, 2.8e13, 1.0e15 };
    // 65535 Hz is above both rates, so the phase advances by more than half a turn per sample.
    // Only the arithmetic is under test here, not an audible tone.
    const double frequencies[] = { 1.0, 200.0, 997.0, 1000.0, 19999.0, 65535.0 };
    const double rates[] = { 44100.0, 96000.0 };
    const double gains[] = { 0.8912509381337456, 1.0, 0.5, -0.3, 3.7, 1.0e-9, 0.0 };
    // Lengths that are no multiple of four leave samples over after the last full batch, and 1 and
    // 3 do not fill a single one. The largest length sets the size of the two buffers below.
    const int blockLengths[] = { 1, 3, 4, 7, 4097, 44100 };

    std::vector<double> phases (44100);
    std::vector<float> samples (44100);

    for (const auto startPhase : startPhases)
        for (const auto frequency : frequencies)
            for (const auto rate : rates)
                for (const auto gain : gains)
                    for (const auto length : blockLengths)
                    {
                        SCOPED_TRACE (testing::Message() << "phase " << startPhase << ", " << frequency << " Hz at " << rate
                                                         << ", gain " << gain << ", " << length << " samples");
                        // Each combination works on its own copy, so it begins at the listed phase
                        // whatever ran before it.
                        auto phase = startPhase;
                        advancePhases (phases.data(), length, phase, computePhaseIncrement (frequency, rate));
                        renderSines (samples.data(), phases.data(), length, gain);

                        for (int i = 0; i < length; ++i)
                        {
                            // The expectation uses the phases just computed, so this loop judges
                            // the rendering alone and not how the phases were advanced.
                            const auto expected = (float) (std::sin (phases[(size_t) i]) * gain);
                            // Comparing bits tells -0 from 0, which == does not: at phase 0 with
                            // gain -0.3 the product is -0. The ASSERT stops at the first wrong
                            // sample instead of reporting thousands.
                            ASSERT_EQ (juce::readUnaligned<juce::uint32> (&samples[(size_t) i]), juce::readUnaligned<juce::uint32> (&expected))
                                << "sample " << i << " of phase " << phases[(size_t) i];
                        }
                    }
}

TEST (ToneSynthesis, ProductsOnAFloatRoundingMidpointAreStillExact)
{
    // A gain that puts sin (phase) * gain within an ulp or two of the midpoint between two
    // floats: a sine one ulp off would round the product the other way.
    std::vector<double> phases;
    std::vector<double> gains;

    for (int i = 0; i < 20000; ++i)
    {
        // The phases run from 0.37 to about 24.7 million, so the sines are taken near zero as well
        // as far out.
        const auto phase = 0.37 + i * 1234.567;
        const auto below = (float) (0.25 + i * 3.0e-5);
        // The midpoint of two neighbouring floats is exact in double. The lower one stays below
        // 0.85, so the step towards 1 goes upwards each time.
        const auto midpoint = ((double) below + (double) std::nextafter (below, 1.0f)) / 2.0;
        phases.push_back (phase);
        // Dividing by the sine makes the later product land back on the midpoint, apart from the
        // rounding of these two operations.
        gains.push_back (midpoint / std::sin (phase));
    }

    int recomputed = 0;

    for (size_t i = 0; i < phases.size(); ++i)
    {
        // The midpoint sample in each lane of a batch, among ordinary ones.
        for (int lane = 0; lane < 4; ++lane)
        {
            double block[8];

            for (int k = 0; k < 8; ++k)
                block[k] = phases[i] + (k - lane) * 0.5;

            float samples[8];
            // renderSines returns how many samples it had to compute again, which is summed to
            // show that the midpoint cases really took that path.
            recomputed += renderSines (samples, block, 8, gains[i]);

            for (int k = 0; k < 8; ++k)
            {
                const auto expected = (float) (std::sin (block[k]) * gains[i]);
                ASSERT_EQ (juce::readUnaligned<juce::uint32> (&samples[k]), juce::readUnaligned<juce::uint32> (&expected))
                    << "phase " << block[k] << ", gain " << gains[i];
            }
        }
    }

    if (sinesRenderInBatches())
    {
        // Each of the 20000 phases is tried in four lanes and must be recomputed at least once in
        // each, so 80000 is the least. The count is checked only where the sines are rendered in
        // batches.
        EXPECT_GE (recomputed, 4 * (int) phases.size());
    }
}

TEST (SineGenerator, FloatFilesHoldExactlyTheComputedSamplesAndGenerationsContinueThePhase)
{
    TempFolder temp;

    // Has to be read before the first generator starts, as the phase has moved on by the time
    // generate returns.
    const auto firstStart = SineGeneratorThread::getProgramPhase();
    ASSERT_EQ (generate (temp.file ("first.wav"), 44100.0, 997, 2, 0.5, 32), SineGeneratorThread::progressDone);
    const auto secondStart = SineGeneratorThread::getProgramPhase();
    ASSERT_EQ (generate (temp.file ("second.wav"), 48000.0, 1000, 1, 1.0, 32), SineGeneratorThread::progressDone);

    const auto first = readAll (*openWav (temp.file ("first.wav")));
    // A 32-bit float file stores the computed samples without quantising them, so the comparison
    // is exact.
    EXPECT_EQ (first, expectedTone (firstStart, 88200, 997.0, 44100.0, 0.5));

    auto phase = firstStart;
    // Repeats the generator's 88200 additions one by one, because the rounding of each belongs to
    // the phase it ends with. Computing the end in one product would miss by a few bits.
    for (int i = 0; i < 88200; ++i)
        phase += (997.0 / 44100.0) * twoPi;
    EXPECT_EQ (secondStart, phase);

    const auto second = readAll (*openWav (temp.file ("second.wav")));
    EXPECT_EQ (second, expectedTone (secondStart, 48000, 1000.0, 48000.0, 1.0));
    EXPECT_NE (second[0], 0.0f);   // the second file starts where the first ended
}

TEST (SineGenerator, HeaderAndSamplesForEveryBitDepth)
{
    struct Case
    {
        int bits;
        double rate;
    };

    const Case cases[] = { { 8, 44100.0 }, { 16, 48000.0 }, { 24, 88200.0 }, { 32, 96000.0 } };
    TempFolder temp;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bits);
        const auto file = temp.file ("tone" + juce::String (c.bits) + ".wav");
        // Each case starts where the one before ended, so the phase is fetched anew in the loop.
        const auto startPhase = SineGeneratorThread::getProgramPhase();
        ASSERT_EQ (generate (file, c.rate, 1000, 1, 0.891, (juce::uint8) c.bits), SineGeneratorThread::progressDone);

        auto reader = openWav (file);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->numChannels, 1u);
        EXPECT_EQ (reader->sampleRate, c.rate);
        EXPECT_EQ ((int) reader->bitsPerSample, c.bits);
        EXPECT_EQ (reader->usesFloatingPointData, c.bits == 32);
        // The tone lasts one second, so its length in samples equals the rate.
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) c.rate);
        EXPECT_TRUE (reader->metadataValues.getAllKeys().isEmpty());

        const auto expected = expectedTone (startPhase, (size_t) c.rate, 1000.0, c.rate, 0.891);
        const auto actual = readAll (*reader);
        // One quantisation step is allowed, 1 / 128 for 8 bits and 1 / 32768 for 16 bits. Float
        // files get no margin at all.
        const auto step = c.bits == 32 ? 0.0 : 1.0 / std::pow (2.0, c.bits - 1);

        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_LE (std::abs ((double) actual[i] - (double) expected[i]), step) << "sample " << i;
    }
}

TEST (SineGenerator, DurationZeroGivesAValidFileWithoutSamples)
{
    TempFolder temp;
    // Zero seconds is a valid request, and it has to end as done and not as failed.
    ASSERT_EQ (generate (temp.file ("empty.wav"), 44100.0, 200, 0, 1.0, 16), SineGeneratorThread::progressDone);

    auto reader = openWav (temp.file ("empty.wav"));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 0);
}

TEST (SineGenerator, ExistingTargetIsReplaced)
{
    TempFolder temp;
    const auto file = temp.file ("tone.wav");
    // The old content is 300000 bytes, much longer than the new file of 88200 bytes plus its
    // header. If the target were overwritten in place, the old tail would remain and the size
    // check below would fail.
    file.replaceWithText (juce::String::repeatedString ("old", 100000));

    ASSERT_EQ (generate (file, 44100.0, 200, 1, 1.0, 16), SineGeneratorThread::progressDone);
    EXPECT_EQ (openWav (file)->lengthInSamples, 44100);
    EXPECT_LT (file.getSize(), 44100 * 2 + 200);
}

TEST (SineGenerator, ProgressCountsWholeSecondsAndCancelLeavesWholeSeconds)
{
    TempFolder temp;
    const auto file = temp.file ("long.wav");
    {
        // An hour of audio gives the test time to destroy the generator while it is still writing.
        // The block around it makes sure that this happens before the file is opened below.
        SineGeneratorThread generator (file, 44100.0, 1000, 3600, 0.5, 16);
        juce::int32 last = 0;

        while (last < 1)
        {
            const auto progress = generator.getProgress();
            // Because final values are negative, this also fails when the generator ends early,
            // which keeps the loop from running on for ever.
            ASSERT_GE (progress, last);   // rises, never jumps to a final value here
            last = progress;
        }
    }   // destroyed mid-way, as Cancel does

    auto reader = openWav (file);
    ASSERT_NE (reader, nullptr);
    EXPECT_GE (reader->lengthInSamples, 36 * 44100);   // progress 1 needs 36 seconds
    EXPECT_LT (reader->lengthInSamples, 3600 * 44100);
    // Audio is written in blocks of one second, and a cancelled file must end on such a block.
    EXPECT_EQ (reader->lengthInSamples % 44100, 0);
    // 16-bit mono takes two bytes per sample after 104 bytes of header, so a larger size would
    // mean bytes left over from an unfinished block.
    EXPECT_EQ (file.getSize(), wavHeaderSize + 2 * reader->lengthInSamples);
}

TEST (SineGenerator, EndsWithinATenthOfASecondOfItsDestructionInEveryPhaseOnABusyMachine)
{
    TempFolder temp;

    // A stage in the generator's life at which it is destroyed. The condition serves twice: for
    // waiting, and for checking that the stage was really reached.
    struct Phase
    {
        const char* name;
        juce::File target;
        juce::uint16 seconds;
        std::function<bool (juce::int32)> reached;   // judged by the progress
    };

    const Phase phases[] = {
        { "starting", temp.file ("tone.wav"), 600, [] (juce::int32) { return true; } },
        { "writing", temp.file ("tone.wav"), 600, [] (juce::int32 progress) { return progress >= 1; } },
        { "done", temp.file ("tone.wav"), 2, [] (juce::int32 progress) { return progress == SineGeneratorThread::progressDone; } },
        { "failed", temp.getFolder(), 10, [] (juce::int32 progress) { return progress == SineGeneratorThread::progressFailed; } },
    };

    // Lives until the end of the test, so each of the twelve destructions is measured while other
    // work competes for the machine.
    CompetingLoad load;

    for (int round = 0; round < 3; ++round)
    {
        for (const auto& phase : phases)
        {
            SCOPED_TRACE (juce::String (phase.name) + ", round " + juce::String (round));

            // The largest block there is, one second at 96 kHz, and little enough audio
            // that completing the file, which syncs it to the disk, costs next to nothing.
            auto generator = std::make_unique<SineGeneratorThread> (phase.target, 96000.0, 1000, phase.seconds, 0.5, 24);
            // waitForProgress also returns after its timeout, so the condition is tested again on
            // the value it gives back.
            ASSERT_TRUE (phase.reached (waitForProgress (*generator, phase.reached)));

            // Only the destruction is timed; starting the generator and waiting for the stage are
            // left out.
            EXPECT_LT (millisecondsTaken ([&] { generator.reset(); }), workerStopLimitMs);

            // The failed case targets a folder, so there is no file to look at. Where one exists,
            // it must open as a WAV of whole seconds, and no samples at all counts as well.
            if (phase.target.existsAsFile())
            {
                auto reader = openWav (phase.target);
                ASSERT_NE (reader, nullptr);
                EXPECT_EQ (reader->lengthInSamples % 96000, 0);
            }
        }
    }
}

TEST (SineGenerator, UnwritableTargetFailsAndLeavesNoFile)
{
    TempFolder temp;
    const juce::File targets[] = {
        temp.getFolder().getChildFile ("missing-folder/tone.wav"),
        temp.getFolder(),   // a folder, not a file
    };

    for (const auto& target : targets)
    {
        SineGeneratorThread generator (target, 44100.0, 200, 10, 1.0, 16);
        // Read directly after construction without waiting, so a target that cannot be opened must
        // be known as failed by the time the constructor returns.
        EXPECT_EQ (generator.getProgress(), SineGeneratorThread::progressFailed);
        juce::Thread::sleep (50);
        EXPECT_EQ (generator.getProgress(), SineGeneratorThread::progressFailed);   // final
    }

    // The generator must neither create the missing folder nor replace the existing one with a
    // file.
    EXPECT_FALSE (temp.getFolder().getChildFile ("missing-folder").exists());
    EXPECT_TRUE (temp.getFolder().isDirectory());
}

TEST (SineGenerator, FailedWriteIsAFailureAndKeepsAValidFileOfWholeBlocks)
{
    // A file-size limit of 300 KiB stops the writes after three seconds of 16-bit tone,
    // part-way into the fourth. Each test runs in a process of its own, so the limit
    // holds for this one only.
    rlimit previous {};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &previous), 0);
    // By default this signal ends the process when the limit is passed. Ignored, it lets the write
    // return an error, which is what the test needs.
    const auto previousHandler = signal (SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The 307200
    // bytes hold three seconds, 264600 bytes plus the header, but not the 352904 that four would
    // need.
    limited.rlim_cur = 300 * 1024;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &limited), 0);

    TempFolder temp;
    const auto file = temp.file ("limited.wav");
    EXPECT_EQ (generate (file, 44100.0, 200, 60, 0.5, 16), SineGeneratorThread::progressFailed);

    setrlimit (RLIMIT_FSIZE, &previous);
    signal (SIGXFSZ, previousHandler);

    auto reader = openWav (file);
    ASSERT_NE (reader, nullptr);
    // The part of the fourth second that still fitted must be gone from both the header's length
    // and the file's size.
    EXPECT_EQ (reader->lengthInSamples, 3 * 44100);
    EXPECT_EQ (file.getSize(), wavHeaderSize + 2 * 3 * 44100);
}

TEST (SineGenerator, EngineWriterWritesTheWindowsBytesAndTheCliItsToneFromTheIndex)
{
    struct Case
    {
        int rate, frequency, seconds, bits;
        double gainDb;
    };

    const Case cases[] = { { 44100, 200, 3, 16, -1.0 }, { 48000, 997, 2, 24, -6.0 }, { 96000, 1000, 1, 32, 0.0 }, { 88200, 50, 1, 8, -3.0 } };
    TempFolder temp;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, " + juce::String (c.bits) + " bits");
        // The level is given in decibels here, while the writers below take the linear gain factor
        // derived from it.
        const ToneSettings settings { c.rate, c.frequency, c.seconds, c.gainDb, c.bits };

        // The window's generator goes on from the phase where the last one stopped.
        juce::MemoryOutputStream fromEngine;
        {
            // Must run before the window's generator below, which moves the program's phase on.
            // The block ends the writer's life before its output is compared.
            ToneWriter writer (fromEngine, settings, settings.getGainFactor(), SineGeneratorThread::getProgramPhase());

            while (! writer.isComplete())
                ASSERT_TRUE (writer.writeNextBlock());
        }

        const auto windowFile = temp.file ("window.wav");
        // The gain is converted by JUCE here and by getGainFactor above; both must give the same
        // factor for the bytes to match.
        ASSERT_EQ (generate (windowFile, c.rate, (juce::uint16) c.frequency, (juce::uint16) c.seconds,
                             juce::Decibels::decibelsToGain (c.gainDb), (juce::uint8) c.bits),
                   SineGeneratorThread::progressDone);

        juce::MemoryBlock windowBytes;
        ASSERT_TRUE (windowFile.loadFileAsData (windowBytes));
        EXPECT_TRUE (windowBytes == fromEngine.getMemoryBlock());

        // The command line takes each sample's phase from its index, from phase 0.
        juce::MemoryOutputStream fromPhaseZero;
        {
            ToneWriter writer (fromPhaseZero, settings, settings.getGainFactor(), 0.0, ToneWriter::PhaseCarry::fromIndex);

            while (! writer.isComplete())
                ASSERT_TRUE (writer.writeNextBlock());
        }

        const auto cliFile = temp.file ("cli.wav");
        // The paths are put in single quotes because the command goes through a shell, which would
        // split them at spaces.
        const auto result = runCommand (juce::String (KORVEX_CLI_PATH).quoted ('\'') + " generate " + cliFile.getFullPathName().quoted ('\'')
                                        + " --rate " + juce::String (c.rate) + " --frequency " + juce::String (c.frequency)
                                        + " --seconds " + juce::String (c.seconds) + " --bits " + juce::String (c.bits)
                                        + " --gain-db " + juce::String (c.gainDb));
        ASSERT_EQ (result.exitCode, 0) << result.output;

        juce::MemoryBlock cliBytes;
        ASSERT_TRUE (cliFile.loadFileAsData (cliBytes));
        // The whole file is compared, header included, so the tool must also write the same chunks
        // as the engine.
        EXPECT_TRUE (cliBytes == fromPhaseZero.getMemoryBlock());
    }
}

TEST (SineGenerator, CliFilesAreAcceptedByIndependentReaders)
{
    // The expected values are text because they are compared with what the tools print. The sample
    // counts are rate times seconds, so one minute at 88200 Hz gives 5292000.
    struct Case
    {
        const char* options;
        const char* rate;
        const char* bits;
        const char* samples;
    };

    const Case cases[] = {
        { "--seconds 3", "44100", "16", "132300" },
        { "--rate 48000 --bits 24 --seconds 2 --frequency 1000", "48000", "24", "96000" },
        { "--rate 96000 --bits 32 --seconds 1 --gain-db -6", "96000", "32", "96000" },
        { "--rate 88200 --bits 8 --minutes 1", "88200", "8", "5292000" },
    };

    TempFolder temp;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        const auto file = temp.file ("tone.wav");
        const auto quoted = file.getFullPathName().quoted ('\'');
        // The first case names neither rate nor depth, and so also checks the defaults of 44100 Hz
        // and 16 bits.
        const auto written = runCommand (juce::String (KORVEX_CLI_PATH).quoted ('\'') + " generate " + quoted + " " + c.options);
        ASSERT_EQ (written.exitCode, 0) << written.output;

        // sox notes that a float file's fmt chunk has no extension size field, and reads it.
        const auto sox = runCommand ("(soxi -r " + quoted + " && soxi -b " + quoted + " && soxi -c " + quoted
                                     + " && soxi -s " + quoted + ") 2>/dev/null");
        // The four calls are joined with &&, so the exit code is 0 only if each one could read the
        // file.
        EXPECT_EQ (sox.exitCode, 0);
        EXPECT_EQ (sox.output, juce::String (c.rate) + "\n" + c.bits + "\n1\n" + c.samples + "\n");

        const auto ffprobe = runCommand ("ffprobe -v error -show_entries stream=sample_rate,channels,duration_ts "
                                         "-of default=noprint_wrappers=1 "
                                         + quoted);
        EXPECT_EQ (ffprobe.exitCode, 0);
        EXPECT_TRUE (ffprobe.output.contains (juce::String ("sample_rate=") + c.rate)) << ffprobe.output;
        EXPECT_TRUE (ffprobe.output.contains ("channels=1")) << ffprobe.output;
        // For WAV files ffprobe counts the duration in units of one sample, so it can be compared
        // with the sample count directly.
        EXPECT_TRUE (ffprobe.output.contains (juce::String ("duration_ts=") + c.samples)) << ffprobe.output;
    }
}

TEST (SineGenerator, CliRefusesWhatCannotBeACleanTestTone)
{
    // The message is matched from its start only, so a case may give as much of the text as
    // matters to it.
    struct Case
    {
        const char* options;
        const char* messageStart;   // empty: accepted
    };

    // The highest frequency allowed is the last whole number below half the rate: 22049 at 44100
    // Hz and 47999 at 96000 Hz. One case puts the rate after the frequency, so the limit can only
    // be applied once all options are known.
    const Case cases[] = {
        { "--frequency 0", "--frequency takes a whole number from 1 to 22049 at a rate of 44100 Hz" },
        { "--frequency 22050", "--frequency takes a whole number from 1 to 22049" },
        { "--rate 48000 --frequency 30000", "--frequency takes a whole number from 1 to 23999 at a rate of 48000 Hz" },
        { "--frequency 65535 --rate 96000", "--frequency takes a whole number from 1 to 47999" },
        { "--gain-db 0.5", "--gain-db takes a level of at most 0 dBFS, not '0.5': a louder tone would clip" },
        { "--gain-db 6 --frequency 1000", "--gain-db takes a level of at most 0 dBFS" },
        { "--frequency 22049", "" },
        { "--rate 96000 --frequency 47999", "" },
        { "--frequency 1 --gain-db 0", "" },
        { "--gain-db -0", "" },
    };

    TempFolder temp;
    const auto file = temp.file ("tone.wav");
    const auto errors = temp.file ("errors.txt");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        // The cases share one file name, so a tone left by an accepted case would spoil the check
        // that a refused one writes nothing.
        file.deleteFile();
        // Errors go to a file of their own, which keeps them apart from the standard output that
        // must stay empty on a refusal. Each run overwrites the messages of the last.
        const auto result = runCommand (juce::String (KORVEX_CLI_PATH).quoted ('\'') + " generate --seconds 1 " + c.options + " "
                                        + file.getFullPathName().quoted ('\'') + " 2>" + errors.getFullPathName().quoted ('\''));
        const auto message = errors.loadFileAsString();

        if (juce::String (c.messageStart).isEmpty())
        {
            EXPECT_EQ (result.exitCode, 0) << message;
            EXPECT_TRUE (file.existsAsFile());
            continue;
        }

        EXPECT_EQ (result.exitCode, 2);
        EXPECT_TRUE (result.output.isEmpty()) << result.output;
        EXPECT_TRUE (message.startsWith (juce::String ("korvex-cli: ") + c.messageStart)) << message;
        // The options must be refused before the target is opened, or an empty file would be left
        // behind.
        EXPECT_FALSE (file.exists());
    }
}
