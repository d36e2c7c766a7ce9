#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace korvex
{
    /** A system error in a few words: "no such file", "permission denied", or the
        system's own text. */
    juce::String describeSystemError (int error);

    /** Why a file of this type is not a regular file: "is a folder", "is a FIFO, ..." */
    juce::String describeNonRegularFile (mode_t mode);

    /** Why a file cannot be read as an input, or an empty string when it is a regular
        file (or a link to one) that opens for reading. A FIFO, socket or device is never
        opened, so it cannot block the caller. */
    juce::String whyFileCannotBeRead (const juce::File& file);

    /** Whether a regular file (links followed) begins as a recording does: a RIFF, RF64
        or BW64 WAVE header, an AIFF or AIFC form, FLAC, Ogg, CAF, Sun/NeXT audio,
        WavPack or MP3. Decided by the bytes alone, whatever the file is called, so that
        a damaged or cut recording counts too. */
    bool beginsLikeARecording (const juce::File& file);
}
