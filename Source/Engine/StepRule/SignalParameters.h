#pragma once

#include "Engine/Core/AnalysisTypes.h"

namespace korvex
{
    /** Position of the first sample louder than the silence threshold, or 0.
        The long searches below give up early (with a meaningless value) when the
        observer reports that the program is exiting. */
    juce::uint64 findSignalStart (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer,
                                  AnalysisObserver& observer);

    /** One past the last loud sample that the backward search finds, or the file length.
        The search reads blocks that begin 10001 samples before each step and skips their
        first sample, so the file's last sample and every 10000th before it are never looked at. */
    juce::uint64 findSignalEnd (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer,
                                AnalysisObserver& observer);

    /** Counts sign changes over four blocks from the signal start (block joins excluded):
        the tone's frequency in whole Hz, before any rounding. */
    juce::int64 measureSineFrequency (juce::AudioFormatReader& reader,
                                      juce::AudioBuffer<float>& buffer,
                                      juce::uint64 signalStart,
                                      double sampleRate);

    /** The measured frequency as the rule uses it: to the nearest 100 Hz, halves upward. */
    int roundSineFrequency (juce::int64 measured);

    /** The largest step between two samples that a clean sine of this level and frequency
        makes, widened by the sensitivity. */
    double computeAllowedDifference (double peak, double sampleRate, int sineFrequency, double sensitivity);
}
