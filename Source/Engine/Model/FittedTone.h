#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace korvex
{
    /** The tone as the model fits it on either side of a span of one channel's samples:
        one block of whole periods (as the model detector takes them) ending where the
        span begins, one starting where it ends, each continued over its side; the span
        itself carries the tone from before it, so a click or a dropout shows against the
        tone it interrupts. One side alone serves when the other has too few samples;
        empty when neither has enough, or the frequencies cannot be fitted. Several
        frequencies are a sum of tones, fitted as the tone sum detector fits them. */
    std::vector<float> fitToneAroundSpan (const std::vector<float>& samples, const std::vector<double>& frequencies, double sampleRate,
                                          int spanBegin, int spanEnd);

    /** The samples of one block of the fit fitToneAroundSpan makes on each side: 0 for no
        frequencies. */
    int fittedBlockSize (const std::vector<double>& frequencies, double sampleRate);
}
