#include "TestSupport.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>

namespace korvex::test
{
    TempFolder::TempFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("korvex-test", "", false))
    {
        folder.createDirectory();
    }

    TempFolder::~TempFolder()
    {
        folder.setReadOnly (false, true);
        folder.deleteRecursively();
    }

    ScopedHome::ScopedHome (const juce::File& home)
        : previousHome (juce::SystemStats::getEnvironmentVariable ("HOME", {})),
          hadXdgConfigHome (std::getenv ("XDG_CONFIG_HOME") != nullptr),
          previousXdgConfigHome (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {}))
    {
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        unsetenv ("XDG_CONFIG_HOME");
    }

    ScopedHome::~ScopedHome()
    {
        setenv ("HOME", previousHome.toRawUTF8(), 1);

        if (hadXdgConfigHome)
            setenv ("XDG_CONFIG_HOME", previousXdgConfigHome.toRawUTF8(), 1);
    }

    std::vector<float> makeSine (size_t numSamples, double frequency, double sampleRate, double amplitude, double phase)
    {
        std::vector<float> samples (numSamples);

        for (size_t n = 0; n < numSamples; ++n)
            samples[n] = (float) (amplitude * std::sin (twoPi * frequency * (double) n / sampleRate + phase));

        return samples;
    }

    void writeAudioFile (const juce::File& file,
                         const std::vector<std::vector<float>>& channels,
                         double sampleRate,
                         int bitsPerSample,
                         juce::AudioFormat* format)
    {
        juce::WavAudioFormat wav;

        if (format == nullptr)
            format = &wav;

        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        ASSERT_TRUE (stream->openedOk()) << file.getFullPathName();

        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (stream.get(), sampleRate, (unsigned int) channels.size(), bitsPerSample, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();

        std::vector<const float*> pointers;

        for (const auto& channel : channels)
            pointers.push_back (channel.data());

        if (! channels.empty() && ! channels[0].empty())
        {
            ASSERT_TRUE (writer->writeFromFloatArrays (pointers.data(), (int) pointers.size(), (int) channels[0].size()));
        }
    }

    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        return openAnalysisReader (formats, file);
    }

    Analysis analyse (const juce::File& file, AnalysisSettings settings)
    {
        auto reader = openReader (file);
        EXPECT_NE (reader, nullptr) << file.getFullPathName();

        if (reader == nullptr)
            return {};

        MemoryLogTarget log;
        UninterruptedScan observer;
        Analysis analysis;
        analysis.result = analyseFile (*reader, file.getFileName(), settings, log, observer);
        analysis.log = log.getText();
        return analysis;
    }

    juce::StringArray logLines (const juce::String& log)
    {
        juce::StringArray lines;
        lines.addTokens (log, "\n", {});

        for (auto& line : lines)
            line = line.trimCharactersAtEnd ("\r");

        return lines;
    }

    bool pumpUntil (std::function<bool()> condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        }

        return true;
    }

    ProcessResult runCommand (const juce::String& shellCommand)
    {
        juce::ChildProcess process;
        ProcessResult result;

        if (! process.start (juce::StringArray { "/bin/sh", "-c", shellCommand }))
            return result;

        result.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (120000);
        result.exitCode = (int) process.getExitCode();
        return result;
    }
}
