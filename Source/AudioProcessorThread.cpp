#include "AudioProcessorThread.h"

/** Carries the scan's progress to the UI and stops it on a cancel or an exit request. */
class AudioProcessorThread::ScanControl final : public korvex::AnalysisObserver
{
public:
    explicit ScanControl (AudioProcessorThread& ownerThread) : owner (ownerThread) {}

    void progressChanged (int percent) override { owner.setProgress ((juce::uint8) juce::jlimit (0, 100, percent)); }
    bool shouldAbort() override { return owner.threadShouldExit() || ! owner.isProcessRequested(); }
    bool exitRequested() override { return owner.threadShouldExit(); }

private:
    AudioProcessorThread& owner;
};

AudioProcessorThread::AudioProcessorThread()
    : juce::Thread ("Audio Processor Thread")
{
    formatManager.registerBasicFormats();
    startLog();
    startThread();
    setState (idle);
}

AudioProcessorThread::~AudioProcessorThread()
{
    stopThread (10000);
}

void AudioProcessorThread::startLog()
{
    logFile = korvex::getDefaultLogFile();
    korvex::startLog (logFile);
}

void AudioProcessorThread::run()
{
    while (! threadShouldExit())
    {
        if (isProcessRequested())
        {
            busy.store (true, std::memory_order_release);
            processFile();
            busy.store (false, std::memory_order_release);
        }

        wait (100);
    }
}

void AudioProcessorThread::reset()
{
    errorText = {};
    progress.store (0, std::memory_order_release);
    setState (idle);
}

void AudioProcessorThread::setProgress (juce::uint8 newProgress) noexcept
{
    progress.store (juce::jmin ((juce::uint8) 100, newProgress), std::memory_order_release);
}

void AudioProcessorThread::processFile()
{
    ScanControl control (*this);
    std::optional<korvex::FileAnalysisResult> analysed;

    // A file that cannot be opened, or that needs more memory than there is, is one the
    // window cannot read.
    try
    {
        korvex::DecodedSummaryHook decodedSummary;
        auto opened = korvex::openAudioFile (formatManager, currentFile, control, &decodedSummary);

        if (opened.reader != nullptr)
        {
            setProgress (0);
            setState (processing);

            korvex::FileLogTarget log (logFile);
            analysed = korvex::analyseFile (opened, { sineFrequency, sensitivity }, log, control, decodedSummary.take());
        }
    }
    catch (const std::bad_alloc&)
    {}

    if (! analysed)
    {
        // The state first: cleared flag and idle state together mean "free for the next file".
        setErrorText ("Couldn't read audiofile!");
        setState (readError);
        processRequested.store (false, std::memory_order_release);
        return;
    }

    const auto& result = *analysed;

    sineFrequency = result.sineFrequency;
    lengthMs = result.lengthMs;
    sampleRate = result.sampleRate;
    errorCount = result.errorCount;

    // Results first, then the final state that tells the UI they are complete.
    processRequested.store (false, std::memory_order_release);
    setState (result.aborted ? aborted : finished);
}
