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
    : juce::Thread ("Sine generator thread"),
      target (targetFile)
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
            dataStart = stream->getPosition();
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

    if (blockWriteFailed)
        cutOffFailedBlock();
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
        blockWriteFailed = true;
        setProgress (progressFailed);
        return;
    }

    samplesWritten += (juce::uint64) numSamples;
    setProgress (korvex::computeGenerationProgress (samplesWritten, totalSamples));
}

void SineGeneratorThread::cutOffFailedBlock() const
{
    // The writer counts every part of the failed block that reached the disk, and more
    // of it may lie behind that. Keep exactly the whole blocks written before the
    // failure: cut the file after them and make the header's sizes say so.
    const auto dataBytes = (juce::int64) samplesWritten * ((juce::int64) bitsPerSample / 8);
    const auto fileSize = dataStart + dataBytes + (dataBytes & 1);

    char riffId[4] = {};

    if (auto input = target.createInputStream())
        input->read (riffId, 4);

    juce::FileOutputStream stream (target);

    if (! stream.openedOk() || ! stream.setPosition (fileSize) || stream.truncate().failed())
        return;

    if (juce::String (riffId, 4) == "RF64")
    {
        // Sizes live in the ds64 chunk that follows "RF64" <size> "WAVE".
        stream.setPosition (20);
        stream.writeInt64 (fileSize - 8);
        stream.writeInt64 (dataBytes);
    }
    else
    {
        stream.setPosition (4);
        stream.writeInt ((int) (fileSize - 8));
        stream.setPosition (dataStart - 4);
        stream.writeInt ((int) dataBytes);
    }
}
