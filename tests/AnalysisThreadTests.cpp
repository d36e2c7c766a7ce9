/*
 * Drives the analysis thread through its public calls and checks the states it passes through, the
 * results it keeps and the text it leaves in the log. Each test hands over a generated file, polls
 * until the expected state appears, then reads results or stops, resets or destroys the thread.
 * Long files hold the thread in one phase: silence in the estimation, a clicked tone in the scan.
 * The log lies in a home folder inside the test's own temporary folder, so a test must read or
 * prepare it with the construction of the thread in mind, which starts the log afresh.
 */
#include "TestSupport.h"

#include "AudioProcessorThread.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    // The order of the members matters: home is built from a path inside temp, and is destroyed
    // before it.
    class AnalysisThread : public ::testing::Test
    {
    protected:
        TempFolder temp;
        ScopedHome home { temp.file ("home") };

        // Polls about once a millisecond for exactly this state, so a state that the thread leaves
        // within one sleep can be missed. It suits states that last: those that hold until a
        // reset, or processing on a long file. Returns false once the time is up.
        static bool waitForState (AudioProcessorThread& thread, juce::uint8 state, int timeoutMs = 280000)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            while (thread.getState() != state)
            {
                if (juce::Time::getMillisecondCounter() > deadline)
                    return false;

                juce::Thread::sleep (1);
            }

            return true;
        }

        // Sets every parameter before the start request, so the analysis cannot begin with values
        // left from an earlier file. A frequency of 0 leaves it to be detected.
        static void handOver (AudioProcessorThread& thread, const juce::File& file, int frequency = 0,
                              double sensitivity = defaultSensitivity)
        {
            thread.setFile (file);
            thread.setSineFrequency (frequency);
            thread.setSensitivity (sensitivity);
            thread.startProcessing();
        }

        /** Four hours of silence: the search for the signal's end reads all of it, which
            keeps the parameter estimation busy for a good while. */
        juce::File makeLongSilence()
        {
            // 4 * 3600 * 44100 is 635,040,000 samples, which still fits an int; about 13 hours at
            // this rate would not.
            const auto file = temp.file ("silence.wav");
            writeSilentWav (file, 4 * 3600 * 44100);
            return file;
        }

        /** Ten minutes of tone with a click in every block: the scan must read it all. */
        juce::File makeClickedTone()
        {
            // The first click is at 15000 and the next ones follow one analysis block apart, up to
            // 26,460,000 samples.
            std::vector<size_t> clicks;
            for (size_t position = 15000; position < 10 * 60 * 44100; position += analysisBlockSize)
                clicks.push_back (position);

            const auto file = temp.file ("clicks.wav");
            writeWav (file, toneWithClicks (10 * 60 * 44100, clicks), 44100.0, 16);
            return file;
        }

        juce::String logText() const { return home.logFile().loadFileAsString(); }
    };
}

TEST_F (AnalysisThread, StartsIdleWithAFreshLog)
{
    // The old text must be there before the thread is constructed, since it is the construction
    // that has to replace it.
    home.logFile().getParentDirectory().createDirectory();
    home.logFile().replaceWithText ("an earlier run\r\n");

    AudioProcessorThread thread;
    EXPECT_EQ (thread.getState(), AudioProcessorThread::idle);
    EXPECT_TRUE (thread.isThreadRunning());
    EXPECT_EQ (thread.getLogFile(), temp.file ("home/.config/Korvex/errors.txt"));
    EXPECT_TRUE (logText().startsWith ("Korvex error log started at "));
    EXPECT_EQ (logLines (logText()).size(), 2);   // the header line and the empty rest
}

TEST_F (AnalysisThread, UnreadableFileReportsReadErrorUntilReset)
{
    temp.file ("text.wav").replaceWithText ("this is not audio");
    AudioProcessorThread thread;
    const auto logBefore = logText();

    // One thread takes both files in turn, which also shows that a reset after a read error leaves
    // it ready for the next file.
    for (const auto& name : { "text.wav", "missing.wav" })
    {
        SCOPED_TRACE (name);
        handOver (thread, temp.file (name));
        ASSERT_TRUE (waitForState (thread, AudioProcessorThread::readError));
        EXPECT_EQ (thread.getErrorText(), "Couldn't read audiofile!");
        EXPECT_FALSE (thread.isProcessRequested());

        juce::Thread::sleep (250);   // the thread stays in readError
        EXPECT_EQ (thread.getState(), AudioProcessorThread::readError);

        thread.reset();
        EXPECT_EQ (thread.getState(), AudioProcessorThread::idle);
        EXPECT_EQ (thread.getErrorText(), "");
    }

    EXPECT_EQ (logText(), logBefore);   // nothing logged for unreadable files
}

TEST_F (AnalysisThread, ReadableFileFinishesWithItsResults)
{
    // 3680410 / 44100 is 83.45601 s, hence the 83456 ms expected below.
    writeWav (temp.file ("tone.wav"), toneWithClicks (3680410, { 300000 }), 44100.0, 16);   // 83.456 s

    AudioProcessorThread thread;
    handOver (thread, temp.file ("tone.wav"));
    ASSERT_TRUE (waitForState (thread, AudioProcessorThread::finished));

    EXPECT_FALSE (thread.isProcessRequested());
    EXPECT_EQ (thread.getFileName(), "tone.wav");
    EXPECT_EQ (thread.getLengthMs(), 83456u);
    EXPECT_EQ (thread.getSampleRate(), 44100.0);
    EXPECT_EQ (thread.getSineFrequency(), 1000);   // detected
    // The single click at 300000 counts as two errors.
    EXPECT_EQ (thread.getErrorCount(), 2u);
    EXPECT_EQ (thread.getProgress(), 100);

    // The window's log gets exactly the block the engine writes for the same file.
    const auto expectedBlock = analyse (temp.file ("tone.wav"), { 0, defaultSensitivity }).log;
    // The log is the header line from the thread's start followed by the engine's block, with
    // nothing between or after them.
    EXPECT_EQ (logText(), logLines (logText())[0] + "\r\n" + expectedBlock);

    thread.reset();
    EXPECT_EQ (thread.getState(), AudioProcessorThread::idle);
    EXPECT_EQ (thread.getErrorCount(), 2u);   // results outlive reset
}

TEST_F (AnalysisThread, CancelDuringTheEstimationStopsAfterOneScannedBlock)
{
    const auto file = makeLongSilence();
    AudioProcessorThread thread;

    handOver (thread, file, 1000);
    ASSERT_TRUE (waitForState (thread, AudioProcessorThread::processing));
    // Processing covers both estimation and scan; the long silence is what makes this request
    // arrive while the estimation still runs.
    thread.stopProcessing();

    ASSERT_TRUE (waitForState (thread, AudioProcessorThread::aborted));
    EXPECT_EQ (thread.getErrorCount(), 0u);
    EXPECT_LT (thread.getProgress(), 100);
    // A cancelled run still writes its whole block, footer included, unlike a destruction during
    // the estimation.
    EXPECT_TRUE (logText().endsWith ("Position       Sample difference\r\nABORTED!\r\n\r\nNo Errors! :-)\r\n"
                                     "-------------------------------------\r\n\r\n"));
    thread.reset();
    EXPECT_EQ (thread.getState(), AudioProcessorThread::idle);
}

TEST_F (AnalysisThread, DestructionDuringTheScanAbortsAndLogsTheFooter)
{
    const auto file = makeClickedTone();
    {
        AudioProcessorThread thread;
        handOver (thread, file, 1000);
        ASSERT_TRUE (waitForState (thread, AudioProcessorThread::processing));

        // The processing state alone does not tell the scan from the estimation; progress above 0
        // does.
        while (thread.getProgress() == 0)
            juce::Thread::sleep (1);
    }

    const auto log = logText();
    // The clicks found before the abort give a total here, where a run without findings would say
    // that there are no errors.
    EXPECT_TRUE (log.contains ("ABORTED!\r\n\r\nErrors Total: ")) << log.getLastCharacters (300);
    EXPECT_TRUE (log.endsWith ("\r\n-------------------------------------\r\n\r\n"));
}

TEST_F (AnalysisThread, DestructionDuringTheEstimationEndsAtOnceWithoutALogBlock)
{
    const auto file = makeLongSilence();
    juce::String logBefore;
    {
        AudioProcessorThread thread;
        // Taken after the construction, which has already written the header line; only the
        // aborted analysis could change the log from here on.
        logBefore = logText();
        handOver (thread, file, 1000);
        ASSERT_TRUE (waitForState (thread, AudioProcessorThread::processing));
    }   // the destructor's exit request ends the search for the signal's end

    EXPECT_EQ (logText(), logBefore);
}

TEST_F (AnalysisThread, EndsWithinATenthOfASecondOfItsDestructionInEveryPhaseOnABusyMachine)
{
    writeWav (temp.file ("short.wav"), toneWithClicks (2 * 44100, { 50000 }), 44100.0, 16);

    // A point in the thread's life at which it is destroyed, with the test that tells when it has
    // been reached.
    struct Phase
    {
        const char* name;
        juce::File file;   // none: the thread stays idle
        std::function<bool (const AudioProcessorThread&)> reached;
    };

    const auto processing = [] (const AudioProcessorThread& thread) { return thread.getState() == AudioProcessorThread::processing; };

    // The files are made once here and serve all three rounds, so twelve threads are timed in
    // total.
    const Phase phases[] = {
        { "idle", {}, [] (const AudioProcessorThread&) { return true; } },
        { "estimating", makeLongSilence(), processing },
        { "scanning", makeClickedTone(), [&] (const AudioProcessorThread& thread) { return processing (thread) && thread.getProgress() > 0; } },
        { "finished", temp.file ("short.wav"), [] (const AudioProcessorThread& thread) { return thread.getState() == AudioProcessorThread::finished; } },
    };

    // Begins only after the files are written, and lasts until the test ends, so every destruction
    // below happens under it.
    CompetingLoad load;

    for (int round = 0; round < 3; ++round)
    {
        for (const auto& phase : phases)
        {
            SCOPED_TRACE (juce::String (phase.name) + ", round " + juce::String (round));
            auto thread = std::make_unique<AudioProcessorThread>();

            if (phase.file != juce::File())
                handOver (*thread, phase.file, 1000);

            const auto deadline = juce::Time::getMillisecondCounter() + 60000;

            while (! phase.reached (*thread) && juce::Time::getMillisecondCounter() < deadline)
                juce::Thread::sleep (1);

            // The loop above also ends at its deadline, so the phase is checked again before
            // anything is timed.
            ASSERT_TRUE (phase.reached (*thread));
            // This resets the unique_ptr, not the analysis: what is timed is the destructor,
            // including its wait for the thread to end.
            EXPECT_LT (millisecondsTaken ([&] { thread.reset(); }), workerStopLimitMs);
        }
    }
}

TEST_F (AnalysisThread, FileWithoutSignalFinishesWithNoErrors)
{
    writeWav (temp.file ("silence.wav"), std::vector<float> (30000, 0.0f));
    AudioProcessorThread thread;

    // No frequency is given and silence offers none to detect, so it stays 0, and the file still
    // ends as finished rather than as a read error.
    handOver (thread, temp.file ("silence.wav"));
    ASSERT_TRUE (waitForState (thread, AudioProcessorThread::finished));
    EXPECT_EQ (thread.getErrorCount(), 0u);
    EXPECT_EQ (thread.getSineFrequency(), 0);
}
