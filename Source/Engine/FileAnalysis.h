#pragma once

#include "GlitchScan.h"

namespace korvex
{
    /** Everything the analysis learns about one file. */
    struct FileAnalysisResult
    {
        juce::uint64 lengthInSamples = 0;
        double sampleRate = 0.0;
        juce::uint64 lengthMs = 0;
        juce::uint64 signalStart = 0;
        juce::uint64 signalEnd = 0;
        int sineFrequency = 0;         // the frequency used: as set, or measured
        float peak = 0.0f;
        double sensitivity = 0.0;
        double allowedDifference = 0.0;
        juce::uint64 errorCount = 0;
        bool aborted = false;
        bool endedBeforeScan = false;  // exit requested while the parameters were measured: nothing logged
        bool fileShrank = false;       // the file lost bytes while it was analysed: the scan was aborted
        juce::Array<Glitch> listedGlitches;
    };

    /** A file opened for analysis, or the reason why it cannot be analysed. */
    struct OpenedAudioFile
    {
        juce::File file;
        std::unique_ptr<juce::AudioFormatReader> reader;   // null when the file cannot be analysed
        juce::String problem;                              // why not, in a few words: "no such file", ...
        juce::int64 sizeAtOpen = 0;
    };

    /** Opens a reader through the manager's formats. Only a regular file (or a link to
        one) is opened, so a FIFO or a device never blocks. A header whose sample rate is
        not positive, or that holds no channel, cannot be analysed. The reader's length is
        the number of samples really in the file, whatever the header claims; finding it
        may mean decoding a compressed file once, which an exit request cuts short. */
    OpenedAudioFile openAudioFile (juce::AudioFormatManager& formats,
                                   const juce::File& file,
                                   AnalysisObserver& observer);

    /** The analysis of one opened file: signal parameters, header block, glitch scan and
        footer, in that order. The observer sees the scan's progress and can stop it; an
        exit request during the parameters ends the analysis there, before any log line.
        A file that shrinks meanwhile would read as silence: its scan is aborted instead. */
    FileAnalysisResult analyseFile (const OpenedAudioFile& opened,
                                    const AnalysisSettings& settings,
                                    LogTarget& log,
                                    AnalysisObserver& observer);
}
