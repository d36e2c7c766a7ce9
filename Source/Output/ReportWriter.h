#pragma once

#include "Runs/FileRun.h"

namespace korvex::cli
{
    struct ReportOptions
    {
        juce::File folder;
        bool excerpts = false;   // a WAV of each pictured event beside its picture
    };

    /** Pictures per file; later events are listed without one. */
    constexpr int maxPicturesPerFile = 200;

    /** Why the report cannot go into this folder, or an empty string: it must be a
        folder we may write, or one we may make. Checked before any analysis. */
    juce::String whyReportFolderIsUnusable (const juce::File& folder);

    /** Writes index.html with its pictures (and excerpts) into the folder, made if need
        be. Each file is written beside its target and moved over it when complete, the
        page last; other files in the folder are left alone, and none of the inputs is
        ever replaced. On a failure prints why, takes back the files this run added and
        returns false. A file that cannot be read again for its pictures is named on the
        page and on standard error, and also makes it return false. */
    bool writeReport (const ReportOptions& options, const std::vector<FileOutcome>& outcomes, DetectorKind detector,
                      const AnalysisSettings& stepRuleSettings);
}
