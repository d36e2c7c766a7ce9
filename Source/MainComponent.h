#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "AudioProcessorThread.h"
#include "SineGeneratorThread.h"

/** The whole face of the window: seven buttons, the settings, the result lines and the
    status line, over the analysis thread (always) and a generator thread (while a tone
    is written). The 300 ms timer is the only place that looks at either thread. */
class MainComponent final : public juce::Component,
                            private juce::Timer
{
public:
    enum UiState : juce::uint8
    {
        waiting = 0,
        analysing = 1,
        runComplete = 2,
        cancelling = 3,
        cancelled = 4,
        halted = 5,
        generating = 6,
        generationFailed = 7
    };

    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // The buttons' actions, public so that tests can drive them as a click would.
    void openFiles();
    void setUiState (UiState newState);
    void showLog();
    void clearLog();
    void showGeneratorDialog();
    void showAbout();

    /** Files a chooser would have returned: replaces the list as "Open File(s)" does. */
    void selectFiles (const juce::Array<juce::File>& chosenFiles);

    UiState getUiState() const noexcept { return uiState; }
    int getFileCount() const noexcept { return fileCount; }
    const juce::Array<juce::File>& getFileList() const noexcept { return fileList; }
    AudioProcessorThread& getProcessorThread() noexcept { return *processorThread; }
    SineGeneratorThread* getGeneratorThread() noexcept { return generatorThread.get(); }

    /** Starts writing a tone as "Go" in the generator dialog does. */
    void startGenerator (const juce::File& target, double sampleRate, juce::uint16 frequency,
                         juce::uint16 durationSeconds, double gain, juce::uint8 bitsPerSample);

    static juce::String formatLength (juce::uint64 milliseconds);

private:
    void timerCallback() override;
    void showAnalysisProgress();
    void showGenerationProgress();
    void showFinishedFile();
    void processNextFile();
    void setStatusText (const juce::String& text);
    void deleteGeneratorThread();

    juce::TextButton openButton, analyzeButton, cancelButton, showLogButton,
        clearLogButton, generateSineButton, aboutButton;
    juce::Slider sensitivitySlider;
    juce::Label sensitivityLabel, frequencyLabel;
    juce::ComboBox frequencyBox;
    juce::Label fileLabel, errorsInFileLabel, errorsTotalLabel, lengthLabel,
        sampleRateLabel, sineFrequencyLabel, statusLabel;
    juce::Array<juce::File> fileList;
    std::unique_ptr<AudioProcessorThread> processorThread;
    std::unique_ptr<SineGeneratorThread> generatorThread;
    int fileCount = 0;
    UiState uiState = waiting;
    juce::uint64 totalErrors = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
