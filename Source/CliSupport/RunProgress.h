#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <vector>

namespace korvex::cli
{
    /** What a run over many files shows while its workers go: each file's result, in the
        order the files were given, as soon as it and every file before it are done, and,
        for a person at a terminal, one line below them with the files done, the percent of
        the whole run and the files in work. Workers call it from any thread. */
    class RunProgress
    {
    public:
        RunProgress (const juce::Array<juce::File>& files, bool showProgressLine);
        ~RunProgress();

        /** How far one file is, from 0 to 1; the first call marks it as in work. */
        void advanced (int index, double fraction);

        /** A file is done: its standard-output text and its messages for standard error,
            printed once every file before it is done too. */
        void finished (int index, const juce::String& output, const juce::StringArray& errors);

    private:
        struct FileState
        {
            juce::String name;
            double fraction = 0.0;
            bool inWork = false;
            bool done = false;
            juce::String output;
            juce::StringArray errors;
        };

        juce::String makeProgressLine() const;
        void printFinishedInOrder();
        void clearProgressLine();
        void drawProgressLine();

        std::mutex lock;
        std::vector<FileState> states;
        size_t nextToPrint = 0;
        int doneCount = 0;
        const bool showLine;
        juce::String shownLine;
    };
}
