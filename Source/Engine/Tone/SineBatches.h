#pragma once

namespace korvex
{
    /** float (std::sin (phase) * gain) for each phase, to the bit, four phases at a time:
        SLEEF's vector sine (within 1 ulp) gives the product, and the few products that
        lie so near the midpoint between two floats that the standard sine's could round
        the other way are computed again with std::sin. Returns how many were. Built for
        AVX2 and FMA on x86-64 only: call it where sinesRenderInBatches() says so. */
    int renderSinesInBatches (float* destination, const double* phases, int numSamples, double gain) noexcept;
}
