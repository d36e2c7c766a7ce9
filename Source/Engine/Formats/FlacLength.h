#pragma once

#include "AudioFile.h"

namespace korvex
{
    /** The number of samples that a FLAC file's frames really decode to, counted by
        decoding the whole file once; the hook, if any, sees each frame's samples.

        The header's count is not taken on trust. A file cut short (a copy that broke off,
        a recorder that crashed) or a header with a wrong count would have the reader
        asked for samples that are not there, and the framework's decoder, once a seek
        past the end has failed, yields nothing but silence for the rest of the file.
        Checking only that the claimed last sample can be reached is not enough: a seek
        trusts the sample numbers in frame headers, which a damaged file can fake. The
        framework's own count of a stream that leaves the count open can be billions for
        a damaged file, too.

        Returns nothing for a file without a stream info block, or when the observer asks
        the program to exit while the file is counted. */
    std::optional<juce::uint64> countFlacSamples (const juce::File& file, AnalysisObserver& observer, DecodedSamplesHook* hook);
}
