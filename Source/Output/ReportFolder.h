#pragma once

#include <juce_core/juce_core.h>

#include <set>
#include <string>

namespace korvex::cli
{
    /** Whether a name is one a report writes: index.html, fileN-overview.png,
        fileN-eventM.png or fileN-eventM.wav. */
    bool isReportFileName (const juce::String& name);

    /** Why a report cannot go into this folder, or an empty string; checked before any
        analysis. The folder must be one we may write, or one we may make; none of the
        inputs may lie in it under a name a report writes; and no file in it that a report
        could replace may be one that Korvex did not write (a recording that happens to be
        called file1-event1.wav, a page of the user's own, a link). */
    juce::String whyReportFolderIsUnusable (const juce::File& folder, const juce::Array<juce::File>& inputs);

    /** A report's files, written fresh into a private hidden folder inside the report's
        folder and moved into place all together only once every one is written, so the
        folder holds either the whole new report or exactly what it held before.

        Nothing is ever written through a link: files are created new in the private
        folder and renamed into place, which replaces a link itself. The files of the
        report that was there before go (Korvex keeps a list of them in the folder), and
        a file Korvex did not write is never replaced. Reports committed at the same time
        into one folder take turns, so the later one wins whole. Until the commit, Ctrl-C
        or SIGTERM remove the private folder, and the report's folder too when this run
        made it. */
    class StagedReport
    {
    public:
        /** Makes the folder if need be and the private folder in it; see getFailure(). */
        explicit StagedReport (const juce::File& folder);

        /** Without a commit, removes what this run made. */
        ~StagedReport();

        /** Writes one file of the report into the private folder. */
        bool write (const juce::String& name, const void* data, size_t size);

        /** Moves every file written into place, replacing the previous report's files. */
        bool commit();

        /** Why the report could not be made, written or moved into place, or an empty string. */
        const juce::String& getFailure() const noexcept { return failure; }

    private:
        bool fail (const juce::String& why);
        void removeStaging();

        juce::File folder, staging;
        juce::Array<juce::File> madeFolders;   // deepest first
        std::set<std::string> written;
        juce::String failure;
        int stagingSlot = -1;
        juce::Array<int> madeFolderSlots;
        bool committed = false;

        JUCE_DECLARE_NON_COPYABLE (StagedReport)
    };
}
