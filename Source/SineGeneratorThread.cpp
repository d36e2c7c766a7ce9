#include "SineGeneratorThread.h"

#include "Engine/ToneSynthesis.h"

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
                                          double gainFactor,
                                          juce::uint8 bits)
    : juce::Thread ("Sine generator thread")
{
    // A file output stream appends to an existing file, so start from nothing.
    if (targetFile.existsAsFile())
        targetFile.deleteFile();

    setProgress (0);
    gain = gainFactor;
    bitsPerSample = bits;

    auto stream = std::make_unique<juce::FileOutputStream> (targetFile);
    wavFormat = std::make_unique<juce::WavAudioFormat>();

    if (stream->failedToOpen())
    {
        setProgress (progressFailed);
    }
    else
    {
        outputStream = stream.get();
        writer.reset (wavFormat->createWriterFor (outputStream, sampleRate, 1, bitsPerSample, {}, 0));

        if (writer != nullptr)
        {
            stream.release();
        }
        else
        {
            // No writer took the stream: close it and leave no empty file behind.
            outputStream = nullptr;
            stream.reset();
            targetFile.deleteFile();
            setProgress (progressFailed);
        }
    }

    sampleBuffer = std::make_unique<juce::AudioBuffer<float>> (1, juce::jmax (0, (int) sampleRate));
    totalSamples = korvex::computeTotalSamples (durationSeconds, sampleRate);
    phaseIncrement = korvex::computePhaseIncrement ((double) frequency, sampleRate);

    startThread();
}

SineGeneratorThread::~SineGeneratorThread()
{
    stopThread (5000);

    if (outputStream != nullptr)
        outputStream->flush();

    sampleBuffer.reset();
    writer.reset();   // completes the WAV header, then closes and deletes the stream
    wavFormat.reset();
}

void SineGeneratorThread::run()
{
    while (! threadShouldExit())
    {
        if (getProgress() < 0)
            wait (-1);   // final: sleep until the owner stops the thread
        else if (samplesWritten < totalSamples)
            writeNextBlock();
        else
            setProgress (progressDone);
    }
}

void SineGeneratorThread::writeNextBlock()
{
    auto& buffer = *sampleBuffer;
    const auto numSamples = buffer.getNumSamples();

    korvex::fillSineBlock (buffer.getWritePointer (0), numSamples, currentPhase, phaseIncrement, gain);

    // A block that does not reach the disk ends the generation as a failure; the
    // blocks before it stay in the file, which the writer completes on destruction.
    if (numSamples <= 0 || ! writer->writeFromFloatArrays (buffer.getArrayOfReadPointers(), 1, numSamples))
    {
        setProgress (progressFailed);
        return;
    }

    samplesWritten += (juce::uint64) numSamples;
    setProgress (korvex::computeGenerationProgress (samplesWritten, totalSamples));
}
