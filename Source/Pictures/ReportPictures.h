#pragma once

#include "Engine/Core/Events.h"

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <vector>

namespace korvex
{
    /** One channel's samples around an event, and what to draw with them. */
    struct EventView
    {
        double sampleRate = 44100.0;
        juce::uint64 firstSample = 0;   // of samples[0], from the start of the file
        std::vector<float> samples;
        juce::uint64 spanStart = 0;          // the event's samples, shaded ...
        juce::uint64 spanEnd = 0;            // ... up to one before this
        std::vector<float> fittedTone;       // the model's tone over the samples, or empty
        std::optional<double> allowedStep;   // the step rule's limit: the strip shows each step against it
        juce::String title;
    };

    /** The samples as connected points (the fitted tone over them), below them the
        residual or each step against the allowed one, the span shaded; time in ms from
        the span's start, level in full scale. */
    juce::Image drawEventPicture (const EventView& view);

    /** The smallest and largest sample of each stretch of a channel that one pixel column
        of the overview stands for. Samples arrive in order, block by block. */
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

    /** A whole file: each channel's level and every event marked on its channel. */
    struct FileOverview
    {
        double sampleRate = 44100.0;
        juce::uint64 length = 0;
        std::vector<ColumnRanges> channels;
        std::vector<Event> events;
    };

    /** Pixel columns of the overview's plot, each one ColumnRanges column. */
    constexpr int overviewColumns = 1000;

    juce::Image drawOverviewPicture (const FileOverview& overview);
}
