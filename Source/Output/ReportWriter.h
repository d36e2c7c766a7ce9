#pragma once

#include "Runs/FileRun.h"

namespace korvex::cli
{
    struct ReportOptions
    {
        juce::File folder;
        bool excerpts = false;   // a WAV of each pictured event beside its picture
    };

    /** What a run must gather for a report of these options: the samples around up to
        200 events per file (later events are listed without a picture), and every
        channel's for excerpts. */
    ReportSampleRequest reportSampleRequest (const ReportOptions& options);

    /** Writes index.html with its pictures (and excerpts) into the folder, made if need
        be, all moved into place together once every one is written (see StagedReport);
        files Korvex did not write are left alone, and none of the inputs is ever
        replaced. It formats what the run gathered (see reportSampleRequest) and reads no
        file. On a failure prints why, leaves the folder as it was and returns false. A
        file whose samples could not be read for its pictures is named on the page and
        on standard error, and also makes it return false. */
    bool writeReport (const ReportOptions& options, const std::vector<FileOutcome>& outcomes, DetectorKind detector,
                      const AnalysisSettings& stepRuleSettings);
}
