#pragma once

#include "Engine/Core/Events.h"
#include "Engine/Formats/AudioFile.h"

#include <optional>
#include <vector>

namespace korvex
{
    /** Stretches of a file that a whole-file overview shows, one pixel column each. */
    constexpr int overviewColumns = 1000;

    /** The smallest and largest sample of each stretch of a channel that one pixel column
        of the overview stands for. Samples may arrive in any order, block by block. */
    class ColumnRanges
    {
    public:
        ColumnRanges (juce::uint64 fileLength, int numColumns);

        void add (juce::uint64 position, const float* samples, int numSamples) noexcept;

        int getNumColumns() const noexcept { return (int) minima.size(); }
        float getMinimum (int column) const noexcept { return minima[(size_t) column]; }
        float getMaximum (int column) const noexcept { return maxima[(size_t) column]; }
        bool isEmpty (int column) const noexcept { return minima[(size_t) column] > maxima[(size_t) column]; }

    private:
        juce::uint64 length;
        std::vector<float> minima, maxima;
    };

    /** Gathers each channel's overview from the frames that a compressed file's opening
        decodes to count them, so that the overview costs no decoding of its own. Samples
        are scaled as the file's reader scales them. The columns are laid out by the
        header's length: when the frames come to another length, or differ from the header
        in depth or channels, it gathers nothing. */
    class OverviewHook final : public DecodedSamplesHook
    {
    public:
        void decodingStarts (int bitsPerSample, int numChannels, juce::uint64 lengthInHeader) override;
        void frameDecoded (juce::uint64 position, const juce::int32* const* channels, int bitsPerSample, int numChannels, int count) override;
        void decodingEnds (juce::uint64 length) override;

        /** Each channel's ranges once every frame was seen; empty when it gathered nothing. */
        std::vector<ColumnRanges> take();

    private:
        int headerBits = 0;
        juce::uint64 headerLength = 0;
        std::vector<ColumnRanges> channels;
        std::vector<float> scaled;
        bool complete = false;
    };

    /** Each channel's overview read from the reader in one pass; empty when a read fails. */
    std::vector<ColumnRanges> readOverview (juce::AudioFormatReader& reader, juce::uint64 length);

    /** The samples that a picture of one event shows: the event's span, at most a second
        of it, and 2 ms each side, on the event's channel. */
    struct EventSamples
    {
        juce::uint64 firstSample = 0;   // of samples[0], from the start of the file
        std::vector<float> samples;
        juce::uint64 spanStart = 0;             // the event's samples ...
        juce::uint64 spanEnd = 0;               // ... up to one before this
        std::vector<float> fittedTone;          // the model's tone over the same samples, fitted on either side of the span; or empty
        juce::AudioBuffer<float> allChannels;   // every channel over the same samples, when asked for
    };

    /** Reads an event's samples and, for a tone (or a sum of tones) of known frequencies
        (none: no tone), fits it around the span from a block more on each side. A step is
        the pair of samples it lies between. Nothing when a read fails. */
    std::optional<EventSamples> readEventSamples (juce::AudioFormatReader& reader, juce::uint64 length, const Event& event,
                                                  const std::vector<double>& toneFrequencies, bool withAllChannels);

    /** What a report shows of one file's samples, gathered while a run has the file open. */
    struct ReportSamples
    {
        std::vector<ColumnRanges> overview;   // one a channel
        std::vector<EventSamples> events;     // the first pictured of the events a report lists, in its order
        int bitsPerSample = 16;               // the file's sample format, for excerpts
        bool floatingPoint = false;
        juce::String problem;   // why the samples could not be read; empty when they were
    };
}
