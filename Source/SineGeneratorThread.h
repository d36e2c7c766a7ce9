#pragma once

#include "Engine/Tone/ToneWriter.h"

/** Writes one mono WAV file holding a continuous sine tone, one second per block, on
    its own thread: a driver of the engine's tone writer. Progress is 0 to 100 while it
    writes, then progressDone or progressFailed, which are final. Destroying the object
    stops the thread and completes the file. Every generation in the program goes on
    from the phase where the previous one stopped. */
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
    void setProgress (juce::int32 newProgress) noexcept { progress.store (newProgress, std::memory_order_release); }

    std::atomic<juce::int32> progress { 0 };
    juce::File target;
    std::unique_ptr<juce::FileOutputStream> outputStream;
    std::unique_ptr<korvex::ToneWriter> tone;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SineGeneratorThread)
};
