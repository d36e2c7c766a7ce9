// Built for AVX2 and FMA. It includes nothing with inline functions that other files
// share (no standard C++ or framework header), so that no copy built for AVX2 can
// stand in for theirs on a processor without it.

#include "SineBatches.h"

#include <immintrin.h>
#include <math.h>
#include <sleef.h>

namespace korvex
{
    int renderSinesInBatches (float* destination, const double* phases, int numSamples, double gain) noexcept
    {
        // Both sines lie within 1 ulp of the true one, so the two products differ by a
        // few ulps. Every double within 64 ulps of a product that rounds to the same float
        // at both ends of that reach rounds to it too: the standard sine's product among them.
        const auto reachFactor = _mm256_set1_pd (0x1p-46);
        const auto signBit = _mm256_set1_pd (-0.0);
        const auto gains = _mm256_set1_pd (gain);
        int recomputed = 0;
        int i = 0;

        for (; i + 4 <= numSamples; i += 4)
        {
            const auto products = _mm256_mul_pd (Sleef_sind4_u10avx2 (_mm256_loadu_pd (phases + i)), gains);
            const auto reach = _mm256_mul_pd (_mm256_andnot_pd (signBit, products), reachFactor);
            const auto below = _mm256_cvtpd_ps (_mm256_sub_pd (products, reach));
            const auto above = _mm256_cvtpd_ps (_mm256_add_pd (products, reach));
            _mm_storeu_ps (destination + i, _mm256_cvtpd_ps (products));

            // A NaN compares unequal, so it is computed again as well.
            const auto settled = _mm_movemask_ps (_mm_cmpeq_ps (below, above));

            if (settled != 0xf)
            {
                for (int lane = 0; lane < 4; ++lane)
                {
                    if ((settled & (1 << lane)) == 0)
                    {
                        destination[i + lane] = (float) (sin (phases[i + lane]) * gain);
                        ++recomputed;
                    }
                }
            }
        }

        for (; i < numSamples; ++i)
            destination[i] = (float) (sin (phases[i]) * gain);

        return recomputed;
    }
}
