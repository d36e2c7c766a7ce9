#include "SineGeneratorThread.h"

namespace
{
    // The phase of every generation in this process: each file goes on where the
    // previous one stopped. Only one generator writes at a time.
    double currentPhase = 0.0;
}

SineGeneratorThread::SineGeneratorThread (juce::File targetFile,
                                          double sampleRate,
                                          juce::uint16 frequency,
                                          juce::uint16 durationSeconds,
                                          double gain,
                                          juce::uint8 bitsPerSample)
    : juce::Thread ("Sine generator thread"),
      target (std::move (targetFile))
{
    // A file output stream appends to an existing file, so start from nothing.
    if (target.existsAsFile())
        target.deleteFile();

    outputStream = std::make_unique<juce::FileOutputStream> (target);

    if (outputStream->failedToOpen())
    {
        setProgress (progressFailed);
    }
    else
    {
        korvex::ToneSettings settings;
        settings.sampleRate = (int) sampleRate;
        settings.frequency = frequency;
        settings.durationSeconds = durationSeconds;
        settings.bitsPerSample = bitsPerSample;
        tone = std::make_unique<korvex::ToneWriter> (*outputStream, settings, gain, currentPhase);

        if (! tone->isReady())
        {
            // No writer took the stream: close it and leave no empty file behind.
            tone.reset();
            outputStream.reset();
            target.deleteFile();
            setProgress (progressFailed);
        }
    }

    startThread();
}

SineGeneratorThread::~SineGeneratorThread()
{
    stopThread (5000);

    if (tone == nullptr)
        return;

    tone->finish();   // completes the WAV header
    outputStream.reset();

    if (tone->hasFailed())
        tone->cutBackToWholeBlocks (target);
}

double SineGeneratorThread::getProgramPhase() noexcept
{
    return currentPhase;
}

void SineGeneratorThread::run()
{
    while (! threadShouldExit())
    {
        if (getProgress() < 0)
        {
            wait (-1);   // final: sleep until the owner stops the thread
        }
        else if (tone->isComplete())
        {
            setProgress (progressDone);
        }
        else
        {
            // A block that does not reach the disk ends the generation as a failure; the
            // blocks before it stay in the file, which is completed on destruction.
            const auto written = tone->writeNextBlock();
            currentPhase = tone->getPhase();
            setProgress (written ? tone->getProgress() : progressFailed);
        }
    }
}
