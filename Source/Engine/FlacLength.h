#pragma once

#include "AnalysisTypes.h"

namespace korvex
{
    /** The number of samples a FLAC file really holds, where that differs from what the
        framework's reader was told or kept.

        The header's count is taken when its last sample can be reached. A file cut short
        (a copy that broke off, a recorder that crashed), a header with a wrong count, or
        one that leaves the count open (a stream), is decoded to its end and counted
        instead: otherwise the reader would be asked for samples that are not there, and
        the framework's decoder, once a seek past the end has failed, yields nothing but
        silence for the rest of the file. (The framework counts an open count itself, but
        its count of a damaged stream can be billions.)

        Returns nothing for a file that is not FLAC, or when the observer asks the program
        to exit while the file is counted. */
    std::optional<juce::uint64> measureFlacLength (const juce::File& file, AnalysisObserver& observer);
}
