/*
 * Prepares samples for display in two forms: the lowest and highest value per column over a whole
 * channel, and the exact samples around one event with the tone fitted to them. The column ranges
 * come either from a decoder's callbacks, which must run from decodingStarts through frameDecoded
 * to decodingEnds before take hands over the result, or from readOverview, which reads the file in
 * chunks. Both ways feed the same column arithmetic. In either, an incomplete pass yields an empty
 * result, not a partial one.
 */
#include "ReportSamples.h"

#include "Engine/Model/FittedTone.h"
#include "Engine/Model/ToneMeasurement.h"

namespace korvex
{
    // The length is at least 1 because add divides by it. A column that gets no samples keeps its
    // minimum above its maximum.
    ColumnRanges::ColumnRanges (juce::uint64 fileLength, int numColumns)
        : length (juce::jmax ((juce::uint64) 1, fileLength)),
          minima ((size_t) numColumns, std::numeric_limits<float>::max()),
          maxima ((size_t) numColumns, std::numeric_limits<float>::lowest())
    {
    }

    void ColumnRanges::add (juce::uint64 position, const float* samples, int numSamples) noexcept
    {
        const auto columns = (juce::uint64) minima.size();

        for (int i = 0; i < numSamples;)
        {
            const auto at = position + (juce::uint64) i;

            // A position at or past the length would give a column index beyond the arrays.
            if (at >= length)
                return;

            // The samples up to the column's last one, in one run.
            const auto column = (size_t) (at * columns / length);
            // Rounded up, this is the first position of the next column. With 10 samples in 4
            // columns, column 0 ends at 3 (10 / 4 rounded up): position 2 gives 8 / 10 = 0,
            // position 3 gives 12 / 10 = 1.
            const auto columnEnd = ((juce::uint64) column + 1) * length / columns + (((juce::uint64) column + 1) * length % columns != 0 ? 1 : 0);
            const auto run = (int) juce::jmin ((juce::uint64) (numSamples - i), columnEnd - at);

            auto low = minima[column], high = maxima[column];

            for (int k = i; k < i + run; ++k)
            {
                low = juce::jmin (low, samples[k]);
                high = juce::jmax (high, samples[k]);
            }

            minima[column] = low;
            maxima[column] = high;
            i += juce::jmax (1, run);
        }
    }

    //==============================================================================
    void OverviewHook::decodingStarts (int bitsPerSample, int numChannels, juce::uint64 lengthInHeader)
    {
        headerBits = bitsPerSample;
        headerLength = lengthInHeader;
        complete = false;
        channels.clear();

        // With no length in the header the columns can't be laid out in advance, so the list stays
        // empty and the later callbacks do nothing. The bit limits keep the shift in frameDecoded
        // between 0 and 31.
        if (lengthInHeader > 0 && bitsPerSample >= 1 && bitsPerSample <= 32)
            channels.assign ((size_t) numChannels, ColumnRanges (lengthInHeader, overviewColumns));
    }

    void OverviewHook::frameDecoded (juce::uint64 position, const juce::int32* const* frame, int bitsPerSample, int numChannels, int count)
    {
        // A frame that disagrees with the header gives up the overview for the rest of this
        // decoding, since the list is only filled again by decodingStarts.
        if (bitsPerSample != headerBits || numChannels != (int) channels.size())
            channels.clear();

        if (channels.empty())
            return;

        // The reader shifts each sample to the top of 32 bits and scales it by 1 / (2^31 - 1).
        constexpr auto scale = 1.0f / static_cast<float> (0x7fffffff);
        const auto shift = 32 - headerBits;
        scaled.resize ((size_t) count);

        for (int c = 0; c < numChannels; ++c)
        {
            // The shift is done unsigned, then the sign bit is read back by the cast. A 16-bit
            // sample of 16384 is shifted by 16 to 2^30 and becomes 0.5.
            for (int i = 0; i < count; ++i)
                scaled[(size_t) i] = (float) (juce::int32) ((juce::uint32) frame[c][i] << shift) * scale;

            channels[(size_t) c].add (position, scaled.data(), count);
        }
    }

    void OverviewHook::decodingEnds (juce::uint64 length)
    {
        // The columns were spread over the header's length, so any other decoded length would
        // leave them misplaced or partly unfilled.
        complete = ! channels.empty() && length == headerLength;
    }

    std::vector<ColumnRanges> OverviewHook::take()
    {
        if (! complete)
            channels.clear();

        // Cleared so that a second call returns an empty list.
        complete = false;
        return std::move (channels);
    }

    std::vector<ColumnRanges> readOverview (juce::AudioFormatReader& reader, juce::uint64 length)
    {
        const auto numChannels = (int) reader.numChannels;
        std::vector<ColumnRanges> overview ((size_t) numChannels, ColumnRanges (length, overviewColumns));
        constexpr int chunk = 1 << 16;
        juce::AudioBuffer<float> buffer (numChannels, chunk);

        for (juce::uint64 position = 0; position < length; position += chunk)
        {
            const auto count = (int) juce::jmin ((juce::uint64) chunk, length - position);

            if (! reader.read (&buffer, 0, count, (juce::int64) position, true, true))
                return {};

            for (int c = 0; c < numChannels; ++c)
                overview[(size_t) c].add (position, buffer.getReadPointer (c), count);
        }

        return overview;
    }

    std::optional<EventSamples> readEventSamples (juce::AudioFormatReader& reader, juce::uint64 length, const Event& event,
                                                  const std::vector<double>& toneFrequencies, bool withAllChannels)
    {
        const auto sampleRate = reader.sampleRate;
        const auto numChannels = (int) reader.numChannels;
        EventSamples shown;

        // A step is the pair of samples it lies between; its position is the later one.
        shown.spanStart = event.type == EventType::step && event.position > 0 ? event.position - 1 : event.position;
        // Other events span at least one sample and at most one second, which bounds the memory
        // read below however long the event is.
        const auto spanLength = event.type == EventType::step ? 2 : juce::jlimit ((juce::uint64) 1, (juce::uint64) sampleRate, event.length);
        shown.spanEnd = juce::jmin (length, shown.spanStart + spanLength);

        // The tone is fitted to a block of whole periods more on each side.
        const auto margin = (juce::uint64) std::ceil (0.002 * sampleRate);
        // The 2 ms margin is what is shown, 89 samples at 44100 Hz. The fit margin contains it, so
        // the shown range always lies inside the range read.
        const auto fitMargin = margin + (juce::uint64) fittedBlockSize (toneFrequencies, sampleRate);
        // Positions are unsigned, so the comparison comes first: a plain subtraction near the
        // start of the file would wrap round to a huge number.
        shown.firstSample = shown.spanStart > margin ? shown.spanStart - margin : 0;
        const auto shownEnd = juce::jmin (length, shown.spanEnd + margin);
        const auto readStart = shown.spanStart > fitMargin ? shown.spanStart - fitMargin : 0;
        const auto readEnd = juce::jmin (length, shown.spanEnd + fitMargin);

        juce::AudioBuffer<float> read (numChannels, (int) (readEnd - readStart));

        if (! reader.read (&read, 0, read.getNumSamples(), (juce::int64) readStart, true, true))
            return std::nullopt;

        // Event channels count from 1, buffer channels from 0; a number out of range is clamped to
        // the nearest channel.
        const auto channel = juce::jlimit (0, numChannels - 1, event.channel - 1);
        const auto* channelSamples = read.getReadPointer (channel);
        const std::vector<float> around (channelSamples, channelSamples + read.getNumSamples());
        // From here on, indices count from readStart, not from the start of the file.
        const auto shownOffset = (int) (shown.firstSample - readStart);
        const auto shownCount = (int) (shownEnd - shown.firstSample);
        shown.samples.assign (around.begin() + shownOffset, around.begin() + shownOffset + shownCount);

        if (! toneFrequencies.empty())
        {
            const auto tone = fitToneAroundSpan (around, toneFrequencies, sampleRate, (int) (shown.spanStart - readStart),
                                                 (int) (shown.spanEnd - readStart));

            // Without a fit the tone stays empty and the samples are still returned.
            if (! tone.empty())
                shown.fittedTone.assign (tone.begin() + shownOffset, tone.begin() + shownOffset + shownCount);
        }

        if (withAllChannels)
        {
            shown.allChannels.setSize (numChannels, shownCount);

            for (int c = 0; c < numChannels; ++c)
                shown.allChannels.copyFrom (c, 0, read, c, shownOffset, shownCount);
        }

        return shown;
    }
}
