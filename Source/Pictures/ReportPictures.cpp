/*
 * Draws two report pictures in memory: one event's samples close up, and a whole file's level with
 * its events marked. Both take the same path: find the largest value, build Scale objects that map
 * values to pixels, draw frame and ticks, then the data, then outlines and text on top. What is
 * painted later covers what was painted earlier, so the order of the drawing calls matters.
 * Nothing is kept between calls; the view structs hold references, so the samples, channels and
 * events behind them must outlive the call.
 */
#include "ReportPictures.h"

#include "Engine/Core/ResultFormats.h"

#include <functional>

namespace korvex
{
    namespace
    {
        const auto ink = juce::Colour (0xff202020);
        const auto gridColour = juce::Colour (0xffdcdcdc);
        const auto plotBackground = juce::Colour (0xfffafafa);
        const auto sampleColour = juce::Colour (0xff1f4e9c);
        const auto toneColour = juce::Colour (0x90f08000);
        const auto spanColour = juce::Colour (0x337e57c2);
        const auto limitColour = juce::Colour (0xffc62828);

        // Pixels around the plots. Tick labels and the turned axis name share the left margin;
        // tick values and the axis title share the 44 below the lowest plot.
        constexpr int leftMargin = 78, rightMargin = 24, titleHeight = 30, axisHeight = 44;
        constexpr float minimumMarkerWidth = 3.0f;

        juce::Font labelFont() { return juce::Font (13.0f); }

        /** 1, 2 or 5 times a power of ten: a tick spacing that puts at most maxTicks in range. */
        double niceStep (double range, int maxTicks)
        {
            // Written as a negation so that a NaN range is caught along with zero and negative
            // ones; the logarithm below needs a positive number.
            if (! (range > 0.0))
                return 1.0;

            // A range of 0.88 with 8 ticks gives rough 0.11 and power 0.1. The factor 1 yields
            // 0.1, which is too small, so 2 is taken and the step is 0.2.
            const auto rough = range / maxTicks;
            const auto power = std::pow (10.0, std::floor (std::log10 (rough)));

            for (const auto factor : { 1.0, 2.0, 5.0 })
                if (factor * power >= rough)
                    return factor * power;

            // Reached when rough lies above five times the power: 0.875 has the power 0.1, 0.5 is
            // still too small, and the step becomes 1.
            return 10.0 * power;
        }

        /** A tick spacing in seconds that a clock reads easily: whole seconds, minutes, hours. */
        double clockStep (double seconds)
        {
            // The first step that divides the length into at most ten parts wins: 95 seconds over
            // 5 is 19, over 10 is 9.5, so ticks stand 10 seconds apart.
            for (const auto step : { 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0 })
                if (seconds / step <= 10.0)
                    return step;

            // Above ten hours the step is a round number of hours: 20 hours give niceStep (20, 10)
            // = 2, so 7200 seconds.
            return niceStep (seconds / 3600.0, 10) * 3600.0;
        }

        // Writes a tick with as many decimals as its step needs, so that neighbouring ticks read
        // differently and all ticks of one axis are rounded alike.
        juce::String tickText (double value, double step)
        {
            // A step of 0.05 has -log10 = 1.3 and gets 2 decimals; 20 gives a negative number and
            // is held at 0. The small subtraction keeps a step of 0.1, whose logarithm may come
            // out a hair above 1, from getting a second decimal.
            const auto decimals = juce::jlimit (0, 6, (int) std::ceil (-std::log10 (step) - 1.0e-9));
            // Ticks are found by repeated addition, so the one at zero may be something like 1e-17
            // or its negative. Whatever is nearer to zero than half a step is written as plain
            // zero, without a stray minus sign.
            return juce::String (std::abs (value) < 0.5 * step ? 0.0 : value, decimals);
        }

        /** Maps values onto a plot area: x from xFrom to xTo, y from yFrom (bottom) to yTo (top). */
        struct Scale
        {
            juce::Rectangle<float> area;
            double xFrom, xTo, yFrom, yTo;

            // Both mappings divide by the width of their range, so xFrom and xTo, and yFrom and
            // yTo, must differ. The subtraction is done in double and only the resulting fraction
            // becomes a float, because sample positions in a long file exceed what a float can
            // tell apart.
            float x (double value) const { return area.getX() + (float) ((value - xFrom) / (xTo - xFrom)) * area.getWidth(); }
            float y (double value) const { return area.getBottom() - (float) ((value - yFrom) / (yTo - yFrom)) * area.getHeight(); }
        };

        /** "×10⁻⁵": the power of ten that tick values are multiples of. */
        juce::String timesPowerOfTen (int exponent)
        {
            // Indexed by digit. The characters are not ASCII, so they go through CharPointer_UTF8:
            // a juce::String made from a plain char pointer expects ASCII.
            static const char* const superscripts[] = { "\u2070", "\u00b9", "\u00b2", "\u00b3", "\u2074",
                                                        "\u2075", "\u2076", "\u2077", "\u2078", "\u2079" };
            auto text = juce::String (juce::CharPointer_UTF8 ("\u00d710")) + (exponent < 0 ? juce::String (juce::CharPointer_UTF8 ("\u207b")) : juce::String());

            // Goes through the decimal digits of the magnitude, so -12 becomes the raised minus
            // from above followed by a raised 1 and a raised 2.
            for (const auto digit : juce::String (std::abs (exponent)))
                text += juce::String (juce::CharPointer_UTF8 (superscripts[digit - '0']));

            return text;
        }

        /** The frame, grid and ticks of a plot and its label: the name with its unit. */
        void drawPlotFrame (juce::Graphics& g, const Scale& scale, const juce::String& name, const juce::String& unit, int maxYTicks)
        {
            g.setColour (plotBackground);
            g.fillRect (scale.area);
            g.setFont (labelFont());

            for (const auto& tick : valueAxisTicks (scale.yFrom, scale.yTo, maxYTicks))
            {
                const auto y = scale.y (tick.value);
                g.setColour (gridColour);
                g.drawHorizontalLine ((int) std::round (y), scale.area.getX(), scale.area.getRight());
                g.setColour (ink);
                // The label's box ends 6 pixels left of the plot and is 16 high, centred on the
                // grid line.
                g.drawText (tick.label, juce::Rectangle<float> (0.0f, y - 8.0f, (float) leftMargin - 6.0f, 16.0f), juce::Justification::centredRight);
            }

            const auto label = unit.isEmpty() ? name : name + " (" + unit + ")";

            g.saveState();
            // The text box is laid out flat, centred on the point (12, middle of the plot) and as
            // long as the plot is high. Turning it a quarter about that same point makes it read
            // upwards beside the plot. The saved state must be restored, or whatever is drawn next
            // would be turned too.
            g.addTransform (juce::AffineTransform::rotation (-juce::MathConstants<float>::halfPi, 12.0f, scale.area.getCentreY()));
            g.drawText (label, juce::Rectangle<float> (12.0f - scale.area.getHeight() / 2.0f, scale.area.getCentreY() - 9.0f, scale.area.getHeight(), 18.0f),
                        juce::Justification::centred);
            g.restoreState();
        }

        /** Vertical grid lines and their values under the lowest plot. */
        void drawTimeAxis (juce::Graphics& g, const Scale& scale, float top, float bottom, const juce::String& label, double step,
                           const std::function<juce::String (double value, double step)>& format)
        {
            g.setFont (labelFont());

            // Starts at the first multiple of step inside the range: from -3.2 with step 2 the
            // ticks are -2, 0, 2 and so on. The slack of a billionth of a step keeps the last tick
            // when the additions overshoot xTo by a rounding error.
            for (auto value = std::ceil (scale.xFrom / step) * step; value <= scale.xTo + 1.0e-9 * step; value += step)
            {
                const auto x = scale.x (value);
                g.setColour (gridColour.withAlpha (0.7f));
                g.drawVerticalLine ((int) std::round (x), top, bottom);
                g.setColour (ink);
                g.drawText (format (value, step), juce::Rectangle<float> (x - 40.0f, bottom + 3.0f, 80.0f, 16.0f), juce::Justification::centred);
            }

            g.drawText (label, juce::Rectangle<float> (scale.area.getX(), bottom + 21.0f, scale.area.getWidth(), 16.0f), juce::Justification::centred);
        }

        // Skips NaN and infinities, since one such sample would otherwise make the scale useless
        // for the rest. An empty vector, or one without a finite value, gives 0, which
        // symmetricLimit turns into a usable range.
        double largestMagnitude (const std::vector<float>& values)
        {
            double largest = 0.0;

            for (const auto value : values)
                if (std::isfinite (value))
                    largest = juce::jmax (largest, (double) std::abs (value));

            return largest;
        }

        /** A range from -limit to +limit that leaves a little room above the largest value. */
        double symmetricLimit (double largest)
        {
            // A peak of 0.5 gives a range of -0.55 to 0.55. Silence gets 0.001 instead of 0, which
            // would make Scale divide by zero.
            return largest > 0.0 ? largest * 1.1 : 1.0e-3;
        }

        // Draws values as one line, taking values[0] to lie at view.shown.firstSample. The
        // samples, the fitted tone and the residual all begin there, which is what lines them up
        // with each other.
        void drawTrace (juce::Graphics& g, const Scale& scale, const EventView& view, const std::vector<float>& values,
                        juce::Colour colour, float thickness, bool withPoints)
        {
            juce::Path trace;

            for (size_t k = 0; k < values.size(); ++k)
            {
                const auto point = juce::Point<float> (scale.x ((double) (view.shown.firstSample + k)), scale.y (values[k]));

                if (k == 0)
                    trace.startNewSubPath (point);
                else
                    trace.lineTo (point);
            }

            g.setColour (colour);
            g.strokePath (trace, juce::PathStrokeType (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

            // The dots are 5 pixels wide and run together when samples lie close, so callers ask
            // for them only from 4 pixels per sample upwards.
            if (withPoints)
                for (size_t k = 0; k < values.size(); ++k)
                    g.fillEllipse (juce::Rectangle<float> (5.0f, 5.0f).withCentre ({ scale.x ((double) (view.shown.firstSample + k)), scale.y (values[k]) }));
        }

        // Lays the entries out from the right edge, walking the list backwards so that they still
        // read left to right in the order given.
        void drawLegend (juce::Graphics& g, juce::Rectangle<float> area, std::initializer_list<std::pair<juce::String, juce::Colour>> entries)
        {
            g.setFont (labelFont());
            auto x = area.getRight();

            for (auto entry = std::rbegin (entries); entry != std::rend (entries); ++entry)
            {
                // The 30 extra pixels are 16 for the colour swatch, 4 between it and the text, and
                // 10 before the next entry.
                const auto width = (float) labelFont().getStringWidth (entry->first) + 30.0f;
                x -= width;
                g.setColour (entry->second);
                g.fillRect (juce::Rectangle<float> (x, area.getY() + 4.0f, 16.0f, area.getHeight() - 8.0f).withSizeKeepingCentre (16.0f, 5.0f));
                g.setColour (ink);
                g.drawText (entry->first, juce::Rectangle<float> (x + 20.0f, area.getY(), width - 20.0f, area.getHeight()), juce::Justification::centredLeft);
            }
        }
    }

    std::vector<AxisTick> valueAxisTicks (double from, double to, int maxTicks)
    {
        const auto step = niceStep (to - from, maxTicks);
        // A step of 0.00002 has the logarithm -4.7, so the exponent is -5. The small addition
        // keeps an exact power such as 0.00001 from slipping to -6 when its logarithm lands just
        // below -5. Steps from 0.001 up keep exponent 0 and are written with decimals.
        const auto exponent = step < 1.0e-3 ? (int) std::floor (std::log10 (step) + 1.0e-9) : 0;
        const auto factor = std::pow (10.0, -exponent);
        std::vector<AxisTick> ticks;

        for (auto value = std::ceil (from / step) * step; value <= to + 1.0e-9 * step; value += step)
        {
            // Both the value and the step are scaled, so the decimals suit the number that is
            // printed: -0.00002 with factor 100000 prints as -2, followed by the power of ten.
            // Zero goes without one.
            const auto text = tickText (value * factor, step * factor);
            ticks.push_back ({ value, exponent == 0 || text == "0" ? text : text + timesPowerOfTen (exponent) });
        }

        return ticks;
    }

    juce::Image drawEventPicture (const EventView& view)
    {
        constexpr int width = 960, upperHeight = 250, stripHeight = 90, gap = 14;
        constexpr int height = titleHeight + upperHeight + gap + stripHeight + axisHeight;

        juce::Image image (juce::Image::RGB, width, height, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);

        const auto plotWidth = (float) (width - leftMargin - rightMargin);
        const auto count = (double) view.shown.samples.size();
        // Each sample sits in the middle of a slot one sample wide. With 100 samples from position
        // 1000 the axis runs from 999.5 to 1099.5, so the first and last points stand clear of the
        // frame. An empty view still gets one slot, which keeps the scale's range above zero.
        const auto first = (double) view.shown.firstSample - 0.5;
        const auto last = first + juce::jmax (1.0, count);
        // The fitted tone counts too, so that it stays in the plot where it rises above the
        // samples. Both plots use the same first and last, which keeps a sample at the same x in
        // each.
        const auto limit = symmetricLimit (juce::jmax (largestMagnitude (view.shown.samples), largestMagnitude (view.shown.fittedTone)));

        const Scale upper { { (float) leftMargin, (float) titleHeight, plotWidth, (float) upperHeight }, first, last, -limit, limit };

        // The strip: what the samples leave of the fitted tone, or each step and the allowed one.
        std::vector<float> strip (view.shown.samples.size(), 0.0f);
        juce::String stripLabel, stripUnit;
        double stripFrom, stripTo;

        if (view.allowedStep)
        {
            // Starts at 1 because the first sample shown has no predecessor here; strip[0] stays 0
            // and the drawing below leaves it out as well.
            for (size_t k = 1; k < strip.size(); ++k)
                strip[k] = std::abs (view.shown.samples[k] - view.shown.samples[k - 1]);

            stripLabel = "step";
            stripFrom = 0.0;
            // Includes the allowed step so that its line lies inside the strip even when the steps
            // are smaller: steps up to 0.1 with 0.2 allowed give a top of 0.23.
            stripTo = juce::jmax (largestMagnitude (strip), *view.allowedStep) * 1.15;
        }
        else
        {
            // Without a fitted tone of the same length the strip stays at zero and gets the
            // smallest range.
            if (view.shown.fittedTone.size() == strip.size())
                for (size_t k = 0; k < strip.size(); ++k)
                    strip[k] = view.shown.samples[k] - view.shown.fittedTone[k];

            stripLabel = "residual";
            stripUnit = "FS";
            stripTo = symmetricLimit (largestMagnitude (strip));
            stripFrom = -stripTo;
        }

        const Scale lower { { (float) leftMargin, (float) (titleHeight + upperHeight + gap), plotWidth, (float) stripHeight },
                            first,
                            last,
                            stripFrom,
                            stripTo };

        drawPlotFrame (g, upper, "level", "FS", 8);
        // Six ticks at most keep at least three on a range about zero.
        drawPlotFrame (g, lower, stripLabel, stripUnit, view.allowedStep ? 4 : 6);

        // Milliseconds from the span's first sample; samples shown before it come out negative,
        // hence the subtraction in double. At 48000 Hz, 48 samples further on is 1 ms.
        const auto spanStartMs = [&] (double sample) { return ((double) sample - (double) view.shown.spanStart) * 1000.0 / view.sampleRate; };
        // Uses the same left edge, width and end points as the plots, so a grid line at some time
        // crosses the sample of that time in both.
        const Scale timeScale { upper.area, spanStartMs (first), spanStartMs (last), 0.0, 1.0 };
        drawTimeAxis (g, timeScale, upper.area.getY(), lower.area.getBottom(), "time from the event's first sample (ms)",
                      niceStep (timeScale.xTo - timeScale.xFrom, 10), [] (double value, double step) { return tickText (value, step); });

        for (const auto* scale : { &upper, &lower })
        {
            // spanEnd is one past the last sample. A span from 1010 to 1013 is shaded from 1009.5
            // to 1012.5, the slots of samples 1010, 1011 and 1012. An empty span is shaded as one
            // sample, and at least 2 pixels wide.
            const auto left = scale->x ((double) view.shown.spanStart - 0.5);
            const auto right = scale->x ((double) juce::jmax (view.shown.spanEnd, view.shown.spanStart + 1) - 0.5);
            g.setColour (spanColour);
            g.fillRect (juce::Rectangle<float> (left, scale->area.getY(), juce::jmax (2.0f, right - left), scale->area.getHeight()));
        }

        const auto pixelsPerSample = plotWidth / (float) juce::jmax (1.0, count);

        g.saveState();
        // Curved joins, thick lines and dots can reach past the plot's edge; the clip holds them
        // inside until the state is restored.
        g.reduceClipRegion (upper.area.toNearestInt());

        // The tone goes first, wide and translucent, so that the thin line of the samples stays
        // readable on top of it.
        if (! view.shown.fittedTone.empty())
            drawTrace (g, upper, view, view.shown.fittedTone, toneColour, 4.0f, false);

        // The plot is 858 pixels wide: 200 samples get 4.3 pixels each and are dotted, 300 get 2.9
        // and are not.
        drawTrace (g, upper, view, view.shown.samples, sampleColour, 1.3f, pixelsPerSample >= 4.0f);
        g.restoreState();

        g.saveState();
        g.reduceClipRegion (lower.area.toNearestInt());

        if (view.allowedStep)
        {
            g.setColour (sampleColour);

            for (size_t k = 1; k < strip.size(); ++k)
            {
                // Each step is a bar from zero up to its size, centred on the later of its two
                // samples. The bar takes 0.6 of a slot within 1 to 4 pixels; the offset uses half
                // of each of those numbers and must change with them.
                const auto x = lower.x ((double) (view.shown.firstSample + k));
                g.fillRect (juce::Rectangle<float> (x - juce::jlimit (0.5f, 2.0f, pixelsPerSample * 0.3f), lower.y (strip[k]),
                                                    juce::jlimit (1.0f, 4.0f, pixelsPerSample * 0.6f), lower.y (0.0) - lower.y (strip[k])));
            }

            g.setColour (limitColour);
            const float dashes[] = { 6.0f, 4.0f };
            g.drawDashedLine (juce::Line<float> (lower.area.getX(), lower.y (*view.allowedStep), lower.area.getRight(), lower.y (*view.allowedStep)),
                              dashes, 2, 1.5f);
        }
        else if (! view.shown.fittedTone.empty())
        {
            drawTrace (g, lower, view, strip, sampleColour, 1.3f, pixelsPerSample >= 4.0f);
        }

        g.restoreState();

        g.setColour (ink);
        g.drawRect (upper.area, 1.0f);
        g.drawRect (lower.area, 1.0f);
        g.setFont (juce::Font (15.0f, juce::Font::bold));
        // Held to the left 55 percent of the row, because the legend fills the same row from the
        // right.
        g.drawText (view.title, juce::Rectangle<float> ((float) leftMargin, 0.0f, plotWidth * 0.55f, (float) titleHeight), juce::Justification::centredLeft);

        const auto legendArea = juce::Rectangle<float> ((float) leftMargin, 4.0f, plotWidth, (float) titleHeight - 8.0f);

        // The three cases follow what was drawn above, so that the legend names no line that is
        // missing from the picture.
        if (view.allowedStep)
            drawLegend (g, legendArea, { { "samples", sampleColour }, { "event", spanColour.withAlpha (0.6f) }, { "allowed step", limitColour } });
        else if (! view.shown.fittedTone.empty())
            drawLegend (g, legendArea, { { "samples", sampleColour }, { "fitted tone", toneColour }, { "event", spanColour.withAlpha (0.6f) } });
        else
            drawLegend (g, legendArea, { { "samples", sampleColour }, { "event", spanColour.withAlpha (0.6f) } });

        return image;
    }

    //==============================================================================
    juce::Image drawOverviewPicture (const FileOverview& overview)
    {
        constexpr int bandHeight = 110, bandGap = 8;
        // Without channels the picture keeps the height of one band. Two channels give 30 + 2 *
        // 118 - 8 + 44 = 302 pixels.
        const auto numChannels = juce::jmax (1, (int) overview.channels.size());
        const auto width = leftMargin + overviewColumns + rightMargin;
        const auto height = titleHeight + numChannels * (bandHeight + bandGap) - bandGap + axisHeight;

        juce::Image image (juce::Image::RGB, width, height, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);

        const auto seconds = (double) overview.length / overview.sampleRate;
        const auto top = (float) titleHeight;
        float bottom = top;

        for (int c = 0; c < (int) overview.channels.size(); ++c)
        {
            const auto& ranges = overview.channels[(size_t) c];
            // Every channel is scaled to its own peak, so a quiet one still shows its shape, but
            // heights cannot be compared between bands; the tick labels tell the levels.
            double largest = 0.0;

            for (int column = 0; column < ranges.getNumColumns(); ++column)
                if (! ranges.isEmpty (column))
                    largest = juce::jmax (largest, (double) std::abs (ranges.getMinimum (column)), (double) std::abs (ranges.getMaximum (column)));

            const auto limit = symmetricLimit (largest);
            // The x range counts columns and the area is as many pixels wide, so column n is drawn
            // exactly n pixels from the left margin.
            const Scale band { { (float) leftMargin, top + (float) (c * (bandHeight + bandGap)), (float) overviewColumns, (float) bandHeight },
                               0.0,
                               (double) overviewColumns,
                               -limit,
                               limit };
            bottom = band.area.getBottom();

            drawPlotFrame (g, band, "ch " + juce::String (c + 1), {}, 6);
            g.setColour (sampleColour);

            for (int column = 0; column < ranges.getNumColumns(); ++column)
            {
                if (ranges.isEmpty (column))
                    continue;

                // Pixels count downwards, so the maximum has the smaller y. A column whose minimum
                // and maximum coincide is still drawn one pixel high.
                const auto high = band.y (ranges.getMaximum (column)), low = band.y (ranges.getMinimum (column));
                g.fillRect (juce::Rectangle<float> (band.x (column), high, 1.0f, juce::jmax (1.0f, low - high)));
            }

            // Each event over the columns it spans, never narrower than a few pixels, and a
            // pointer above it; all in the colour of its type.
            for (const auto& event : overview.events)
            {
                // Events count channels from 1, the loop from 0.
                if (event.channel != c + 1)
                    continue;

                // The position becomes a double before it is multiplied, so a long file cannot
                // overflow the product. Sample 500000 of 1000000 lands in the middle of the band.
                // A length of 0 is taken as 1 to avoid dividing by zero.
                const auto column = [&] (juce::uint64 sample) {
                    return band.x ((double) sample * overviewColumns / (double) juce::jmax ((juce::uint64) 1, overview.length));
                };
                const auto left = column (event.position), right = column (event.position + juce::jmax ((juce::uint64) 1, event.length));
                const auto markerWidth = juce::jmax (minimumMarkerWidth, right - left);
                // Kept inside the plot, so that an event at either end of the file shows whole.
                const auto centre = juce::jlimit (band.area.getX() + markerWidth / 2.0f, band.area.getRight() - markerWidth / 2.0f, (left + right) / 2.0f);
                const auto colour = eventTypeColour (event.type);

                // The bar lets some of the level show through; the pointer at the top is opaque.
                g.setColour (colour.withAlpha (0.8f));
                g.fillRect (juce::Rectangle<float> (centre - markerWidth / 2.0f, band.area.getY(), markerWidth, band.area.getHeight()));
                g.setColour (colour);
                juce::Path marker;
                marker.addTriangle (centre - 5.0f, band.area.getY(), centre + 5.0f, band.area.getY(), centre, band.area.getY() + 9.0f);
                g.fillPath (marker);
            }

            g.setColour (ink);
            g.drawRect (band.area, 1.0f);
        }

        // Covers the bands from the top of the first to the bottom of the last, gaps included, so
        // one set of time lines runs through every channel.
        const Scale timeScale { { (float) leftMargin, top, (float) overviewColumns, bottom - top }, 0.0, seconds, 0.0, 1.0 };
        drawTimeAxis (g, timeScale, top, bottom, "time (h:mm:ss)", clockStep (seconds), [] (double value, double step) {
            // Rounded rather than cut, so that a tick which additions left at 29.9999999 seconds
            // reads as 30. The four characters dropped below have to be the point and milliseconds
            // that end formatLength's text; a change to that format must be matched here.
            const auto ms = (juce::uint64) std::llround (value * 1000.0);
            const auto text = formatLength (ms);
            // Whole seconds need no milliseconds.
            return step >= 1.0 ? text.dropLastCharacters (4) : text;
        });

        g.setColour (ink);
        g.setFont (juce::Font (15.0f, juce::Font::bold));
        g.drawText ("Level over the whole file, " + juce::String ((int) overview.events.size()) + " marked event"
                        + (overview.events.size() == 1 ? "" : "s"),
                    juce::Rectangle<float> ((float) leftMargin, 0.0f, (float) overviewColumns, (float) titleHeight), juce::Justification::centredLeft);
        return image;
    }

    // The switch has no default case, so a compiler that warns about unhandled enumerators points
    // at a type added without a colour. A value outside the enumeration falls through to black,
    // which nonFinite uses too.
    juce::Colour eventTypeColour (EventType type)
    {
        // Apart from each other and from the samples' blue, which they are drawn over.
        switch (type)
        {
            case EventType::step: return juce::Colour (0xffe41a1c);
            case EventType::click: return juce::Colour (0xffff7f00);
            case EventType::drop: return juce::Colour (0xff4daf4a);
            case EventType::repeat: return juce::Colour (0xfff781bf);
            case EventType::lostSamples: return juce::Colour (0xffa65628);
            case EventType::dropout: return juce::Colour (0xffe6ab02);
            case EventType::gainStep: return juce::Colour (0xff00bcd4);
            case EventType::burst: return juce::Colour (0xff984ea3);
            case EventType::toneLost: return juce::Colour (0xff666666);
            case EventType::toneBack: return juce::Colour (0xff1b9e77);
            case EventType::overrun: return juce::Colour (0xff8b0000);
            case EventType::nonFinite: return juce::Colour (0xff000000);
        }

        return juce::Colours::black;
    }
}
