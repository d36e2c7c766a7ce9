#pragma once

#include "Engine/FileAnalysis.h"
#include "Engine/ModelAnalysis.h"

#include <optional>
#include <utility>
#include <vector>

namespace korvex::cli
{
    using NamedValues = std::vector<std::pair<juce::String, juce::String>>;

    /** One file's part of the report, in the terms of the detector that analysed it. */
    struct ReportedFile
    {
        juce::File file;
        juce::String problem;   // why the file has no result; empty when it has one
        NamedValues values;
        std::vector<Event> events;                 // those listed, in order of position
        juce::uint64 eventCount = 0;               // all found, listed or not
        std::vector<double> toneFrequencies;       // the model's tone of each channel (0: none), fitted over its samples
        std::optional<double> allowedDifference;   // the step rule's limit, drawn under its steps
    };

    ReportedFile reportStepRuleFile (const juce::File& file, const juce::String& problem, const FileAnalysisResult& result);

    ReportedFile reportModelFile (const juce::File& file, const juce::String& problem, juce::uint64 lengthInSamples,
                                  double sampleRate, const std::vector<ChannelModelResult>& channels);

    struct ReportRun
    {
        bool model = false;
        NamedValues settings;
        std::vector<ReportedFile> files;
    };

    struct ReportOptions
    {
        juce::File folder;
        bool excerpts = false;   // a WAV of each pictured event beside its picture
    };

    /** Pictures per file; later events are listed without one. */
    constexpr int maxPicturesPerFile = 200;

    /** Writes index.html with its pictures (and excerpts) into the folder, made if need
        be, all moved into place together once every one is written (see StagedReport);
        files Korvex did not write are left alone, and none of the inputs is ever
        replaced. On a failure prints why, leaves the folder as it was and returns false. A file that cannot be read again for its pictures is named on the
        page and on standard error, and also makes it return false. */
    bool writeReport (const ReportOptions& options, const ReportRun& run);
}
