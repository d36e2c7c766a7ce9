#pragma once

#include <vector>

namespace korvex
{
    /** How much more than their median level a stretch's residuals may reach before one
        stands out, beyond what the hit threshold allows for noise of one steady level.

        Noise of one level (dither, an analogue path, a converter) leaves every block's
        residual RMS within a few per cent of the others: the answer is 1, and the
        detector keeps its full sensitivity. A lossy codec's noise is shaped by frame and
        band: its level changes from frame to frame by a factor of several, and a loud
        frame would otherwise pass for a glitch. The answer grows with the spread of the
        blocks' log levels beyond what noise of one level shows, robustly (a glitch's few
        blocks do not move it), up to a bound.

        logLevels: the natural logarithms of the blocks' residual RMS, each less that of
        the stretch around it so that a slow change is none (overwritten); blockSize: the
        samples each was measured over. */
    double unevenNoiseAllowance (std::vector<double>& logLevels, int blockSize);
}
