#pragma once

#include <juce_core/juce_core.h>

namespace korvex::cli
{
    /** analyze's "-": the WAV stream on standard input, in any layout the stream decoder
        takes (a recorder's unknown sizes included), copied into a private temporary WAV
        file in its own sample format, so that it is analysed, pictured and cut into
        excerpts as any file is. The folder is removed when this goes, or by the output
        cleanup on Ctrl-C or SIGTERM. */
    class StandardInputFile
    {
    public:
        /** Reads standard input to its end. */
        StandardInputFile();
        ~StandardInputFile();

        const juce::File& getFile() const noexcept { return file; }

        /** Why the stream could not be taken; empty when the file holds it. */
        const juce::String& getProblem() const noexcept { return problem; }

        /** A note on what was left out at the end, or nothing. */
        const juce::String& getNote() const noexcept { return note; }

    private:
        void copy();

        juce::File folder, file;
        juce::String problem, note;
        int slot = -1;

        JUCE_DECLARE_NON_COPYABLE (StandardInputFile)
    };
}
