/*
 * Drives the window as a small state machine that polls its worker threads. A click on Analyze or
 * Cancel goes through setUiState(), and the 300 ms timer then acts on the state it finds: it hands
 * files to the analysis thread one at a time and copies progress and results into the labels.
 * fileList shrinks as files are handed over while fileCount keeps the number chosen, and
 * totalErrors adds up over one run. Files have to be chosen before Analyze, or the next tick halts
 * the run. The generator thread exists only around the writing of a tone and is replaced for a new
 * one.
 */
#include "MainComponent.h"

#include "DesktopOpener.h"

#include "Engine/Core/ResultFormats.h"
#include "Engine/StepRule/ErrorLog.h"

namespace
{
    // Typed numbers follow atoi: leading blanks, an optional sign, then digits up to
    // the first other character; no number gives 0. Out-of-range values are clamped
    // rather than left undefined.
    int parseLeadingInteger (const juce::String& text)
    {
        // strtoll itself stops at the 64-bit limits, so the clamp gets a defined value however
        // long the entry: "99999999999" becomes 2147483647, "440 Hz" becomes 440 and "Auto"
        // becomes 0.
        const auto value = std::strtoll (text.toRawUTF8(), nullptr, 10);
        return (int) juce::jlimit ((long long) std::numeric_limits<int>::min(),
                                   (long long) std::numeric_limits<int>::max(),
                                   value);
    }
}

MainComponent::MainComponent()
{
    // This calls resized() at once, before any child has been added. That works because the
    // children are members, already constructed, and keep the bounds they are given.
    setSize (420, 280);

    const auto addButton = [this] (juce::TextButton& button, const char* id, const char* text,
                                   std::function<void()> action) {
        button.setComponentID (id);
        button.setButtonText (text);
        button.onClick = std::move (action);
        addAndMakeVisible (button);
    };

    addButton (openButton, "openButton", "Open File(s)", [this] { openFiles(); });
    addButton (analyzeButton, "analyzeButton", "Analyze", [this] { setUiState (analysing); });
    addButton (cancelButton, "cancelButton", "Cancel", [this] { setUiState (cancelling); });
    addButton (showLogButton, "showLogButton", "Show Log", [this] { showLog(); });
    addButton (clearLogButton, "clearLogButton", "Clear Log", [this] { clearLog(); });
    addButton (generateSineButton, "generateSineButton", "Generate Sine", [this] { showGeneratorDialog(); });
    addButton (aboutButton, "aboutButton", "About This", [this] { showAbout(); });

    sensitivitySlider.setComponentID ("sensitivitySlider");
    // An interval of 0 leaves the value unrounded: three decimals are shown, but getValue() may
    // hold more. The range has to be set before the value, which is limited to the range in force.
    sensitivitySlider.setRange (korvex::minimumSensitivity, korvex::maximumSensitivity, 0.0);
    sensitivitySlider.setNumDecimalPlacesToDisplay (3);
    sensitivitySlider.setValue (korvex::defaultSensitivity);
    sensitivitySlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 50, 20);
    addAndMakeVisible (sensitivitySlider);

    const auto addLabel = [this] (juce::Label& label, const char* id, const juce::String& text) {
        label.setComponentID (id);
        label.setText (text, juce::dontSendNotification);
        addAndMakeVisible (label);
    };

    addLabel (sensitivityLabel, "sensitivityLabel", "Sensitivity");
    addLabel (frequencyLabel, "frequencyLabel", "Sine frequency (Hz): ");

    frequencyBox.setComponentID ("frequencyBox");
    // The ID must not be 0, which a ComboBox keeps for "nothing selected". A typed frequency has
    // no ID at all, so processNextFile() reads the box's text instead.
    frequencyBox.addItem ("Auto", -1);
    frequencyBox.setSelectedId (-1);
    frequencyBox.setEditableText (true);
    addAndMakeVisible (frequencyBox);

    addLabel (fileLabel, "fileLabel", "File: ");
    addLabel (lengthLabel, "lengthLabel", "Length:");
    addLabel (sampleRateLabel, "sampleRateLabel", "Samplerate:");
    addLabel (sineFrequencyLabel, "sineFrequencyLabel", "Sine Frequency:");
    addLabel (errorsInFileLabel, "errorsInFileLabel", "Errors in File:");
    addLabel (errorsTotalLabel, "errorsTotalLabel", "Errors Total: " + juce::String (totalErrors));

    statusLabel.setComponentID ("statusLabel");
    addAndMakeVisible (statusLabel);

    // Has to exist before the timer starts, since the timer's handlers use the pointer without
    // checking it.
    processorThread = std::make_unique<AudioProcessorThread>();

    statusLabel.setText ("Korvex by Ardevo Audio. Open file(s) to start!", juce::sendNotification);
    startTimer (300);
}

MainComponent::~MainComponent()
{
    // Stopped first, so that no tick can look at a thread that is being taken down below.
    stopTimer();

    // stopThread() asks the thread to exit and waits up to 5 seconds for it, so closing the window
    // can take up to 10 seconds when both threads are slow to react.
    if (generatorThread != nullptr && generatorThread->isThreadRunning())
        generatorThread->stopThread (5000);

    generatorThread.reset();

    if (processorThread != nullptr && processorThread->isThreadRunning())
        processorThread->stopThread (5000);

    processorThread.reset();
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.setColour (juce::Colour (0xfffffaf0));
    // The lines lie in the gaps that resized() leaves: y 77 between the frequency box, which ends
    // at 70, and the file label at 80; y 227 between rows ending at 220 and starting at 230; x 135
    // between the buttons, ending at 120, and the labels at 140. Moving a row means moving its
    // line.
    g.drawLine (180.0f, 77.0f, 350.0f, 77.0f);
    g.drawLine (180.0f, 227.0f, 350.0f, 227.0f);
    g.drawLine (135.0f, 50.0f, 135.0f, (float) (getHeight() - 60));
}

void MainComponent::resized()
{
    openButton.setBounds (20, 20, 100, 25);
    analyzeButton.setBounds (20, 50, 100, 25);
    cancelButton.setBounds (20, 80, 100, 25);
    showLogButton.setBounds (20, 120, 100, 25);
    clearLogButton.setBounds (20, 150, 100, 25);
    generateSineButton.setBounds (20, 200, 100, 25);
    aboutButton.setBounds (20, 230, 100, 25);

    sensitivityLabel.setBounds (140, 20, 80, 20);
    sensitivitySlider.setBounds (220, 20, 180, 20);
    // The label's 300 pixels run on underneath the box. The box was added to the window later, so
    // it lies in front and gets the clicks.
    frequencyLabel.setBounds (140, 50, 300, 20);
    frequencyBox.setBounds (280, 50, 100, 20);

    fileLabel.setBounds (140, 80, 300, 20);
    lengthLabel.setBounds (140, 110, 300, 20);
    sampleRateLabel.setBounds (140, 140, 300, 20);
    sineFrequencyLabel.setBounds (140, 170, 300, 20);
    errorsInFileLabel.setBounds (140, 200, 300, 20);
    errorsTotalLabel.setBounds (140, 230, 300, 20);

    statusLabel.setBounds (10, getHeight() - 20, getWidth() - 20, 20);
}

//==============================================================================
void MainComponent::setStatusText (const juce::String& text)
{
    statusLabel.setText (text, juce::sendNotification);
}

void MainComponent::deleteGeneratorThread()
{
    generatorThread.reset();
}

void MainComponent::setUiState (UiState newState)
{
    // A second click on Analyze during a run ends here; otherwise it would set the error total
    // back to 0 halfway through the files.
    if (newState == uiState)
        return;

    // Stored before the switch because event states call this method again with waiting. Stored
    // afterwards, the outer call would overwrite waiting with the event state.
    uiState = newState;

    switch (newState)
    {
        // Only clears the figures of the last run. The first file is handed over by the next timer
        // tick, through showAnalysisProgress().
        case analysing:
            totalErrors = 0;
            lengthLabel.setText ("Length: ", juce::sendNotification);
            sampleRateLabel.setText ("Samplerate: ", juce::sendNotification);
            sineFrequencyLabel.setText ("Sine Frequency: ", juce::sendNotification);
            errorsInFileLabel.setText ("Errors in File: ", juce::sendNotification);
            errorsTotalLabel.setText ("Errors Total: " + juce::String (totalErrors), juce::sendNotification);
            return;

        case runComplete:
            setStatusText ("Done! Press \"Show Log\" for details.");
            fileList.clearQuick();
            break;

        // Only asks the analysis to stop. The state stays at cancelling until timerCallback() sees
        // that the thread has come to rest, and moves on to cancelled then.
        case cancelling:
            processorThread->stopProcessing();
            deleteGeneratorThread();
            return;

        case cancelled:
            setStatusText ("Aborted.");
            break;

        case generationFailed:
            deleteGeneratorThread();
            setStatusText ("An error occured during sine generation...");
            break;

        // These states last: they return here instead of falling through to waiting, and they set
        // no status text, so a caller can show its own message before or after the change.
        case waiting:
        case halted:
        case generating:
        default:
            return;
    }

    // The states that only mark an event fall through to waiting at once.
    setUiState (waiting);
}

//==============================================================================
void MainComponent::openFiles()
{
    setStatusText ("Opening Files...");

    juce::FileChooser chooser ("Select a Wave file to check...", juce::File(), "*.wav", true, false, nullptr);

    // Cancelling the chooser does not touch fileList, so files chosen earlier stay ready for
    // Analyze.
    if (chooser.browseForMultipleFilesToOpen() && ! chooser.getResults().isEmpty())
        selectFiles (chooser.getResults());
    else
        setStatusText ("Error opening File: No files selected.");
}

void MainComponent::selectFiles (const juce::Array<juce::File>& chosenFiles)
{
    if (chosenFiles.isEmpty())
    {
        setStatusText ("Error opening File: No files selected.");
        return;
    }

    fileList = chosenFiles;
    // Remembered separately because processNextFile() takes files off the list; the difference
    // between the two numbers tells which file is being worked on.
    fileCount = fileList.size();
    setStatusText (juce::String (fileCount) + " File(s) opened. Press \"Analyze\" to process them.");
}

void MainComponent::processNextFile()
{
    if (fileList.isEmpty())
        return;

    const auto file = fileList.removeAndReturn (0);
    // The controls are read again for each file, so a frequency or sensitivity changed during a
    // run applies from the next file on. The settings are all passed before startProcessing().
    processorThread->setFile (file);
    processorThread->setSineFrequency (parseLeadingInteger (frequencyBox.getText()));
    processorThread->setSensitivity (sensitivitySlider.getValue());
    processorThread->startProcessing();
}

//==============================================================================
void MainComponent::timerCallback()
{
    switch (uiState)
    {
        case analysing:
            showAnalysisProgress();
            break;

        case cancelling:
            // The state alone is not enough: it can still read idle while the thread is opening a
            // file, and isBusy() covers that time.
            if (processorThread->getState() == AudioProcessorThread::processing || processorThread->isBusy())
            {
                setStatusText ("Aborting, please wait. This may take a while... ");
            }
            else
            {
                // Shows "Aborted." and goes on to waiting within this one call, so the next tick
                // no longer comes through here.
                setUiState (cancelled);
                processorThread->reset();
            }
            break;

        case generating:
            showGenerationProgress();
            break;

        // The other states wait for a click; the timer has nothing to show in them.
        case waiting:
        case runComplete:
        case cancelled:
        case halted:
        case generationFailed:
            break;
    }
}

void MainComponent::showAnalysisProgress()
{
    auto& thread = *processorThread;

    switch (thread.getState())
    {
        // Idle has two meanings here: ready for a file, or not yet started on the one just given.
        // Without the test below, a tick in the second case would take another file off the list
        // and hand it over too early.
        case AudioProcessorThread::idle:
            // A file handed over that the thread has not taken up, or is still opening.
            if (thread.isProcessRequested() || thread.isBusy())
                break;

            if (fileCount > 0 && ! fileList.isEmpty())
            {
                processNextFile();
            }
            else
            {
                setUiState (halted);
                setStatusText ("No files to process!");
            }
            break;

        case AudioProcessorThread::processing:
        {
            // With three files chosen and the first one taken, two are left in the list: 3 - 2
            // gives "1/3".
            const auto fileNumber = juce::String (fileCount - fileList.size()) + "/" + juce::String (fileCount);
            // The cast drops any fraction, so progress below 1 percent still shows as calculating
            // parameters.
            const auto percent = (int) thread.getProgress();

            if (percent == 0)
                setStatusText ("Processing File " + fileNumber + " - Calculating parameters...");
            else
                setStatusText ("Processing File " + fileNumber + " - " + juce::String (percent) + "%");
            break;
        }

        case AudioProcessorThread::finished:
            showFinishedFile();
            break;

        case AudioProcessorThread::readError:
            setUiState (halted);
            setStatusText ("Processing Error: " + thread.getErrorText());
            break;

        case AudioProcessorThread::aborted:
            thread.reset();
            setUiState (cancelled);
            break;

        default:
            break;
    }
}

void MainComponent::showFinishedFile()
{
    auto& thread = *processorThread;
    // Must happen once per file. The reset() further down takes the thread out of the finished
    // state; if it stayed there, the next tick would add the same errors again.
    totalErrors += thread.getErrorCount();

    fileLabel.setText ("File: " + thread.getFileName(), juce::sendNotification);
    lengthLabel.setText ("Length: " + formatLength (thread.getLengthMs()), juce::sendNotification);
    sampleRateLabel.setText ("Samplerate: " + korvex::formatSampleRate (thread.getSampleRate()), juce::sendNotification);
    sineFrequencyLabel.setText ("Sine Frequency: " + juce::String (thread.getSineFrequency()) + "Hz", juce::sendNotification);
    errorsInFileLabel.setText ("Errors in File: " + juce::String (thread.getErrorCount()), juce::sendNotification);
    errorsTotalLabel.setText ("Errors Total: " + juce::String (totalErrors), juce::sendNotification);

    thread.reset();

    // With files left, the state stays at analysing, and a later tick finds the thread idle and
    // hands over the next one.
    if (fileCount == 0 || fileList.isEmpty())
        setUiState (runComplete);
}

void MainComponent::showGenerationProgress()
{
    if (generatorThread == nullptr)
    {
        setUiState (generationFailed);
        return;
    }

    const auto progress = generatorThread->getProgress();

    // Values from 0 up are percentages, so the two end codes can only be told apart from progress
    // by being negative.
    if (progress >= 0)
    {
        setStatusText ("Generating sine file - " + juce::String (progress) + "%");
    }
    else if (progress == SineGeneratorThread::progressDone)
    {
        // Stays on screen after the change of state, because entering waiting sets no text of its
        // own.
        setStatusText ("Sine file generation done!");
        deleteGeneratorThread();
        setUiState (waiting);
    }
    else if (progress == SineGeneratorThread::progressFailed)
    {
        deleteGeneratorThread();
        setUiState (generationFailed);
    }
}

juce::String MainComponent::formatLength (juce::uint64 milliseconds)
{
    return korvex::formatLength (milliseconds);
}

//==============================================================================
void MainComponent::showLog()
{
    openWithDefaultProgram (korvex::getDefaultLogFile());
}

void MainComponent::clearLog()
{
    // deleteFile() also returns true when there is no such file, so clearing an already cleared
    // log reports success.
    if (korvex::getDefaultLogFile().deleteFile())
        setStatusText ("Log file cleared.");
    else
        setStatusText ("Failed to delete Logfile, maybe it's in use??.");
}

void MainComponent::showAbout()
{
    // Starts from a juce::String because two plain literals cannot be joined with +.
    const auto message = juce::String ("Korvex") + " " + KORVEX_VERSION + "\n"
                       + "\n"
                       + "By Ardevo Audio\n"
                       + KORVEX_WEB_ADDRESS + "\n"
                       + KORVEX_CONTACT_EMAIL;

    juce::AlertWindow box ("Info", message, juce::AlertWindow::InfoIcon, nullptr);
    box.addButton ("Close", 0, juce::KeyPress(), juce::KeyPress());
    box.runModalLoop();
}

//==============================================================================
void MainComponent::showGeneratorDialog()
{
    // Checked before the dialog opens, so a tone cannot be set up while files are being analysed
    // or another tone is being written.
    if (uiState != waiting)
        return;

    juce::AlertWindow settings ("Generate Sine File",
                                "This will generate a *.wav file containing a single sine wave. "
                                "Change settings (if necessary) and press Go to select file and start generation!",
                                juce::AlertWindow::NoIcon, nullptr);

    using Tone = korvex::ToneSettings;
    const Tone defaults;
    const auto choices = [] (const std::array<int, 4>& values) {
        juce::StringArray texts;

        for (const auto value : values)
            texts.add (juce::String (value));

        return texts;
    };
    // A value missing from the list gives 4, one past the last index. No item is then selected,
    // and the range checks after the dialog fall back to the default.
    const auto indexOf = [] (const std::array<int, 4>& values, int value) {
        return (int) std::distance (values.begin(), std::find (values.begin(), values.end(), value));
    };

    settings.addComboBox ("samplerate", choices (Tone::sampleRates), "Samplerate [1/s]:");
    settings.getComboBoxComponent ("samplerate")->setSelectedItemIndex (indexOf (Tone::sampleRates, defaults.sampleRate), juce::dontSendNotification);
    settings.addTextEditor ("frequency", juce::String (defaults.frequency), "Sine frequency [Hz]: ");
    settings.getTextEditor ("frequency")->setInputRestrictions (5, "0123456789");
    settings.addTextEditor ("duration", juce::String (defaults.durationSeconds / 60), "Duration [min]");
    settings.getTextEditor ("duration")->setInputRestrictions (3, "0123456789");
    settings.addTextEditor ("gain", juce::String ((int) defaults.gainDb), "Gain [dBFS]:");
    settings.getTextEditor ("gain")->setInputRestrictions (2, "-0123456789");
    settings.addComboBox ("bits", choices (Tone::bitDepths), "Resolution [bits]:");
    settings.getComboBoxComponent ("bits")->setSelectedItemIndex (indexOf (Tone::bitDepths, defaults.bitsPerSample),
                                                                  juce::dontSendNotification);
    settings.addButton ("Go", 1, juce::KeyPress(), juce::KeyPress());
    settings.addButton ("Cancel", 0, juce::KeyPress(), juce::KeyPress());

    if (settings.runModalLoop() == 0)
        return;

    const auto rateIndex = settings.getComboBoxComponent ("samplerate")->getSelectedItemIndex();
    const auto bitsIndex = settings.getComboBoxComponent ("bits")->getSelectedItemIndex();

    // The index is -1 when nothing is selected; the check keeps it from being used on the
    // four-element array.
    const auto sampleRate = (double) (juce::isPositiveAndBelow (rateIndex, 4) ? Tone::sampleRates[(size_t) rateIndex] : defaults.sampleRate);
    const auto bits = juce::isPositiveAndBelow (bitsIndex, 4) ? Tone::bitDepths[(size_t) bitsIndex] : defaults.bitsPerSample;
    const auto frequency = parseLeadingInteger (settings.getTextEditorContents ("frequency"));
    // Three digits at most, so the product cannot overflow: 999 minutes are 59940 seconds, which
    // also fits the 16 bits the generator takes. An empty field counts as 0.
    const auto durationSeconds = parseLeadingInteger (settings.getTextEditorContents ("duration")) * 60;
    // Turns decibels into a linear factor: 0 gives 1.0 and -6 gives about 0.5.
    const auto gain = juce::Decibels::decibelsToGain ((double) parseLeadingInteger (settings.getTextEditorContents ("gain")));

    // Without a desktop folder the chooser would offer "Desktop" as the file's name.
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    juce::FileChooser chooser ("Select target file",
                               desktop.isDirectory() ? desktop : juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                               "*.wav", true);

    if (! chooser.browseForFileToSave (true))
        return;

    // The generator takes 16-bit frequencies; larger entries stop at the top rather
    // than wrapping round to a low tone.
    startGenerator (chooser.getResult(), sampleRate,
                    (juce::uint16) juce::jlimit (0, Tone::maxFrequency, frequency),
                    (juce::uint16) juce::jlimit (0, Tone::maxDurationSeconds, durationSeconds),
                    gain, (juce::uint8) bits);
}

void MainComponent::startGenerator (const juce::File& target, double sampleRate, juce::uint16 frequency,
                                    juce::uint16 durationSeconds, double gain, juce::uint8 bitsPerSample)
{
    // Destroyed before its successor is built. Assigning alone would construct the new thread
    // while the old one still existed, possibly with the same target file.
    generatorThread.reset();
    generatorThread = std::make_unique<SineGeneratorThread> (target, sampleRate, frequency,
                                                             durationSeconds, gain, bitsPerSample);
    setUiState (generating);
}
