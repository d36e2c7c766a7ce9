/*
 * Reports a run over several files: a progress line on standard error, and each file's errors and
 * output in the order the files were given, whatever order they finish in. advanced and finished
 * update one state per file and redraw the line, both under one lock, so worker threads may call
 * them. The private helpers expect that lock to be held and do not take it, since one thread
 * cannot lock a std::mutex twice.
 */
#include "RunProgress.h"

#include "CliSupport.h"
#include "Engine/Core/ResultFormats.h"

#include <cstdio>

namespace korvex::cli
{
    RunProgress::RunProgress (const juce::Array<juce::File>& files, bool showProgressLine)
        : states ((size_t) files.size()), showLine (showProgressLine)
    {
        for (int i = 0; i < files.size(); ++i)
            states[(size_t) i].name = escapeControlCharacters (files[i].getFileName());
    }

    RunProgress::~RunProgress()
    {
        const std::lock_guard<std::mutex> guard (lock);
        clearProgressLine();
    }

    void RunProgress::advanced (int index, double fraction)
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& state = states[(size_t) index];

        if (state.done)
            return;

        state.inWork = true;
        state.fraction = juce::jlimit (0.0, 1.0, fraction);
        drawProgressLine();
    }

    void RunProgress::finished (int index, const juce::String& output, const juce::StringArray& errors)
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& state = states[(size_t) index];

        // Counting a file twice would bring doneCount to the total too early and stop the progress
        // line.
        if (state.done)
            return;

        state.done = true;
        state.inWork = false;
        state.fraction = 1.0;
        state.output = output;
        state.errors = errors;
        ++doneCount;

        printFinishedInOrder();
        drawProgressLine();
    }

    juce::String RunProgress::makeProgressLine() const
    {
        double total = 0.0;
        juce::StringArray inWork;

        for (const auto& state : states)
        {
            total += state.fraction;

            if (state.inWork)
                inWork.add (state.name);
        }

        // With four files, one done and one half way, 1.5 of 4 gives 37, as the cast drops the
        // fraction. An empty run counts as 100, which avoids dividing by zero.
        const auto percent = states.empty() ? 100 : (int) (100.0 * total / (double) states.size());
        auto line = juce::String (doneCount) + " of " + juce::String ((int) states.size()) + " files, "
                  + juce::String (percent) + "%";

        if (! inWork.isEmpty())
            line << ", analysing " << inWork.joinIntoString (", ");

        // A line longer than the terminal would wrap, and "\r" could no longer overwrite it.
        const auto columns = terminalColumns() - 1;
        return line.length() > columns ? line.substring (0, juce::jmax (0, columns - 3)) + "..." : line;
    }

    void RunProgress::printFinishedInOrder()
    {
        if (nextToPrint >= states.size() || ! states[nextToPrint].done)
            return;

        clearProgressLine();

        // If files 0, 1 and 2 finish in the order 2, 0, 1, the finish of 2 prints nothing, that of
        // 0 prints 0, and that of 1 prints 1 and 2. Each printed text is then dropped to free its
        // memory.
        for (; nextToPrint < states.size() && states[nextToPrint].done; ++nextToPrint)
        {
            auto& state = states[nextToPrint];

            for (const auto& error : state.errors)
                printError (error);

            writeStandardOutput (state.output);
            flushStandardOutput();
            state.output = {};
            state.errors.clear();
        }
    }

    void RunProgress::clearProgressLine()
    {
        if (shownLine.isEmpty())
            return;

        std::fputs ("\r\033[K", stderr);
        std::fflush (stderr);
        shownLine = {};
    }

    void RunProgress::drawProgressLine()
    {
        // The last finish leaves no file waiting, so printFinishedInOrder has already cleared the
        // line and nothing needs wiping here.
        if (! showLine || doneCount == (int) states.size())
            return;

        const auto line = makeProgressLine();

        if (line == shownLine)
            return;

        shownLine = line;
        std::fputs (("\r\033[K" + line).toRawUTF8(), stderr);
        std::fflush (stderr);
    }
}
