#pragma once

#include "Engine/Core/AnalysisTypes.h"
#include "ToneSum.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace korvex
{
    /** What the model detector needs to know of one channel's tone before it starts. */
    struct ToneMeasurement
    {
        double frequency = 0.0;           // Hz; 0 when the channel holds no tone; of a sum, its strongest tone's
        double amplitude = 0.0;           // the tone's peak, as the block fits see it
        double noiseRms = 0.0;            // RMS of what the block fits leave
        juce::uint64 start = 0;           // the stretch from the first loud sample ...
        juce::uint64 end = 0;             // ... to one past the last
        std::optional<float> upperRail;   // values a clipped tone piles up at
        std::optional<float> lowerRail;
        std::vector<ToneComponent> components;   // a sum of two or more tones, by frequency; empty for one tone

        bool hasTone() const noexcept { return frequency > 0.0; }
        bool isToneSum() const noexcept { return components.size() > 1; }

        /** The frequency of each tone: one, the sum's, or none without a tone. */
        std::vector<double> frequencies() const
        {
            if (! isToneSum())
                return hasTone() ? std::vector<double> { frequency } : std::vector<double>();

            std::vector<double> each;

            for (const auto& component : components)
                each.push_back (component.frequency);

            return each;
        }
    };

    /** Samples per model block: as many whole periods of the tone as fit in 4 ms, at least
        one. Whole periods keep the tone's terms apart from the offset; a few of them per
        block keep the work per block small against the work per sample. */
    int modelBlockSize (double frequency, double sampleRate) noexcept;

    /** Reads samples of one channel; samples past the end of the file read as 0. */
    bool readChannel (juce::AudioFormatReader& reader, int channel, juce::uint64 position, float* destination, int numSamples);

    /** Finds the channel's loud stretch and, from up to 2^18 samples in its middle, the
        tone: the peak of a Hann-windowed FFT refined by a parabola through the log
        magnitudes, then by the median phase advance between blocks, so that a glitch in
        the stretch does not pull it. A channel whose strongest frequency is not at least
        20 dB above what the fits leave holds no tone; a tone of too few periods in those
        samples is measured again from up to 2^20. The stretch measured goes to
        measuredStretch when one is given (before samples that are no numbers are taken
        out). */
    ToneMeasurement measureTone (juce::AudioFormatReader& reader, int channel, juce::uint64 length, AnalysisObserver& observer,
                                 std::vector<float>* measuredStretch = nullptr);

    /** The same measurement of a stretch held in memory (at least 2^12 samples; the
        spectrum of its first power of two, at most 2^18), taken whole: start 0, end its
        size. */
    ToneMeasurement measureToneInStretch (std::vector<float> stretch, double sampleRate);

    /** The same stretch measured as a sum of two to maximumToneComponents tones (as
        two-tone test signals are): the strongest peaks of its spectrum, each refined by
        the median phase advance of block fits of all of them at once. It holds them when
        each stands 20 dB out of what the fits leave; otherwise (noise, music, a sweep, a
        single tone) the result holds no tone. Start 0, end the stretch's size. */
    ToneMeasurement measureToneSumInStretch (std::vector<float> stretch, double sampleRate);

    /** measureToneInStretch for stretch after stretch of one stream: the transform, its
        window and the buffers are made once. */
    class StretchMeasurer
    {
    public:
        StretchMeasurer();
        ~StretchMeasurer();

        ToneMeasurement measure (const std::vector<float>& samples, double sampleRate);

        /** The magnitudes of the Hann-windowed transform of the largest power of two of
            samples (at most 2^18, at least 2^12 of them), their mean taken out. */
        const std::vector<float>& spectrum (const std::vector<float>& samples);

    private:
        struct Transform;

        /** A transform and its window for each size met so far: a live stream measures
            stretches of a few sizes in turn, and planning one is dear. */
        struct SizedTransform
        {
            std::unique_ptr<Transform> transform;
            std::vector<float> window;
        };

        std::array<SizedTransform, 19> transforms;   // by order, up to 2^18
        std::vector<float> stretch;

        JUCE_DECLARE_NON_COPYABLE (StretchMeasurer)
    };
}
