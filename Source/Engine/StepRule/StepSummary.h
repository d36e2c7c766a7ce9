#pragma once

#include "Engine/Formats/AudioFile.h"

namespace korvex
{
    /** The largest step between consecutive first-channel samples in each scan-sized block
        of a grid, measured exactly as the scan compares them. A scan block whose steps all
        lie in entries that are not above the allowed difference cannot hold a glitch, so
        the scan need not read it. */
    class BlockStepSummary
    {
    public:
        BlockStepSummary() = default;
        BlockStepSummary (juce::uint64 firstComparedBlockPosition, std::vector<double> largestSteps);

        /** False only for a block that is known to have no step above the allowed difference. */
        bool mayHoldGlitch (juce::uint64 blockPosition, double allowedDifference) const noexcept;

    private:
        juce::uint64 firstBlock = 0;        // position of the block that the first entry describes
        std::vector<double> largestSteps;   // one per block, in order; later blocks are not known
    };

    /** What the step rule needs from a whole file before its scan: the peak of the first
        two channels (bit-identical to the reader's level measurement) and the steps. */
    struct SampleSummary
    {
        float peak = 0.0f;
        BlockStepSummary steps;
    };

    /** The largest magnitude of a step in samples[0..count), the first one from previous. */
    juce::int32 largestIntegerStep (const juce::int32* samples, int count, juce::int32 previous) noexcept;

    /** Widens [lowest, highest] to take in every sample. */
    void integerRange (const juce::int32* samples, int count, juce::int32& lowest, juce::int32& highest) noexcept;

    /** Gathers the largest step of every block of a grid from consecutive runs of the
        first channel's samples. A pair of samples belongs to the block of its later one;
        the grid's blocks start at firstCompared and are analysisBlockSize long. */
    template <typename Sample>
    class StepTracker
    {
    public:
        /** expectedLength only sizes the list ahead; a longer file makes it grow. */
        StepTracker (juce::uint64 firstComparedPosition, juce::uint64 expectedLength)
            : firstCompared (firstComparedPosition)
        {
            if (firstCompared < expectedLength)
                steps.reserve ((size_t) ((expectedLength - firstCompared) / analysisBlockSize + 1));
        }

        /** Takes the samples at positions [position, position + count); largestStep
            gives a run's largest step as the scan's double difference would. */
        template <typename LargestStep>
        void add (juce::uint64 position, const Sample* samples, int count, LargestStep largestStep)
        {
            // A pair counts when its later sample is at or after the first compared position.
            int offset = position < firstCompared ? (int) juce::jmin ((juce::uint64) count, firstCompared - position) : 0;

            while (offset < count)
            {
                const auto samplePosition = position + (juce::uint64) offset;
                const auto block = (size_t) ((samplePosition - firstCompared) / analysisBlockSize);
                const auto blockEnd = firstCompared + (juce::uint64) (block + 1) * analysisBlockSize;
                const auto run = (int) juce::jmin ((juce::uint64) (count - offset), blockEnd - samplePosition);
                const auto previous = offset > 0 ? samples[offset - 1] : lastSample;

                if (block >= steps.size())
                    steps.resize (block + 1, 0.0);

                steps[block] = juce::jmax (steps[block], largestStep (samples + offset, run, previous));
                offset += run;
            }

            if (count > 0)
                lastSample = samples[count - 1];
        }

        BlockStepSummary finish() { return { firstCompared, std::move (steps) }; }

    private:
        juce::uint64 firstCompared;
        std::vector<double> steps;
        Sample lastSample {};
    };

    /** A SampleSummary of integer samples of one depth (8 to 24 bits), kept at their own
        scale, taken in order from a file's start. */
    class IntegerSummaryBuilder
    {
    public:
        IntegerSummaryBuilder (int bitsPerSample, juce::uint64 firstComparedPosition, juce::uint64 expectedLength);

        /** Takes one of the first two channels' samples into the peak. */
        void addToPeak (const juce::int32* samples, int count) noexcept { integerRange (samples, count, lowest, highest); }

        /** Takes the first channel's samples at positions [position, position + count) into the steps. */
        void addSteps (juce::uint64 position, const juce::int32* samples, int count);

        SampleSummary finish();

    private:
        double stepScale;
        float fullScale;
        StepTracker<juce::int32> steps;
        juce::int32 lowest = std::numeric_limits<juce::int32>::max();
        juce::int32 highest = std::numeric_limits<juce::int32>::min();
    };

    /** Gathers the step rule's summary from the samples that a compressed file's opening
        decodes, on a grid from the start, so that the analysis need not decode the file
        again. Handed to openAudioFile, then its summary to analyseFile. */
    class DecodedSummaryHook final : public DecodedSamplesHook
    {
    public:
        void decodingStarts (int bitsPerSample, int numChannels, juce::uint64 lengthInHeader) override;
        void frameDecoded (juce::uint64 position, const juce::int32* const* channels, int bitsPerSample, int numChannels, int count) override;
        void decodingEnds (juce::uint64 length) override;

        /** The summary once the whole file was decoded; none for depths over 24 bits, for
            frames unlike the header, or when the opening decoded nothing. */
        std::optional<SampleSummary> take() { return std::move (summary); }

    private:
        int headerBits = 0;
        int headerChannels = 0;
        std::optional<IntegerSummaryBuilder> builder;
        std::optional<SampleSummary> summary;
    };
}
