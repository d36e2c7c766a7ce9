#pragma once

#include "AnalysisTypes.h"

namespace korvex
{
    /** Passes the caller's observer through and also aborts the scan when the file has
        lost bytes since it was opened: the readers fill what is missing with silence,
        which would pass for a clean stretch of tone. The file's size is looked at a
        few times a second, and whenever the analysis asks for a verdict at its end. */
    class ShrinkWatch final : public AnalysisObserver
    {
    public:
        ShrinkWatch (AnalysisObserver& callerObserver, const juce::File& watchedFile, juce::int64 size)
            : caller (callerObserver), file (watchedFile), sizeAtOpen (size)
        {
        }

        void progressChanged (int percent) override { caller.progressChanged (percent); }
        bool exitRequested() override { return caller.exitRequested(); }

        bool shouldAbort() override
        {
            if (caller.shouldAbort())
                return true;

            const auto now = juce::Time::getMillisecondCounter();

            if (now - lastLook < lookIntervalMs)
                return false;

            lastLook = now;
            return hasShrunk();
        }

        bool hasShrunk()
        {
            shrank = shrank || file.getSize() < sizeAtOpen;
            return shrank;
        }

    private:
        static constexpr juce::uint32 lookIntervalMs = 100;

        AnalysisObserver& caller;
        juce::File file;
        juce::int64 sizeAtOpen;
        juce::uint32 lastLook = juce::Time::getMillisecondCounter();
        bool shrank = false;
    };
}
