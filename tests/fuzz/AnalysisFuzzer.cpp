// Feeds arbitrary bytes, as a file with each extension the readers accept, through
// reader creation, the parameter estimation, the glitch scan and the log writers.

#include "Engine/FileAnalysis.h"

#include <cstdint>

namespace
{
    struct Setup
    {
        Setup()
        {
            formats.registerBasicFormats();
            folder.createDirectory();
        }

        juce::AudioFormatManager formats;

        // In memory where the system offers it: every input is written four times.
        juce::File folder { (juce::File ("/dev/shm").isDirectory() ? juce::File ("/dev/shm")
                                                                   : juce::File::getSpecialLocation (juce::File::tempDirectory))
                                .getChildFile ("korvex-fuzz-" + juce::String (juce::Time::getCurrentTime().toMilliseconds())) };
    };

    // Keeps each input quick; the analysis of a long but valid file is not what is tested here.
    constexpr juce::int64 maxSamplesAnalysed = 1 << 17;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Setup setup;

    for (const auto* extension : { ".wav", ".aiff", ".flac", ".ogg" })
    {
        const auto file = setup.folder.getChildFile (juce::String ("input") + extension);
        file.replaceWithData (data, size);

        auto reader = korvex::openAnalysisReader (setup.formats, file);

        if (reader == nullptr || reader->lengthInSamples > maxSamplesAnalysed)
            continue;

        korvex::MemoryLogTarget log;
        korvex::UninterruptedAnalysis observer;
        korvex::analyseFile (*reader, file, {}, log, observer);
        korvex::analyseFile (*reader, file, { 1000, korvex::minimumSensitivity }, log, observer);
    }

    return 0;
}
