#pragma once

#include "Engine/StepRule/FileAnalysis.h"

/** Analyses one audio file at a time on its own thread.

    The UI hands over a file and its settings while the thread is idle and raises the
    start flag last; the thread publishes its results before its final state. The flag,
    the state and the progress are atomics (release on write, acquire on read), which
    order every other member between the two sides without a lock. */
class AudioProcessorThread final : public juce::Thread
{
public:
    enum ProcessorState : juce::uint8
    {
        idle = 1,
        processing = 2,
        finished = 3,
        readError = 4,
        aborted = 6
    };

    AudioProcessorThread();
    ~AudioProcessorThread() override;

    void run() override;

    // Used by the UI while the thread is idle and no start is pending.
    void setFile (const juce::File& file) { currentFile = file; }
    void setSineFrequency (int frequency) { sineFrequency = frequency; }
    void setSensitivity (double newSensitivity) { sensitivity = newSensitivity; }
    void startProcessing() noexcept { processRequested.store (true, std::memory_order_release); }
    void stopProcessing() noexcept { processRequested.store (false, std::memory_order_release); }
    bool isProcessRequested() const noexcept { return processRequested.load (std::memory_order_acquire); }

    /** True from the moment the thread takes up a file until it has published the
        file's final state: it may still report idle while it opens the file. */
    bool isBusy() const noexcept { return busy.load (std::memory_order_acquire); }

    juce::uint8 getState() const noexcept { return state.load (std::memory_order_acquire); }
    juce::uint8 getProgress() const noexcept { return progress.load (std::memory_order_acquire); }

    // Valid once getState() has returned finished (or readError, for the text).
    juce::String getErrorText() const { return errorText; }
    juce::String getFileName() const { return currentFile.getFileName(); }
    int getSineFrequency() const noexcept { return sineFrequency; }
    juce::uint64 getLengthMs() const noexcept { return lengthMs; }
    double getSampleRate() const noexcept { return sampleRate; }
    juce::uint64 getErrorCount() const noexcept { return errorCount; }

    void reset();

    const juce::File& getLogFile() const noexcept { return logFile; }

private:
    class ScanControl;

    void processFile();
    void startLog();
    void setProgress (juce::uint8 newProgress) noexcept;
    void setState (juce::uint8 newState) noexcept { state.store (newState, std::memory_order_release); }
    void setErrorText (const juce::String& text) { errorText = text; }

    juce::AudioFormatManager formatManager;
    juce::File currentFile;
    juce::File logFile;
    int sineFrequency = 0;
    double sensitivity = 0.0;
    std::atomic<bool> processRequested { false };
    std::atomic<juce::uint8> state { idle };
    juce::String errorText;
    std::atomic<juce::uint8> progress { 0 };
    std::atomic<bool> busy { false };
    juce::uint64 lengthMs = 0;
    double sampleRate = 0.0;
    juce::uint64 errorCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioProcessorThread)
};
