#include "SineGeneratorThread.h"

#include "Engine/ToneSynthesis.h"

namespace
{
    // The phase of every generation in this process: each file goes on where the
    // previous one stopped. Only one generator writes at a time.
    double currentPhase = 0.0;
}

/** Renders the second half of each block on a second core while the generator thread
    renders the first; the phases are laid out beforehand, so the samples are the same
    as from one thread. Each side sleeps on an event while it waits for the other:
    spinning would take the processor from other programs on a busy machine, and a
    sleeping helper wakes at once for a job or for the request to exit. */
class SineGeneratorThread::SineHelper final : public juce::Thread
{
public:
    SineHelper() : juce::Thread ("Sine generator helper") {}

    ~SineHelper() override { stopThread (5000); }

    /** Hands over one job; the caller waits for it with waitUntilDone before it posts
        the next one or reads the samples. */
    void render (float* destination, const double* phaseValues, int numSamples, double gain)
    {
        job = { destination, phaseValues, numSamples, gain };
        notify();
    }

    void waitUntilDone() const { jobDone.wait(); }

    void run() override
    {
        while (wait (-1) && ! threadShouldExit())
        {
            korvex::renderSines (job.destination, job.phases, job.numSamples, job.gain);
            jobDone.signal();
        }
    }

private:
    struct Job
    {
        float* destination = nullptr;
        const double* phases = nullptr;
        int numSamples = 0;
        double gain = 1.0;
    };

    Job job;   // handed over through the thread's event, which orders it
    juce::WaitableEvent jobDone;
};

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
    phases.resize ((size_t) sampleBuffer->getNumSamples());

    if (juce::SystemStats::getNumCpus() > 1 && getProgress() >= 0)
    {
        helper = std::make_unique<SineHelper>();

        // Without its thread the helper would never finish a job: render alone instead.
        if (! helper->startThread())
            helper.reset();
    }

    totalSamples = korvex::computeTotalSamples (durationSeconds, sampleRate);
    phaseIncrement = korvex::computePhaseIncrement ((double) frequency, sampleRate);

    startThread();
}

SineGeneratorThread::~SineGeneratorThread()
{
    stopThread (5000);
    helper.reset();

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

    auto* samples = buffer.getWritePointer (0);
    korvex::advancePhases (phases.data(), numSamples, currentPhase, phaseIncrement);

    if (helper != nullptr)
    {
        const auto half = numSamples / 2;
        helper->render (samples + half, phases.data() + half, numSamples - half, gain);
        korvex::renderSines (samples, phases.data(), half, gain);
        helper->waitUntilDone();
    }
    else
    {
        korvex::renderSines (samples, phases.data(), numSamples, gain);
    }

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
