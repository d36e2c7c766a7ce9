#include "NoiseSpread.h"

#include "ModelMaths.h"
#include "ToneFit.h"

#include <algorithm>
#include <cmath>

namespace korvex
{
    namespace
    {
        constexpr size_t fewestLevels = 8;
        constexpr double steadyShare = 2.0;          // a steady noise's spread, measured on few blocks, stays below this many times its theory
        constexpr double allowancePerSpread = 3.0;   // how far above the median (in spreads of the log level) a frame of codec noise reaches
        constexpr double largestAllowance = 16.0;
    }

    double unevenNoiseAllowance (std::vector<double>& logLevels, int blockSize)
    {
        if (logLevels.size() < fewestLevels || blockSize <= (int) numFitTerms + 1)
            return 1.0;

        const auto centre = median (logLevels);

        for (auto& value : logLevels)
            value = std::abs (value - centre);

        const auto spread = madToSigma * median (logLevels);

        // The log of a residual RMS over n degrees of freedom varies by 1/√(2n) with a
        // noise of one level.
        const auto steady = steadyShare / std::sqrt (2.0 * (blockSize - (int) numFitTerms));
        const auto excess = spread * spread - steady * steady;

        if (excess <= 0.0)
            return 1.0;

        return std::min (largestAllowance, std::exp (allowancePerSpread * std::sqrt (excess)));
    }
}
