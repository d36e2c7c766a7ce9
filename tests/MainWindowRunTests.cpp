/*
 * Drives the main window's component in-process through button presses, file selections and direct
 * state changes, then checks its labels, its two worker threads, the remaining file list and the
 * log. The test body itself runs the message loop, so clicks and timer ticks take effect only
 * while a helper pumps it; a check placed right after a call sees the state before any tick. Most
 * tests press a button, wait for a UI state and then read the labels. Texts that are soon replaced
 * are caught by a listener on the status label. Worker threads run on their own meanwhile, so long
 * silent files or long tones are used where a test must catch them busy.
 */
#include "TestSupport.h"

#include "MainComponent.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    /** Records every text the status line shows. */
    struct StatusRecorder final : public juce::Label::Listener
    {
        // JUCE calls this for a changed text that is set with notification. Setting the same text
        // again, or using dontSendNotification, leaves no entry here.
        void labelTextChanged (juce::Label* label) override { texts.add (label->getText()); }
        juce::StringArray texts;
    };

    // Gives each test its own temporary folder, home and component, so no log, file list or UI
    // state carries over from one test to the next.
    class MainWindowRun : public ::testing::Test
    {
    protected:
        MainWindowRun()
        {
            status().addListener (&recorder);
        }

        ~MainWindowRun() override
        {
            // The recorder is declared after the component and so is destroyed before it. Without
            // this call the label would keep a pointer to a dead listener.
            status().removeListener (&recorder);
        }

        TempFolder temp;
        // The order of these members matters: the home is in place before the component is built
        // and outlives it, and the folder that holds both the home and the test files goes last.
        ScopedHome home { temp.file ("home") };
        MainComponent component;
        StatusRecorder recorder;

        // The ID must belong to a direct child that is a Label, because the result is dereferenced
        // without a check.
        juce::Label& label (const juce::String& id) { return *dynamic_cast<juce::Label*> (component.findChildWithID (id)); }
        juce::Label& status() { return label ("statusLabel"); }
        juce::String text (const juce::String& id) { return label (id).getText(); }

        void press (const juce::String& buttonId)
        {
            // triggerClick only posts the click, so the button's action has not run when it
            // returns. Pumping the loop next makes the effect visible to the line after press().
            dynamic_cast<juce::Button*> (component.findChildWithID (buttonId))->triggerClick();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);   // the click is delivered as a message
        }

        // Gives false when the time runs out, so callers assert on it rather than go on in the
        // wrong state. The long default leaves room for scans of hours of audio.
        bool waitForUiState (MainComponent::UiState state, int timeoutMs = 280000)
        {
            return pumpUntil ([&] { return component.getUiState() == state; }, timeoutMs);
        }

        /** Files of a 1 kHz tone, each with the given number of errors. */
        juce::Array<juce::File> tones (std::initializer_list<std::pair<const char*, int>> namesAndErrors)
        {
            juce::Array<juce::File> files;

            for (const auto& [name, errors] : namesAndErrors)
            {
                const auto file = temp.file (name);
                // 60000 samples at 44.1 kHz last 1.3605 s, which the length label shows cut to
                // milliseconds as 0:00:01.360.
                writeWav (file, toneWithErrors (60000, errors), 44100.0, 16);
                files.add (file);
            }

            return files;
        }

        /** Runs until the run ends, noting the total each time a file's results appear. */
        juce::StringArray totalsPerFile (int timeoutMs = 280000)
        {
            juce::StringArray totals;
            // A result is noticed by a change of the file label, so neighbouring files need
            // different names, and the name already shown at the start must differ from the first
            // one expected.
            auto lastFile = text ("fileLabel");
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            // The caller must have entered the analysing state already, or the list comes back
            // empty. The label is checked after the pump within the same pass, so the last file is
            // still noted when the run ends in that very slice.
            while (component.getUiState() == MainComponent::analysing && juce::Time::getMillisecondCounter() < deadline)
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

                if (text ("fileLabel") != lastFile)
                {
                    lastFile = text ("fileLabel");
                    totals.add (text ("errorsTotalLabel"));
                }
            }

            return totals;
        }

        // A log that does not exist reads as an empty string.
        juce::String logText() { return home.logFile().loadFileAsString(); }
    };
}

TEST_F (MainWindowRun, AnalyzeWithNothingChosenHalts)
{
    press ("analyzeButton");
    // Pressing enters the analysing state even with an empty list. The halt comes from a later
    // tick, which is why it is waited for.
    EXPECT_EQ (component.getUiState(), MainComponent::analysing);
    ASSERT_TRUE (waitForUiState (MainComponent::halted));
    EXPECT_EQ (text ("statusLabel"), "No files to process!");
}

TEST_F (MainWindowRun, ThreeFilesShowEachResultAndTheRunningTotal)
{
    component.selectFiles (tones ({ { "a.wav", 2 }, { "b.wav", 0 }, { "c.wav", 5 } }));
    EXPECT_EQ (text ("statusLabel"), "3 File(s) opened. Press \"Analyze\" to process them.");

    press ("analyzeButton");
    // The total adds up over the run: 2, then 2 + 0 = 2, then 2 + 5 = 7. The number of entries
    // also shows that each file's result appeared separately.
    EXPECT_EQ (totalsPerFile(), (juce::StringArray { "Errors Total: 2", "Errors Total: 2", "Errors Total: 7" }));

    EXPECT_EQ (component.getUiState(), MainComponent::waiting);
    EXPECT_EQ (text ("statusLabel"), "Done! Press \"Show Log\" for details.");
    EXPECT_EQ (text ("fileLabel"), "File: c.wav");
    EXPECT_EQ (text ("lengthLabel"), "Length: 0:00:01.360");
    EXPECT_EQ (text ("sampleRateLabel"), "Samplerate: 44.1kHz");
    EXPECT_EQ (text ("sineFrequencyLabel"), "Sine Frequency: 1000Hz");
    EXPECT_EQ (text ("errorsInFileLabel"), "Errors in File: 5");
    // Files leave the list as they are processed, while the count keeps the number selected, which
    // the "n/m" in the progress text is based on.
    EXPECT_TRUE (component.getFileList().isEmpty());
    EXPECT_EQ (component.getFileCount(), 3);

    // Three blocks in the log, in order.
    const auto log = logText();
    EXPECT_LT (log.indexOf ("New File: a.wav"), log.indexOf ("New File: b.wav"));
    EXPECT_LT (log.indexOf ("New File: b.wav"), log.indexOf ("New File: c.wav"));

    // The list is used up: a new Analyze finds nothing, starting its total at 0.
    press ("analyzeButton");
    // Read before the halt is waited for: resetting the total and emptying the length label happen
    // on entry to the state, not when the run ends.
    EXPECT_EQ (text ("errorsTotalLabel"), "Errors Total: 0");
    EXPECT_EQ (text ("lengthLabel"), "Length: ");
    ASSERT_TRUE (waitForUiState (MainComponent::halted));
    EXPECT_EQ (text ("statusLabel"), "No files to process!");
}

TEST_F (MainWindowRun, UnreadableFileHaltsTheRunAndCancelAnalyzeGoesOnAfterIt)
{
    auto files = tones ({ { "first.wav", 2 }, { "third.wav", 5 } });
    temp.file ("second.wav").replaceWithText ("not audio");
    // Puts the unreadable file between the two good ones, so the run has one result behind it and
    // one file still to do when it halts.
    files.insert (1, temp.file ("second.wav"));
    component.selectFiles (files);

    press ("analyzeButton");
    ASSERT_TRUE (waitForUiState (MainComponent::halted));
    EXPECT_EQ (text ("statusLabel"), "Processing Error: Couldn't read audiofile!");
    EXPECT_EQ (text ("fileLabel"), "File: first.wav");
    // The failed file has already been taken from the list, so the run can later go on with the
    // third file without meeting it again.
    EXPECT_EQ (component.getFileList(), (juce::Array<juce::File> { temp.file ("third.wav") }));
    EXPECT_EQ (component.getProcessorThread().getState(), AudioProcessorThread::readError);

    // Analyze again: the thread still reports the error.
    status().setText ({}, juce::dontSendNotification);
    press ("analyzeButton");
    ASSERT_TRUE (waitForUiState (MainComponent::halted));
    EXPECT_EQ (text ("statusLabel"), "Processing Error: Couldn't read audiofile!");

    // Cancel is what clears the thread's error: it goes back to idle, and only then does Analyze
    // move on to the next file.
    press ("cancelButton");
    ASSERT_TRUE (waitForUiState (MainComponent::waiting));
    EXPECT_EQ (text ("statusLabel"), "Aborted.");
    EXPECT_EQ (component.getProcessorThread().getState(), AudioProcessorThread::idle);

    press ("analyzeButton");
    // The total starts afresh with each Analyze, so this is 5 and not 2 + 5 = 7.
    EXPECT_EQ (totalsPerFile(), (juce::StringArray { "Errors Total: 5" }));
    EXPECT_EQ (text ("fileLabel"), "File: third.wav");
    EXPECT_EQ (text ("statusLabel"), "Done! Press \"Show Log\" for details.");
    EXPECT_FALSE (logText().contains ("second.wav"));
}

TEST_F (MainWindowRun, CancelDuringAScanWaitsForTheThreadAndKeepsTheRemainingFiles)
{
    // Long silences keep the thread busy across timer ticks.
    writeSilentWav (temp.file ("long.wav"), 4 * 3600 * 44100);
    // 1800 s of silence, which the length label shows further down as 0:30:00.000.
    writeSilentWav (temp.file ("after.wav"), 1800 * 44100);
    component.selectFiles ({ temp.file ("long.wav"), temp.file ("after.wav") });

    press ("analyzeButton");
    // Waits until the thread is really at work. Cancelling before that would not show the wait for
    // a busy thread.
    ASSERT_TRUE (pumpUntil ([&] { return component.getProcessorThread().getState() == AudioProcessorThread::processing; }));
    press ("cancelButton");
    EXPECT_EQ (component.getUiState(), MainComponent::cancelling);

    press ("cancelButton");   // a second Cancel changes nothing
    EXPECT_EQ (component.getUiState(), MainComponent::cancelling);

    ASSERT_TRUE (waitForUiState (MainComponent::waiting));
    // By now the label shows "Aborted.", so the passing message can be found only among the
    // recorded texts.
    EXPECT_TRUE (recorder.texts.contains ("Aborting, please wait. This may take a while... "));
    EXPECT_EQ (text ("statusLabel"), "Aborted.");
    EXPECT_EQ (text ("fileLabel"), "File: ");   // the aborted file is not shown
    // The file being scanned left the list when its scan began and is not put back by the abort.
    EXPECT_EQ (component.getFileList(), (juce::Array<juce::File> { temp.file ("after.wav") }));
    EXPECT_TRUE (logText().endsWith ("ABORTED!\r\n\r\nNo Errors! :-)\r\n-------------------------------------\r\n\r\n"));

    // Analyze goes on with what is left, the file counter continuing.
    recorder.texts.clear();
    press ("analyzeButton");
    EXPECT_EQ (totalsPerFile(), (juce::StringArray { "Errors Total: 0" }));
    // Two files were selected and one is left, so this one is number 2 of 2 rather than 1 of 1.
    EXPECT_TRUE (recorder.texts.contains ("Processing File 2/2 - Calculating parameters..."));
    EXPECT_EQ (text ("fileLabel"), "File: after.wav");
    EXPECT_EQ (text ("lengthLabel"), "Length: 0:30:00.000");
}

TEST_F (MainWindowRun, AnalyzeDuringARunChangesNothing)
{
    writeSilentWav (temp.file ("long.wav"), 4 * 3600 * 44100);
    component.selectFiles ({ temp.file ("long.wav") });

    press ("analyzeButton");
    ASSERT_TRUE (pumpUntil ([&] { return component.getProcessorThread().getState() == AudioProcessorThread::processing; }));
    // Entering the analysing state would overwrite this label with "Errors Total: 0", so a
    // surviving marker proves that the state was not entered a second time.
    label ("errorsTotalLabel").setText ("marker", juce::dontSendNotification);

    press ("analyzeButton");
    EXPECT_EQ (component.getUiState(), MainComponent::analysing);
    EXPECT_EQ (text ("errorsTotalLabel"), "marker");   // no entry action ran

    press ("cancelButton");
    ASSERT_TRUE (waitForUiState (MainComponent::waiting));
}

TEST_F (MainWindowRun, StateTransitionsOfTheButtons)
{
    // One case of the table. A null button means nothing is pressed and only the ticks act; a null
    // expectedStatus means the status text must stay as it was before the press.
    struct Row
    {
        const char* what;
        std::function<void()> setUp;
        const char* button;
        MainComponent::UiState expectedState;
        const char* expectedStatus;
    };

    const Row rows[] = {
        { "Cancel while waiting", [] {}, "cancelButton", MainComponent::waiting, "Aborted." },
        { "Cancel after a halt",
          [&] { component.setUiState (MainComponent::halted); },
          "cancelButton", MainComponent::waiting, "Aborted." },
        { "Open File(s) keeps the state",
          [&] { component.setUiState (MainComponent::halted); },
          nullptr, MainComponent::halted, nullptr },
        { "Clear Log keeps the state",
          [&] { component.setUiState (MainComponent::halted); },
          "clearLogButton", MainComponent::halted, "Log file cleared." },
        { "Generate Sine does nothing unless waiting",
          [&] { component.setUiState (MainComponent::halted); },
          "generateSineButton", MainComponent::halted, nullptr },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // All rows share one component, so each starts from waiting, whatever the row before it
        // left behind. The row's own setUp then moves on from there.
        component.setUiState (MainComponent::waiting);
        row.setUp();
        // Taken after setUp, so a text that setUp itself brings up does not count as a change.
        const auto statusBefore = text ("statusLabel");

        if (row.button != nullptr)
            press (row.button);

        // Let a few ticks pass.
        pumpUntil ([] { return false; }, 700);

        EXPECT_EQ (component.getUiState(), row.expectedState);
        EXPECT_EQ (text ("statusLabel"), row.expectedStatus != nullptr ? juce::String (row.expectedStatus) : statusBefore);
        // A button that is ignored in this state must not have opened a dialog either.
        EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
    }
}

TEST_F (MainWindowRun, GenerationShowsProgressThenDone)
{
    // An hour at 96 kHz in 32 bits is 1.4 GB: seconds of work on any machine, against the
    // first progress tick at 300 ms. Cancelled once the progress has shown.
    component.startGenerator (temp.file ("long.wav"), 96000.0, 1000, 3600, 0.5, 32);
    EXPECT_EQ (component.getUiState(), MainComponent::generating);
    // Waits for the first recorded text, which must be a progress text and not a final message.
    ASSERT_TRUE (pumpUntil ([&] { return ! recorder.texts.isEmpty(); }, 60000));
    EXPECT_TRUE (recorder.texts[0].startsWith ("Generating sine file - ")) << recorder.texts[0];
    EXPECT_TRUE (recorder.texts[0].endsWith ("%"));
    press ("cancelButton");
    ASSERT_TRUE (waitForUiState (MainComponent::waiting));
    // Removes the first run's progress and its "Aborted.", which the loop over the texts below
    // would otherwise reject.
    recorder.texts.clear();

    // A short tone may be done before the first tick; whatever shows before the end is progress.
    component.startGenerator (temp.file ("tone.wav"), 44100.0, 1000, 900, 0.5, 8);
    ASSERT_TRUE (waitForUiState (MainComponent::waiting, 60000));
    EXPECT_EQ (text ("statusLabel"), "Sine file generation done!");
    EXPECT_EQ (recorder.texts[recorder.texts.size() - 1], "Sine file generation done!");

    // Leaves out the last entry, which is the final message. With a tone finished before any tick
    // there is just that one entry and the loop does nothing.
    for (int i = 0; i < recorder.texts.size() - 1; ++i)
        EXPECT_TRUE (recorder.texts[i].startsWith ("Generating sine file - ")) << recorder.texts[i];

    // The finished thread object is released when the state goes back to waiting.
    EXPECT_EQ (component.getGeneratorThread(), nullptr);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (temp.file ("tone.wav")));
    ASSERT_NE (reader, nullptr);
    // Reads the file back to show that it was closed whole: 900 s at 44.1 kHz make 39,690,000
    // samples.
    EXPECT_EQ (reader->lengthInSamples, 900 * 44100);
}

TEST_F (MainWindowRun, GenerationFailureAndCancel)
{
    // The folder "missing" was never created, so the file cannot be opened for writing.
    component.startGenerator (temp.file ("missing/tone.wav"), 44100.0, 1000, 10, 0.5, 16);
    ASSERT_TRUE (waitForUiState (MainComponent::waiting));
    EXPECT_EQ (text ("statusLabel"), "An error occured during sine generation...");
    EXPECT_EQ (component.getGeneratorThread(), nullptr);

    component.startGenerator (temp.file ("long.wav"), 96000.0, 1000, 3600, 0.5, 32);
    press ("cancelButton");
    // Cancelling a generation stops and releases the thread within the press. Cancelling a scan
    // instead passes through the cancelling state until the thread has ended.
    EXPECT_EQ (component.getGeneratorThread(), nullptr);   // stopped at once
    ASSERT_TRUE (waitForUiState (MainComponent::waiting));
    EXPECT_EQ (text ("statusLabel"), "Aborted.");
}

TEST_F (MainWindowRun, AnalyzeWhileGeneratingLeavesTheGeneratorHeld)
{
    component.startGenerator (temp.file ("long.wav"), 96000.0, 1000, 3600, 0.5, 32);
    press ("analyzeButton");
    EXPECT_EQ (component.getUiState(), MainComponent::analysing);
    // Starting an analysis neither stops nor releases the generator. It stays held through the
    // halt as well, until Cancel lets it go.
    EXPECT_NE (component.getGeneratorThread(), nullptr);

    ASSERT_TRUE (waitForUiState (MainComponent::halted));
    EXPECT_NE (component.getGeneratorThread(), nullptr);

    press ("cancelButton");
    EXPECT_EQ (component.getGeneratorThread(), nullptr);
}

TEST_F (MainWindowRun, ClearLogTwiceAndWhenItCannotBeDeleted)
{
    press ("clearLogButton");
    EXPECT_EQ (text ("statusLabel"), "Log file cleared.");
    EXPECT_FALSE (home.logFile().exists());

    // The log is already gone here, and clearing a missing log counts as success.
    press ("clearLogButton");
    EXPECT_EQ (text ("statusLabel"), "Log file cleared.");

    // Something that cannot be removed where the log belongs.
    home.logFile().getChildFile ("keep").create();
    press ("clearLogButton");
    EXPECT_EQ (text ("statusLabel"), "Failed to delete Logfile, maybe it's in use??.");
    EXPECT_TRUE (home.logFile().getChildFile ("keep").exists());
}

TEST_F (MainWindowRun, AfterClearLogTheNextFileStartsANewLogWithoutHeader)
{
    press ("clearLogButton");
    component.selectFiles (tones ({ { "tone.wav", 0 } }));
    press ("analyzeButton");
    ASSERT_TRUE (waitForUiState (MainComponent::waiting));

    // The log begins directly with the file's own block, as clearing removed the file and nothing
    // wrote an introduction to the new one.
    EXPECT_TRUE (logText().startsWith ("\r\nNew File: tone.wav --------------------\r\n"));
}

// Uses no fixture, because the component has to be destroyed in mid-test while the folder and home
// live on for the checks afterwards.
TEST (MainWindowShutdown, ClosingDuringTheEstimationOrAGenerationEndsPromptlyAndKeepsFilesValid)
{
    TempFolder temp;
    ScopedHome home (temp.file ("home"));
    writeSilentWav (temp.file ("long.wav"), 4 * 3600 * 44100);

    {
        MainComponent component;
        component.selectFiles ({ temp.file ("long.wav") });
        component.setUiState (MainComponent::analysing);
        ASSERT_TRUE (pumpUntil ([&] { return component.getProcessorThread().getState() == AudioProcessorThread::processing; }));
    }   // the window closes while the signal's end is still being searched for

    // The file's block had not been written when the window closed, so the log holds no
    // half-finished entry.
    EXPECT_FALSE (home.logFile().loadFileAsString().contains ("New File: long.wav"));

    {
        MainComponent component;
        component.startGenerator (temp.file ("tone.wav"), 96000.0, 1000, 3600, 0.5, 24);
        // The progress is in percent: 1 of 3600 s means that at least 36 s have been written. The
        // null check comes first because the thread may already have been released.
        ASSERT_TRUE (pumpUntil ([&] { return component.getGeneratorThread() != nullptr
                                          && component.getGeneratorThread()->getProgress() >= 1; }));
    }   // and while a tone is written

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (temp.file ("tone.wav")));
    ASSERT_NE (reader, nullptr);
    // The cut-off file still opens and holds whole seconds only, at least 36 × 96000 = 3,456,000
    // samples.
    EXPECT_EQ (reader->lengthInSamples % 96000, 0);
    EXPECT_GE (reader->lengthInSamples, 36 * 96000);
}

TEST_F (MainWindowRun, AnalyzeRightAfterCancelSeesTheAbortAndEndsTheRun)
{
    writeSilentWav (temp.file ("long.wav"), 4 * 3600 * 44100);
    // The same file twice: the first entry is taken by the scan, and the second shows whether the
    // run went on after the abort.
    component.selectFiles ({ temp.file ("long.wav"), temp.file ("long.wav") });

    press ("analyzeButton");
    ASSERT_TRUE (pumpUntil ([&] { return component.getProcessorThread().getState() == AudioProcessorThread::processing; }));

    // Both presses land between two ticks: the tick then finds the thread aborted while analysing.
    component.setUiState (MainComponent::cancelling);
    component.setUiState (MainComponent::analysing);

    ASSERT_TRUE (waitForUiState (MainComponent::waiting));
    EXPECT_EQ (text ("statusLabel"), "Aborted.");
    EXPECT_EQ (component.getProcessorThread().getState(), AudioProcessorThread::idle);
    // The second entry is still there, so the tick ended the run instead of starting the next
    // file.
    EXPECT_EQ (component.getFileList().size(), 1);
}

TEST_F (MainWindowRun, GeneratingWithoutAGeneratorIsAFailure)
{
    // Enters the state without starting a generator, so the tick finds no thread to ask. It must
    // report a failure and return to waiting rather than stay here.
    component.setUiState (MainComponent::generating);
    ASSERT_TRUE (waitForUiState (MainComponent::waiting));
    EXPECT_EQ (text ("statusLabel"), "An error occured during sine generation...");
}
