/*
 * Drives the main window's modal dialogs from inside their own loops: the about box, the generator
 * settings with the file chooser behind them, and the hand-over of the log to an external opener.
 * A dialog call blocks its test until the dialog closes, so each test first schedules an action
 * with whenModal, which reads the dialog, fills it in and clicks a button to close it. The
 * assertions after the call then check what the action collected and what state the component was
 * left in.
 */
#include "TestSupport.h"

#include "MainComponent.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    class MainWindowDialogs : public ::testing::Test
    {
    protected:
        // Built in this order and destroyed in reverse, so the component is created under the
        // temporary home and is gone before that home and its folder are.
        TempFolder temp;
        ScopedHome home { temp.file ("home") };
        MainComponent component;

        /** Runs an action on the modal component that appears next, from inside its loop. */
        static void whenModal (std::function<void (juce::Component&)> action)
        {
            // The timer fires on the message thread, which the dialog's loop keeps running. If
            // nothing is modal yet, the action is scheduled again for 200 ms later, without limit.
            // It gets whichever component is modal at that moment, so call this before the dialog
            // is opened. Locals captured by reference stay alive because the test is blocked in
            // the dialog call.
            juce::Timer::callAfterDelay (200, [action] {
                if (auto* modal = juce::Component::getCurrentlyModalComponent())
                    action (*modal);
                else
                    whenModal (action);
            });
        }

        // Searches depth first, testing each child before its own descendants; the parent itself
        // is not tested. Without a predicate the first component of the type is taken, and null
        // means there is none.
        template <typename Type>
        static Type* findChild (juce::Component& parent, std::function<bool (Type&)> matches = {})
        {
            for (auto* child : parent.getChildren())
            {
                if (auto* typed = dynamic_cast<Type*> (child); typed != nullptr && (! matches || matches (*typed)))
                    return typed;

                if (auto* found = findChild<Type> (*child, matches))
                    return found;
            }

            return nullptr;
        }

        static juce::TextButton* buttonWithText (juce::Component& parent, const juce::String& text)
        {
            return findChild<juce::TextButton> (parent, [text] (juce::TextButton& b) { return b.getButtonText() == text; });
        }
    };
}

TEST_F (MainWindowDialogs, AboutBoxShowsWhoMadeItWhileARunGoesOn)
{
    // Four hours of samples at 44100 per second, so the run cannot finish while the box is open.
    writeSilentWav (temp.file ("long.wav"), 4 * 3600 * 44100);   // keeps the run going
    component.selectFiles ({ temp.file ("long.wav") });
    component.setUiState (MainComponent::analysing);

    juce::String title, message, buttons;
    juce::StringArray statusWhileOpen;

    whenModal ([&] (juce::Component& modal) {
        auto* box = dynamic_cast<juce::AlertWindow*> (&modal);
        ASSERT_NE (box, nullptr);
        title = box->getName();
        message = box->getDescription().fromFirstOccurrenceOf (". ", false, false);   // "<title>. <message>"
        buttons = juce::String (box->getNumButtons()) + ":" + buttonWithText (*box, "Close")->getButtonText();

        // Watch the status line behind the box for a while, then close it.
        juce::Timer::callAfterDelay (1200, [&, box] {
            // Runs second although it is written first: entry 0 is added below at once, entry 1
            // here 1.2 s later. The box pointer is captured by value because the enclosing lambda
            // has returned by then.
            statusWhileOpen.add (dynamic_cast<juce::Label*> (component.findChildWithID ("statusLabel"))->getText());
            buttonWithText (*box, "Close")->triggerClick();
        });
        statusWhileOpen.add (dynamic_cast<juce::Label*> (component.findChildWithID ("statusLabel"))->getText());
    });

    component.showAbout();

    EXPECT_EQ (title, "Info");
    EXPECT_EQ (message, "Korvex 1.0\n\nBy Ardevo Audio\nhttps://korvex.example.org\nsupport@korvex.example.org");
    EXPECT_EQ (buttons, "1:Close");
    ASSERT_EQ (statusWhileOpen.size(), 2);
    EXPECT_NE (statusWhileOpen[0], statusWhileOpen[1]);   // the run went on behind the box
    EXPECT_TRUE (statusWhileOpen[1].startsWith ("Processing File 1/1")) << statusWhileOpen[1];
    EXPECT_EQ (component.getUiState(), MainComponent::analysing);
    // Most of the long file is still unread, so the run is cancelled before the fixture is torn
    // down.
    component.setUiState (MainComponent::cancelling);
}

TEST_F (MainWindowDialogs, GeneratorSettingsWindowAndCancel)
{
    juce::StringArray seen;

    whenModal ([&] (juce::Component& modal) {
        auto& box = dynamic_cast<juce::AlertWindow&> (modal);
        seen.add (box.getName());
        seen.add (box.getDescription().fromFirstOccurrenceOf (". ", false, false));

        auto* rate = box.getComboBoxComponent ("samplerate");
        auto* bits = box.getComboBoxComponent ("bits");
        // Packs selection, item count and one item into a single string, such as "44100 of 4,
        // 96000", where 96000 is the item at index 3.
        seen.add (rate->getText() + " of " + juce::String (rate->getNumItems()) + ", " + rate->getItemText (3));
        seen.add (bits->getText() + " of " + juce::String (bits->getNumItems()) + ", " + bits->getItemText (0));

        for (const auto* name : { "frequency", "duration", "gain" })
            seen.add (box.getTextEditorContents (name));

        // Typing is restricted to digits (and a minus sign for the gain) and a length.
        auto* frequency = box.getTextEditor ("frequency");
        // The field is emptied first because existing text counts towards the length limit.
        // insertTextAtCaret goes through the input filter as typing does, which setText bypasses.
        // The letter is dropped before the cut to five characters: "12a3456789" becomes
        // "123456789", then "12345". Cutting first would leave "1234".
        frequency->setText ({});
        frequency->insertTextAtCaret ("12a3456789");
        seen.add (frequency->getText());

        auto* gain = box.getTextEditor ("gain");
        gain->setText ({});
        gain->insertTextAtCaret ("-12");
        seen.add (gain->getText());

        seen.add (juce::String (box.getNumButtons()) + " " + buttonWithText (box, "Go")->getButtonText()
                  + " " + buttonWithText (box, "Cancel")->getButtonText());
        // triggerClick only posts the click, so the box closes after this action has returned.
        buttonWithText (box, "Cancel")->triggerClick();
    });

    component.showGeneratorDialog();

    // Entries are compared in the order the action added them, so a new check there needs its text
    // at the same place here.
    EXPECT_EQ (seen, (juce::StringArray {
                         "Generate Sine File",
                         "This will generate a *.wav file containing a single sine wave. Change settings (if necessary) and press Go to select file and start generation!",
                         "44100 of 4, 96000",
                         "16 of 4, 8",
                         "200", "60", "-1",
                         "12345",
                         "-1",
                         "2 Go Cancel" }));

    EXPECT_EQ (component.getUiState(), MainComponent::waiting);
    EXPECT_EQ (component.getGeneratorThread(), nullptr);
    EXPECT_EQ (dynamic_cast<juce::Label*> (component.findChildWithID ("statusLabel"))->getText(),
               "Korvex by Ardevo Audio. Open file(s) to start!");
}

TEST_F (MainWindowDialogs, GoAndASaveTargetStartTheGeneratorWithTheConvertedSettings)
{
    const auto target = temp.file ("chosen.wav");

    whenModal ([&] (juce::Component& settingsModal) {
        auto& box = dynamic_cast<juce::AlertWindow&> (settingsModal);
        box.getComboBoxComponent ("samplerate")->setSelectedItemIndex (1);   // 48000
        box.getComboBoxComponent ("bits")->setSelectedItemIndex (3);         // 32
        box.getTextEditor ("frequency")->setText ("1000");
        box.getTextEditor ("duration")->setText ("1");   // minutes
        box.getTextEditor ("gain")->setText ("-6");

        // Scheduled before Go is clicked, since the chooser opens within the same blocking call.
        // The 200 ms delay also lets the settings box close first; otherwise this action would be
        // handed that box.
        whenModal ([&] (juce::Component& chooserModal) {
            auto* browser = findChild<juce::FileBrowserComponent> (chooserModal);
            ASSERT_NE (browser, nullptr);
            EXPECT_EQ (chooserModal.getName(), "Select target file");
            browser->setFileName (target.getFullPathName());
            buttonWithText (chooserModal, "Save")->triggerClick();
        });

        buttonWithText (box, "Go")->triggerClick();
    });

    component.showGeneratorDialog();

    // The call returns once the generator has started, not when it is done, so messages are pumped
    // until the state is back to waiting before the file is read.
    ASSERT_EQ (component.getUiState(), MainComponent::generating);
    ASSERT_TRUE (pumpUntil ([&] { return component.getUiState() == MainComponent::waiting; }));

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ ((int) reader->bitsPerSample, 32);
    EXPECT_EQ (reader->numChannels, 1u);
    // The duration was entered in minutes: 1 minute is 60 s, or 2,880,000 samples at 48000 Hz.
    EXPECT_EQ (reader->lengthInSamples, 60 * 48000);

    float lowLeft = 0, highLeft = 0, lowRight = 0, highRight = 0;
    reader->readMaxLevels (0, reader->lengthInSamples, lowLeft, highLeft, lowRight, highRight);
    // The crest falls between samples by up to half a step of phase (about 0.2 %).
    EXPECT_LE (highLeft, juce::Decibels::decibelsToGain (-6.0));
    // At 1000 Hz a cycle has 48 samples, 7.5 degrees apart, so a crest is missed by at most 3.75
    // degrees. The cosine of that is about 0.998, just above the 0.997 allowed here.
    EXPECT_GT (highLeft, juce::Decibels::decibelsToGain (-6.0) * 0.997);
}

TEST_F (MainWindowDialogs, ShowLogHandsTheExactPathToTheOpenerAndRunsNothingElse)
{
    // A home folder whose name a shell would expand, and a log with the executable bit.
    const auto trickyHome = temp.file ("home $(touch ran-dollar) `touch ran-backtick` \"dq\" 'sq'");
    // The home changes after the component was built, so showLog has to work out the log's path
    // when it is called.
    ScopedHome tricky (trickyHome);
    const auto logFile = getDefaultLogFile();
    ASSERT_TRUE (startLog (logFile));
    logFile.setExecutePermission (true);

    // A stand-in opener on PATH that records its arguments, one per line.
    const auto bin = temp.file ("bin");
    bin.createDirectory();
    const auto record = temp.file ("opener-arguments.txt");
    // One line per argument makes a path split at its spaces show up as several lines. The file is
    // written without a byte order mark and with plain line feeds, because "#!" must be its first
    // bytes.
    bin.getChildFile ("xdg-open").replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.getFullPathName() + "'\n", false, false, "\n");
    bin.getChildFile ("xdg-open").setExecutePermission (true);

    const auto oldPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    // The new folder goes first so that its xdg-open is the one found. The old PATH stays behind
    // it, so a touch run by a shell would still work and leave its file.
    setenv ("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
    component.showLog();
    // The shell creates the record empty before the loop writes to it, hence the size check. The
    // result is kept rather than asserted here, so that PATH is restored even when the wait fails.
    const auto recorded = pumpUntil ([&] { return record.existsAsFile() && record.getSize() > 0; });
    setenv ("PATH", oldPath.toRawUTF8(), 1);

    ASSERT_TRUE (recorded);
    EXPECT_EQ (record.loadFileAsString(), logFile.getFullPathName() + "\n");
    // The touch commands in the folder name use relative paths, so an expansion would leave its
    // files in the working directory.
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory().getNumberOfChildFiles (juce::File::findFiles, "ran-*"), 0);
    EXPECT_EQ (temp.getFolder().getNumberOfChildFiles (juce::File::findFiles, "ran-*"), 0);
    EXPECT_TRUE (logFile.loadFileAsString().startsWith ("Korvex error log started at "));   // not run, not changed
}
