#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace korvex::cli
{
    /** A new, empty folder for one report under the user's cache: $XDG_CACHE_HOME/korvex, or
        ~/.cache/korvex when that is not set, named by the time it was made. Two runs never
        share one. On a failure returns nothing and puts the reason in failure. */
    std::optional<juce::File> makeReportFolderInCache (juce::String& failure);

    /** Hands the page to the desktop's default browser (xdg-open) and returns at once; the
        opener runs in a session of its own with nothing on standard input and output, so it
        can neither read the command's input nor write into its results. No shell is run.
        Returns why the opener could not be started, or an empty string. */
    juce::String openInBrowser (const juce::File& page);
}
