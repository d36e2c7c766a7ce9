#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** Writes one mono WAV file holding a continuous sine tone, one second per block, on
    its own thread. Progress is 0 to 100 while it writes, then progressDone or
    progressFailed, which are final. Destroying the object stops the thread and
    completes the file. */
class SineGeneratorThread final : public juce::Thread
{
public:
    static constexpr juce::int32 progressDone = -1;
    static constexpr juce::int32 progressFailed = -2;

    SineGeneratorThread (juce::File targetFile,
                         double sampleRate,
                         juce::uint16 frequency,
                         juce::uint16 durationSeconds,
                         double gain,
                         juce::uint8 bitsPerSample);
    ~SineGeneratorThread() override;

    juce::int32 getProgress() const noexcept { return progress.load (std::memory_order_acquire); }

    /** The phase the next generation in this process starts from. */
    static double getProgramPhase() noexcept;

    void run() override;

private:
    class SineHelper;

    void writeNextBlock();
    void cutOffFailedBlock() const;
    void setProgress (juce::int32 newProgress) noexcept { progress.store (newProgress, std::memory_order_release); }

    std::atomic<juce::int32> progress { 0 };
    juce::FileOutputStream* outputStream = nullptr;   // owned by writer once it exists
    std::unique_ptr<juce::WavAudioFormat> wavFormat;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    std::unique_ptr<juce::AudioBuffer<float>> sampleBuffer;
    double phaseIncrement = 0.0;
    juce::uint64 totalSamples = 0;
    juce::uint64 samplesWritten = 0;
    double gain = 1.0;
    juce::uint8 bitsPerSample = 16;

    std::vector<double> phases;            // each sample's phase for the block in hand
    std::unique_ptr<SineHelper> helper;    // computes half of each block's sines alongside
    juce::File target;
    juce::int64 dataStart = 0;     // where the samples begin, after the header
    bool blockWriteFailed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SineGeneratorThread)
};
