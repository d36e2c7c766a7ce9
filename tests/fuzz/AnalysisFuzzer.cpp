// Feeds arbitrary bytes, as a file named for the readers that may accept them, through
// reader creation, the parameter estimation, the glitch scan and the log writers, or
// through the model detector.

#include "Engine/StepRule/FileAnalysis.h"
#include "Engine/Model/ModelAnalysis.h"

#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace
{
    struct Setup
    {
        Setup()
        {
            formats.registerBasicFormats();
            folder.createDirectory();
        }

        ~Setup() { folder.deleteRecursively(); }

        juce::AudioFormatManager formats;

        // One folder per process: parallel fuzzing jobs that shared one would rewrite each
        // other's input files while they are being read.
        juce::File folder { (juce::File ("/dev/shm").isDirectory() ? juce::File ("/dev/shm")
                                                                   : juce::File::getSpecialLocation (juce::File::tempDirectory))
                                .getChildFile ("korvex-fuzz-" + juce::String ((int) getpid())) };
    };

    // Every reader turns bytes away unless they begin with its own magic, so bytes with a
    // known magic go to that reader alone; any other bytes go to every reader.
    std::vector<const char*> extensionsFor (const std::uint8_t* data, std::size_t size)
    {
        const auto startsWith = [&] (const char* magic) { return size >= 4 && std::memcmp (data, magic, 4) == 0; };

        if (startsWith ("RIFF") || startsWith ("RF64"))
            return { ".wav" };

        if (startsWith ("FORM"))
            return { ".aiff" };

        if (startsWith ("fLaC"))
            return { ".flac" };

        if (startsWith ("OggS"))
            return { ".ogg" };

        return { ".wav", ".aiff", ".flac", ".ogg" };
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Setup setup;

    for (const auto* extension : extensionsFor (data, size))
    {
        const auto file = setup.folder.getChildFile (juce::String ("input") + extension);
        file.replaceWithData (data, size);

        korvex::UninterruptedAnalysis observer;
        korvex::DecodedSummaryHook decodedSummary;
        const auto opened = korvex::openAudioFile (setup.formats, file, observer, &decodedSummary);

        if (opened.reader == nullptr)
            continue;

        // The last byte picks the detector and the step rule's settings: a measured or a
        // set frequency, the default or the least sensitivity.
        const auto choice = size > 0 ? data[size - 1] : 0;
        const korvex::AnalysisSettings settings { (choice & 1) != 0 ? 1000 : 0,
                                                  (choice & 2) != 0 ? korvex::minimumSensitivity : korvex::defaultSensitivity };

        if ((choice & 4) != 0)
        {
            for (int channel = 0; channel < juce::jmin (2, (int) opened.reader->numChannels); ++channel)
                korvex::analyseChannelWithModel (opened, channel, observer);

            continue;
        }

        korvex::MemoryLogTarget log;
        korvex::analyseFile (opened, settings, log, observer, decodedSummary.take());
    }

    return 0;
}
