#pragma once

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "Engine/StepRule/ErrorLog.h"
#include "Engine/StepRule/FileAnalysis.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace korvex::test
{
    /** A fresh folder, removed with everything in it when the object goes. */
    class TempFolder
    {
    public:
        TempFolder();
        ~TempFolder();

        const juce::File& getFolder() const noexcept { return folder; }
        juce::File file (const juce::String& name) const { return folder.getChildFile (name); }

    private:
        juce::File folder;
    };

    /** Points HOME (and so the error log) at a folder for the life of the object. */
    class ScopedHome
    {
    public:
        explicit ScopedHome (const juce::File& home);
        ~ScopedHome();

        juce::File logFile() const { return getDefaultLogFile(); }

    private:
        juce::String previousHome;
        bool hadXdgConfigHome;
        juce::String previousXdgConfigHome;
    };

    /** amplitude * sin (2 pi f n / fs + phase) for n = 0 .. numSamples - 1, in double precision. */
    std::vector<float> makeSine (size_t numSamples, double frequency, double sampleRate,
                                 double amplitude = 0.5, double phase = 0.0);

    /** A 1 kHz tone of amplitude 0.5 at 44.1 kHz. Each click is a sample flipped far
        across zero, which makes two errors: the step into it and the step out of it. */
    std::vector<float> toneWithClicks (size_t length, const std::vector<size_t>& clicks);

    /** The same tone with exactly this many errors, all after the first block. */
    std::vector<float> toneWithErrors (size_t length, int errors);

    /** A 16-bit mono WAV of silence that claims numSamples; sparse, so it costs no disk. */
    void writeSilentWav (const juce::File& file, juce::uint32 numSamples, double sampleRate = 44100.0);

    /** Writes mono (or several channels) with the given format; 32 bits is floating point. */
    void writeAudioFile (const juce::File& file,
                         const std::vector<std::vector<float>>& channels,
                         double sampleRate,
                         int bitsPerSample = 32,
                         juce::AudioFormat* format = nullptr);

    inline void writeWav (const juce::File& file, const std::vector<float>& samples,
                          double sampleRate = 44100.0, int bitsPerSample = 32)
    {
        writeAudioFile (file, { samples }, sampleRate, bitsPerSample);
    }

    OpenedAudioFile openFile (const juce::File& file);
    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file);

    /** The whole analysis of a file, with its log block collected in memory. */
    struct Analysis
    {
        FileAnalysisResult result;
        juce::String log;
    };

    Analysis analyse (const juce::File& file, AnalysisSettings settings = {});

    juce::StringArray logLines (const juce::String& log);

    /** Pumps the message loop until the condition holds or the time runs out; the default
        leaves the sanitizer builds on a busy machine all the time ctest gives a test. */
    bool pumpUntil (std::function<bool()> condition, int timeoutMs = 280000);

    /** A running process's standard output and exit code. */
    struct ProcessResult
    {
        int exitCode = -1;
        juce::String output;
    };

    /** Runs a command through /bin/sh with its standard output and error captured. */
    ProcessResult runCommand (const juce::String& shellCommand);

    /** A loopback TCP port that nothing listens on at the moment. */
    int freeLoopbackPort();

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool sanitizedBuild = true;
#else
    constexpr bool sanitizedBuild = false;
#endif

    /** How long a worker thread may take to end after a stop request, on a busy machine
        too: a tenth of a second, and ten times that for the sanitizers' slower code. */
    constexpr double workerStopLimitMs = sanitizedBuild ? 1000.0 : 100.0;

    /** One more thread than there are cores, each spinning for the life of the object,
        as other programs do on a busy machine. */
    class CompetingLoad
    {
    public:
        CompetingLoad();
        ~CompetingLoad();

    private:
        std::atomic<bool> stopRequested { false };
        std::vector<std::thread> spinners;
    };

    /** Milliseconds that the call takes. */
    double millisecondsTaken (const std::function<void()>& call);
}
