#pragma once

#include "Engine/Core/AnalysisTypes.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvex
{
    /** The median absolute deviation of a normal variable of scale 1. */
    constexpr double madToSigma = 1.4826;

    /** A phase brought into [-pi, pi). */
    inline double wrapPhase (double phase) noexcept
    {
        return phase - twoPi * std::floor ((phase + juce::MathConstants<double>::pi) / twoPi);
    }

    /** The upper median of the values; 0 for none. */
    inline double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;

        const auto middle = values.begin() + (std::ptrdiff_t) (values.size() / 2);
        std::nth_element (values.begin(), middle, values.end());
        return *middle;
    }
}
