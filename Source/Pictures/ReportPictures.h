#pragma once

#include "Engine/Report/ReportSamples.h"

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <vector>

namespace korvex
{
    struct AxisTick
    {
        double value;
        juce::String label;
    };

    /** The ticks of a value axis from one value to another, at most maxTicks of them on
        values of 1, 2 or 5 times a power of ten. Ticks finer than 0.001 are written as
        multiples of a power of ten ("-2×10⁻⁵"), so that small values keep labels that
        tell them apart at any scale. */
    std::vector<AxisTick> valueAxisTicks (double from, double to, int maxTicks);

    /** One event's samples and what to draw with them. */
    struct EventView
    {
        double sampleRate = 44100.0;
        const EventSamples& shown;
        std::optional<double> allowedStep;   // the step rule's limit: the strip shows each step against it
        juce::String title;
    };

    /** The samples as connected points (the fitted tone over them), below them the
        residual or each step against the allowed one, the span shaded; time in ms from
        the span's start, level in full scale. */
    juce::Image drawEventPicture (const EventView& view);

    /** A whole file: each channel's level and every event marked on its channel in the
        colour of its type, at least a few pixels wide however long the file. */
    struct FileOverview
    {
        double sampleRate = 44100.0;
        juce::uint64 length = 0;
        const std::vector<ColumnRanges>& channels;
        const std::vector<Event>& events;
    };

    juce::Image drawOverviewPicture (const FileOverview& overview);

    /** The colour that marks events of one type, in the overview and its legend. */
    juce::Colour eventTypeColour (EventType type);
}
