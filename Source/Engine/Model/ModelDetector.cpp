#include "ModelDetector.h"

#include "ModelMaths.h"
#include "NoiseSpread.h"
#include "ToneFit.h"
#include "ToneSum.h"

#include "Engine/Core/ResultFormats.h"

#include <algorithm>
#include <deque>

namespace korvex
{
    namespace
    {
        constexpr double hitThreshold = 8.0;    // residual over local noise
        constexpr double stepThreshold = 8.0;   // step over its scale, to find one
        constexpr double typeThreshold = 6.0;   // step over its scale, measured across a found glitch, to count
        constexpr double oneSampleTolerance = 0.3;
        constexpr std::array<int, 4> spans { 2, 4, 8, 16 };
        constexpr int maximumSpan = 16;
        constexpr int chunkBlocks = 32;
        constexpr int chunkReach = 8;   // chunks on either side whose spreads set a scale
        constexpr int minimumChunkValues = 6;
        constexpr int segmentReach = 2;   // noise segments on either side
        constexpr int spreadReach = 8;    // ... over which how evenly the noise runs is judged
        constexpr double segmentSeconds = 0.025;
        constexpr double groupingSeconds = 0.002;
        constexpr double hitReachSeconds = 0.00025;   // samples off the tone further apart are separate glitches ...
        constexpr double raisedResidual = 2.0;        // ... unless the residual between them stays this far over the noise
        constexpr double burstGapSeconds = 0.01;      // ... across a gap no longer than this: one burst
        constexpr juce::int64 minimumZeroRun = 8;
        constexpr int maximumRefits = 3;
        constexpr int itemBlocks = 64;   // how far past its core a batch follows a glitch
        constexpr int neighbourSearch = 64;
        constexpr int passBlockSize = 16384;
        constexpr int coreSamples = 1 << 21;
        constexpr double weakBlockLevel = 0.25;      // below this share of the tone's amplitude a block has no phase to speak of
        constexpr double quietLevel = 0.1;           // of the tone's amplitude: 20 dB down, where a tone is gone
        constexpr double lossSeconds = 0.2;          // a tone gone this long is lost and comes back, not a dropout
        constexpr double tailSeconds = 0.2;          // how long a DC blocker's or a steep filter's answer to a glitch lasts
        constexpr double tailShare = 0.01;           // ... and how large it is beside the glitch
        constexpr double lowestStepLevel = 0.7;      // a gain step down to this share of the level is not a tone gone
        constexpr double scanLevel = 0.03;           // of the tone's amplitude: a block whose fit leaves more may hold a quiet run
        constexpr int sideBlocks = 4;                // the usable blocks on either side of a jump that place it: a gain rider bends the level over more
        constexpr double freshJumpThreshold = 6.0;   // a jump between two fresh blocks over their deviation: worth a look

        // A live stream's fresh glitch is told from the blocks of this long after it, and
        // from no fewer than these (a jump is placed from the usable blocks on its far
        // side; fewer put a slow tone's a period off). A slow tone's few long blocks may
        // still miss a step, which a second look from more blocks tells, or misplace or
        // invent one, which the settled look revises or withdraws.
        constexpr double earlySettleSeconds = 0.12;
        constexpr int minimumSettleBlocks = sideBlocks + 1;
        constexpr int secondLookBlocks = 12;

        // Normal spreads: MAD of a normal variable, and RMS of the lower 70 % of its magnitudes.
        constexpr double trimmedShare = 0.7;
        constexpr double trimmedRmsToSigma = 0.5565;

        /** Sorts a handful of values: for a few dozen, insertion beats the general sorts. */
        void sortFew (std::vector<double>& values) noexcept
        {
            for (size_t i = 1; i < values.size(); ++i)
            {
                const auto value = values[i];
                auto j = i;

                for (; j > 0 && values[j - 1] > value; --j)
                    values[j] = values[j - 1];

                values[j] = value;
            }
        }

        double medianOf (std::vector<double>& values) noexcept
        {
            sortFew (values);
            return values[values.size() / 2];
        }

        /** Running sums over the blocks a step test may use, so that any stretch's means
            and slopes cost a few subtractions. */
        struct PrefixSums
        {
            std::vector<double> count, index, indexSquared, phase, indexPhase, level, indexLevel;

            void build (const std::vector<double>& phases, const std::vector<double>& levels, const std::vector<char>& usable)
            {
                const auto n = phases.size();

                for (auto* sums : { &count, &index, &indexSquared, &phase, &indexPhase, &level, &indexLevel })
                    sums->assign (n + 1, 0.0);

                for (size_t j = 0; j < n; ++j)
                {
                    const auto weight = usable[j] != 0 ? 1.0 : 0.0;
                    const auto i = (double) j;
                    count[j + 1] = count[j] + weight;
                    index[j + 1] = index[j] + weight * i;
                    indexSquared[j + 1] = indexSquared[j] + weight * i * i;
                    phase[j + 1] = phase[j] + weight * phases[j];
                    indexPhase[j + 1] = indexPhase[j] + weight * i * phases[j];
                    level[j + 1] = level[j] + weight * levels[j];
                    indexLevel[j + 1] = indexLevel[j] + weight * i * levels[j];
                }
            }
        };

        /** The phase and level jumps between two stretches of blocks, each with a slope
            common to both sides taken out, so that a drifting phase or level is not a
            jump; and a jump's variance in units of one block's variance. */
        struct Jumps
        {
            double phase = 0.0, level = 0.0, varianceFactor = 0.0, meanLevel = 0.0;
            int leftCount = 0, rightCount = 0;
        };

        Jumps measureJumps (const PrefixSums& sums, int leftFrom, int leftTo, int rightFrom, int rightTo)
        {
            const auto difference = [] (const std::vector<double>& v, int from, int to) { return v[(size_t) to] - v[(size_t) from]; };

            Jumps jumps;
            const auto nL = difference (sums.count, leftFrom, leftTo), nR = difference (sums.count, rightFrom, rightTo);
            jumps.leftCount = (int) nL;
            jumps.rightCount = (int) nR;

            if (jumps.leftCount < 2 || jumps.rightCount < 2)
                return jumps;

            const auto iL = difference (sums.index, leftFrom, leftTo), iR = difference (sums.index, rightFrom, rightTo);
            const auto meanIL = iL / nL, meanIR = iR / nR;
            const auto sxx = difference (sums.indexSquared, leftFrom, leftTo) - iL * meanIL
                           + difference (sums.indexSquared, rightFrom, rightTo) - iR * meanIR;
            const auto distance = meanIR - meanIL;

            const auto jump = [&] (const std::vector<double>& value, const std::vector<double>& indexValue, double& meanLeft, double& meanRight) {
                const auto yL = difference (value, leftFrom, leftTo), yR = difference (value, rightFrom, rightTo);
                meanLeft = yL / nL;
                meanRight = yR / nR;
                const auto sxy = difference (indexValue, leftFrom, leftTo) - iL * meanLeft
                               + difference (indexValue, rightFrom, rightTo) - iR * meanRight;
                const auto slope = sxx > 0.0 ? sxy / sxx : 0.0;
                return meanRight - meanLeft - slope * distance;
            };

            double left = 0.0, right = 0.0;
            jumps.phase = jump (sums.phase, sums.indexPhase, left, right);
            jumps.level = jump (sums.level, sums.indexLevel, left, right);
            jumps.meanLevel = 0.5 * (left + right);
            jumps.varianceFactor = 1.0 / nL + 1.0 / nR + (sxx > 0.0 ? distance * distance / sxx : 0.0);
            return jumps;
        }

        /** A spread that a normal variable of scale 1 would show as 1: the larger of the
            MAD's and the trimmed RMS's estimates, since a spread with two modes (a hum
            beating against the block length) fools the median alone. */
        double robustSpread (std::vector<double>& magnitudes) noexcept
        {
            sortFew (magnitudes);
            const auto kept = juce::jmax ((size_t) 1, (size_t) (trimmedShare * (double) magnitudes.size()));
            double squares = 0.0;

            for (size_t i = 0; i < kept; ++i)
                squares += magnitudes[i] * magnitudes[i];

            return juce::jmax (madToSigma * magnitudes[magnitudes.size() / 2], std::sqrt (squares / (double) kept) / trimmedRmsToSigma);
        }
    }

    struct ModelDetector::State
    {
        struct Block
        {
            ToneFitCoefficients fit;
            double theta = 0.0;   // ω times the centre's position, modulo 2π
            float sigma = 0.0f;   // residual RMS of the fit
            float largestResidual = 0.0f;
            int numSamples = 0;
            bool fitted = false;
            bool zeros = false;   // holds part of a run of digital zeros
            int clipped = 0;      // samples on a rail, left out of the fit
        };

        struct ZeroRun
        {
            juce::uint64 start = 0, end = 0;   // end is meaningless while the run is open
            bool open = true;
        };

        enum class ItemKind
        {
            hit,
            step
        };

        struct Item
        {
            juce::int64 first = 0, last = 0;   // samples from the stretch's start
            juce::int64 reach = 0;
            ItemKind kind = ItemKind::hit;
            float residual = 0.0f;
            double score = 0.0;
        };

        explicit State (const Settings& s)
            : settings (s),
              omega (twoPi * s.tone.frequency / s.sampleRate),
              fitter (omega, modelBlockSize (s.tone.frequency, s.sampleRate)),
              blockSize (fitter.getBlockSize()),
              stride (fitter.getPaddedSize())
        {
            segmentBlocks = juce::jmax (1, (int) std::lround (segmentSeconds * s.sampleRate / blockSize));
            margin = chunkBlocks * (chunkReach + 2) + 2 * maximumSpan + itemBlocks + (2 * segmentReach + 1) * segmentBlocks + 8;
            // The margins are analysed again with each core: a long core keeps that small.
            // A live stream trades some of that for events told within seconds.
            const auto wantedCore = s.reportWithinSeconds > 0.0
                                      ? juce::jmax (margin, (int) (s.reportWithinSeconds * s.sampleRate / blockSize) - margin)
                                      : juce::jmax (4 * margin, coreSamples / blockSize);
            coreBlocks = (wantedCore + chunkBlocks - 1) / chunkBlocks * chunkBlocks;
            // A step is tested over up to 16 blocks on either side, and a peak against the
            // steps up to 16 blocks further. A slow tone's blocks are long: its events are
            // told from fewer blocks after them, and settled later.
            const auto settleBlocks = juce::jlimit (minimumSettleBlocks, 2 * maximumSpan + 4, (int) (earlySettleSeconds * s.sampleRate / blockSize));
            freshLooks.push_back ({ settleBlocks, 0, -1, 0, std::nullopt });

            if (settleBlocks < secondLookBlocks)
                freshLooks.push_back ({ secondLookBlocks, 0, -1, 0, std::nullopt });
            capacity = coreBlocks + 2 * margin + 2;
            blocks.resize ((size_t) capacity);
            samples.assign ((size_t) capacity * (size_t) stride, 0.0f);

            // Half an LSB: an undithered file's residual is quantisation, not noise. A
            // floating-point file is taken at 24 bits.
            const auto bits = juce::jlimit (8, 24, s.bitsPerSample);
            noiseFloor = std::ldexp (0.5, 1 - bits);
            railReach = (float) (4.0 * noiseFloor);
            fitPrecision = std::ldexp (std::sqrt ((double) blockSize), -24);

            // A quiet, slow tone rounds to zero around each zero crossing, for as long as
            // it stays within an LSB (a truncating converter) of it: no dropout.
            const auto withinLsb = std::asin (juce::jmin (1.0, 2.0 * noiseFloor / juce::jmax (s.tone.amplitude, noiseFloor)));
            shortestDropout = juce::jmax (minimumZeroRun, (juce::int64) std::floor (2.0 * withinLsb / omega) + 2);

            // A tone stays within a tenth of its level for 2·asin 0.1 / ω samples around each
            // zero crossing; more right after it steps down (by up to 3 dB: the level it is
            // measured against follows it a block later), and its noise can stretch that by
            // what it moves the crossing: four times its RMS over the tone's slope there.
            const auto loweredLevel = lowestStepLevel * s.tone.amplitude;
            crossingSamples = (juce::int64) std::ceil (2.0 * std::asin (quietLevel) / omega);
            const auto aroundCrossing = 2.0 * std::asin (quietLevel / lowestStepLevel) / omega;
            const auto noiseStretch = 8.0 * s.tone.noiseRms / juce::jmax (loweredLevel * omega, 1.0e-12);
            shortestQuietRun = juce::jmax (minimumZeroRun, (juce::int64) std::ceil (aroundCrossing + noiseStretch) + 6);
            groupingSamples = (juce::int64) std::ceil (groupingSeconds * s.sampleRate);
            hitReach = juce::jmax ((juce::int64) 4, (juce::int64) std::ceil (hitReachSeconds * s.sampleRate));
            burstGapSamples = (juce::int64) std::ceil (burstGapSeconds * s.sampleRate);

            const auto firstCentre = (double) s.tone.start + fitter.getCentre();
            blockTheta = std::fmod (omega * firstCentre, twoPi);
            thetaStep = std::fmod (omega * blockSize, twoPi);

            const auto& tone = s.tone;
            hasRails = tone.upperRail.has_value() || tone.lowerRail.has_value();

            const std::vector<double> zeros ((size_t) (2 * maximumSpan + 1), 0.0);
            wholeWindow.build (zeros, zeros, std::vector<char> (zeros.size(), 1));
        }

        float* slot (juce::int64 blockIndex) noexcept
        {
            return samples.data() + (size_t) (blockIndex % capacity) * (size_t) stride;
        }

        Block& block (juce::int64 blockIndex) noexcept
        {
            return blocks[(size_t) (blockIndex % capacity)];
        }

        /** On a rail, or within the dither's reach of it: a dithered clipped tone piles up
            on the rail and the two values below it, and those are no more the tone than the
            rail is. */
        bool onRail (float sample) const noexcept
        {
            const auto& tone = settings.tone;
            return (tone.upperRail && sample >= *tone.upperRail - railReach) || (tone.lowerRail && sample <= *tone.lowerRail + railReach);
        }

        //==============================================================================
        void takeSamples (const float* input, juce::uint64 position, int count, EventSink& events)
        {
            for (int k = 0; k < count;)
            {
                const auto n = juce::jmin (count - k, blockSize - fill);
                auto* destination = slot (fittedBlocks) + fill;

                if (copyFindingSpecialSamples (input + k, destination, n) || zeroRunLength > 0)
                    for (int i = 0; i < n; ++i)
                        if (destination[i] == 0.0f || ! std::isfinite (destination[i]) || zeroRunLength > 0)
                            followSpecialSample (destination[i], position + (juce::uint64) (k + i), events);

                fill += n;
                k += n;

                if (fill == blockSize)
                {
                    fitBlock (events);
                    analyseReadyBatches (events, false);

                    if (settings.tellEarly)
                        tellFreshEvents (events);
                }
            }
        }

        /** Copies samples and tells whether any is zero or no number, in one pass the
            compiler vectorises. */
        static bool copyFindingSpecialSamples (const float* source, float* destination, int count) noexcept
        {
            int special = 0;

            for (int i = 0; i < count; ++i)
            {
                const auto x = source[i];
                destination[i] = x;
                special |= (x == 0.0f) | ! (std::abs (x) <= std::numeric_limits<float>::max());
            }

            return special != 0;
        }

        /** Keeps count of runs of digital zeros, and takes out values that are no numbers. */
        void followSpecialSample (float& sample, juce::uint64 position, EventSink& events)
        {
            if (! std::isfinite (sample))
            {
                sample = 0.0f;
                endZeroRun (position);
                followNonFiniteSample (position, events);
                return;
            }

            if (sample != 0.0f)
            {
                endZeroRun (position);
                return;
            }

            if (zeroRunLength++ == 0)
                zeroRunStart = position;

            if (zeroRunLength == shortestDropout)
            {
                runs.push_back ({ zeroRunStart, 0, true });

                const auto firstBlock = juce::jmax ((juce::int64) (zeroRunStart - settings.tone.start) / blockSize,
                                                    fittedBlocks - capacity + 1);

                for (auto b = firstBlock; b < fittedBlocks; ++b)
                    block (b).zeros = true;
            }

            if (zeroRunLength >= shortestDropout)
                currentBlockZeros = true;
        }

        /** Samples that are no numbers are told as they are: from the first to the last of
            a run (what lies within 2 ms of each other), with their count. Their blocks say
            nothing of the tone. */
        void followNonFiniteSample (juce::uint64 position, EventSink& events)
        {
            if (! nonFiniteRuns.empty() && nonFiniteRuns.back().open && position - nonFiniteRuns.back().end > (juce::uint64) groupingSamples)
                endNonFiniteRun (events);

            if (nonFiniteRuns.empty() || ! nonFiniteRuns.back().open)
            {
                nonFiniteRuns.push_back ({ position, position, true });
                nonFiniteCount = 0;
            }

            nonFiniteRuns.back().end = position;
            ++nonFiniteCount;
            currentBlockZeros = true;
        }

        void endNonFiniteRun (EventSink& events)
        {
            if (nonFiniteRuns.empty() || ! nonFiniteRuns.back().open)
                return;

            auto& run = nonFiniteRuns.back();
            run.open = false;
            events.eventFound ({ settings.channel + 1, run.start, run.end - run.start + 1, EventType::nonFinite, (double) nonFiniteCount });
            ++run.end;   // one past its last sample, as a run of zeros ends
        }

        void endZeroRun (juce::uint64 position)
        {
            if (zeroRunLength >= shortestDropout)
            {
                auto& run = runs.back();
                run.end = position;
                run.open = false;
                const auto length = position - run.start;
                pendingDropouts.push_back ({ settings.channel + 1, run.start, length, EventType::dropout,
                                             1000.0 * (double) length / settings.sampleRate });
            }

            zeroRunLength = 0;
        }

        void fitBlock (EventSink& events)
        {
            auto* x = slot (fittedBlocks);

            // A final short block: the rest of its slot still holds an old block.
            std::fill (x + fill, x + blockSize, 0.0f);

            auto& b = block (fittedBlocks);
            b = {};
            b.numSamples = fill;
            b.zeros = currentBlockZeros;
            b.theta = blockTheta;

            if (hasRails)
                b.clipped = (int) std::count_if (x, x + fill, [this] (float sample) { return onRail (sample); });

            clippedSamples += (juce::uint64) b.clipped;

            if (fill == blockSize && b.clipped == 0)
            {
                const auto fit = fitter.fitBlock (x);
                b.fit = fit.coefficients;
                b.fitted = true;
                b.sigma = (float) std::sqrt (fit.residualSquares / (blockSize - (int) numFitTerms));
                b.largestResidual = fit.largestResidual;
            }
            else
            {
                const auto use = usableSamples (x, fill);
                b.fitted = fitter.fitSubset (x, use, b.fit);

                if (b.fitted)
                {
                    double squares = 0.0;
                    int used = 0;

                    for (int k = 0; k < fill; ++k)
                    {
                        if (! use[(size_t) k])
                            continue;

                        const auto residual = x[k] - fitter.evaluate (b.fit, k);
                        squares += residual * residual;
                        b.largestResidual = juce::jmax (b.largestResidual, (float) std::abs (residual));
                        ++used;
                    }

                    b.sigma = (float) std::sqrt (squares / juce::jmax (1, used - (int) numFitTerms));
                }
            }

            followQuietSamples (b, x, events);

            if (settings.tellEarly)
                watchFreshBlock (b);

            blockTheta = wrapPhase (blockTheta + thetaStep);
            ++fittedBlocks;
            fill = 0;
            currentBlockZeros = false;
        }

        /** Follows the stretches where the tone is gone, whatever fills them: digital zero,
            dither, noise or a small constant. A run of samples that stay within a tenth of
            the tone's amplitude of its offset, longer than a tone ever stays there around a
            zero crossing (with what its noise adds), is one. One shorter than lossSeconds is
            a dropout, from the first sample after the tone to the last before its return;
            a longer one is told as toneLost and toneBack; one at the start or the end of the
            stretch is the tone starting late or ending early. The runs of zeros inside one
            are part of it. Their blocks say nothing of the tone.
            Only a block that cannot be the tone alone is looked at sample by sample: one
            whose fit leaves a large residual or finds a tone far from its level, a short
            one, and one that a quiet run reaches into. */
        void followQuietSamples (Block& b, const float* x, EventSink& events)
        {
            const auto blockStartSample = settings.tone.start + (juce::uint64) (fittedBlocks * blockSize);
            const auto toneAmplitude = settings.tone.amplitude;
            const auto fitted = b.fitted && b.numSamples == blockSize;
            const auto power = b.fit.values[0] * b.fit.values[0] + b.fit.values[1] * b.fit.values[1];
            const auto suspect = ! fitted || candidateOpen || b.largestResidual > scanLevel * toneAmplitude
                              || power < 0.25 * toneAmplitude * toneAmplitude || power > 4.0 * toneAmplitude * toneAmplitude;

            if (suspect)
            {
                const auto strong = (float) (quietLevel * (levelNow > 0.0 ? levelNow : toneAmplitude));
                const auto centre = (float) toneOffset;
                const auto isQuiet = [strong, centre] (float sample) { return std::abs (sample - centre) < strong; };
                // Samples that were no numbers are told as such, never as a quiet tone.
                const auto nonFiniteFrom = nonFiniteRuns.empty() ? std::numeric_limits<juce::uint64>::max() : nonFiniteRuns.back().start;
                const auto nonFiniteTo = nonFiniteRuns.empty() ? 0 : nonFiniteRuns.back().end;

                for (int k = 0; k < b.numSamples; ++k)
                {
                    const auto position = blockStartSample + (juce::uint64) k;

                    if (! isQuiet (x[k]) || (position >= nonFiniteFrom && position <= nonFiniteTo))
                    {
                        if (candidateOpen)
                            endQuietRun (b, position, events);

                        continue;
                    }

                    if (! candidateOpen)
                    {
                        candidateOpen = true;
                        candidateStart = position;

                        // It may have begun in the block before, which was not looked at.
                        if (k == 0 && fittedBlocks > 0)
                        {
                            const auto* y = slot (fittedBlocks - 1);
                            auto i = block (fittedBlocks - 1).numSamples;

                            while (i > 0 && isQuiet (y[i - 1]) && candidateStart > settings.tone.start)
                            {
                                --i;
                                --candidateStart;
                            }
                        }
                    }

                    if (! quietOpen && position + 1 - candidateStart >= (juce::uint64) shortestQuietRun)
                        openQuietStretch (b);
                }
            }

            if (quietOpen)
                b.zeros = true;

            if (fitted && ! b.zeros && ! candidateOpen)
            {
                if (backPending)
                {
                    events.eventFound ({ settings.channel + 1, backAt, 1, EventType::toneBack, decibels (b.fit.amplitude()) });
                    backPending = false;
                }

                levelBefore = levelNow;
                levelNow = b.fit.amplitude();
                firstLevel = firstLevel > 0.0 ? firstLevel : levelNow;
                toneOffset = b.fit.offset();
            }

            // A run of zeros is told once it is known not to lie in a quiet stretch.
            while (! pendingDropouts.empty()
                   && (candidateOpen ? pendingDropouts.front().position < candidateStart
                                     : pendingDropouts.front().position + pendingDropouts.front().length + (juce::uint64) blockSize < blockStartSample))
            {
                events.eventFound (pendingDropouts.front());
                pendingDropouts.pop_front();
            }
        }

        /** The quiet run that began at candidateStart is long enough to be the tone gone. */
        void openQuietStretch (Block& current)
        {
            quietOpen = true;
            quietStart = candidateStart;
            quietFromStart = candidateStart <= settings.tone.start;
            quietRuns.push_back ({ quietStart, 0, true });

            const auto firstBlock = juce::jmax ((juce::int64) (quietStart - settings.tone.start) / blockSize, fittedBlocks - capacity + 1);

            for (auto i = firstBlock; i < fittedBlocks; ++i)
                block (i).zeros = true;

            current.zeros = true;
        }

        void endQuietRun (Block& current, juce::uint64 end, EventSink& events)
        {
            candidateOpen = false;

            if (quietOpen)
            {
                current.zeros = true;
                closeQuietStretch (end, events);
            }
        }

        /** The tone is back at sample end (or the stretch ended there). */
        void closeQuietStretch (juce::uint64 end, EventSink& events)
        {
            quietOpen = false;
            auto& run = quietRuns.back();
            run.end = end;
            run.open = false;

            // The runs of zeros in it are the stretch itself; one that fills it is its exact measure.
            std::optional<Event> zeros;

            while (! pendingDropouts.empty() && pendingDropouts.back().position >= quietStart)
            {
                if (! zeros || pendingDropouts.back().length > zeros->length)
                    zeros = pendingDropouts.back();

                pendingDropouts.pop_back();
            }

            const auto atEnd = end >= settings.tone.end;

            if (quietFromStart || atEnd)
                return;

            const auto length = end - quietStart;

            if ((double) length >= lossSeconds * settings.sampleRate)
            {
                events.eventFound ({ settings.channel + 1, quietStart, length, EventType::toneLost, decibels (levelBefore) });
                backAt = end;
                backPending = true;
                return;
            }

            // A run of zeros is the exact measure when all that is quiet beside it is the
            // tone's own way into it and out of it; a filter that rang into the gap (a
            // resampler's output at 24 bits) leaves zeros only well inside it.
            const auto edgeSlack = (juce::uint64) (crossingSamples / 2) + 2;

            if (zeros && zeros->position <= quietStart + edgeSlack && zeros->position + zeros->length + edgeSlack >= end)
                events.eventFound (*zeros);
            else
                events.eventFound ({ settings.channel + 1, quietStart, length, EventType::dropout, 1000.0 * (double) length / settings.sampleRate });
        }

        static double decibels (double amplitude) noexcept
        {
            return 20.0 * std::log10 (juce::jmax (amplitude, 1.0e-12));
        }

        std::vector<bool> usableSamples (const float* x, int count) const
        {
            std::vector<bool> use ((size_t) blockSize, false);

            for (int k = 0; k < count; ++k)
                use[(size_t) k] = ! onRail (x[k]);

            return use;
        }

        void finish (EventSink& events)
        {
            if (fill >= juce::jmax (8, blockSize / 2))
                fitBlock (events);

            fill = 0;
            endZeroRun (settings.tone.end);
            endNonFiniteRun (events);

            if (quietOpen)
                closeQuietStretch (settings.tone.end, events);

            candidateOpen = false;

            if (backPending)
                events.eventFound ({ settings.channel + 1, backAt, 1, EventType::toneBack, decibels (levelNow) });

            for (const auto& dropout : pendingDropouts)
                events.eventFound (dropout);

            pendingDropouts.clear();
            analyseReadyBatches (events, true);
        }

        //==============================================================================
        // A live stream's events are told from the freshest blocks once the blocks after
        // them are in, when a block looks disturbed; the batch that settles them later
        // confirms each (and tells only what was not told early).

        /** Notes a block that may hold a glitch: a residual that may be a hit against the
            noise of late, or a jump of phase or level from the block before. */
        void watchFreshBlock (const Block& b)
        {
            const auto noiseOfLate = juce::jmax (noiseFloor, 0.5 * recentNoise);
            auto suspicious = ! b.fitted || b.largestResidual > hitThreshold * noiseOfLate;

            if (b.fitted && b.numSamples == blockSize)
            {
                const auto blockAmplitude = b.fit.amplitude();
                const auto blockPhase = wrapPhase (b.fit.centrePhase() - b.theta);
                const auto deviation = freshJumpThreshold * blockDeviation (noiseOfLate, juce::jmax (blockAmplitude, noiseFloor));

                if (previousFreshAmplitude > 0.0 && blockAmplitude > 0.0
                    && (std::abs (wrapPhase (blockPhase - previousFreshPhase)) > deviation || std::abs (std::log (blockAmplitude / previousFreshAmplitude)) > deviation))
                    suspicious = true;

                previousFreshAmplitude = blockAmplitude;
                previousFreshPhase = blockPhase;
                segmentSigmas.push_back (b.sigma);

                if ((int) segmentSigmas.size() >= segmentBlocks)
                {
                    recentNoise = medianOf (segmentSigmas);
                    segmentSigmas.clear();
                }
            }

            if (suspicious)
            {
                lastSuspect = fittedBlocks;

                for (auto& look : freshLooks)
                    look.suspectBlock = look.suspectBlock < 0 ? fittedBlocks : look.suspectBlock;
            }
        }

        /** Once a disturbed block has the blocks after it that settle it, tells the events
            of what came in since the last look, short of the freshest blocks. */
        void tellFreshEvents (EventSink& events)
        {
            for (size_t n = 0; n < freshLooks.size(); ++n)
            {
                auto& look = freshLooks[n];

                if (look.suspectBlock < 0 || fittedBlocks <= juce::jmax (look.suspectBlock + look.settleBlocks, look.next))
                    continue;

                const auto from = juce::jmax (processedBlocks, look.told);
                const auto to = fittedBlocks - look.settleBlocks;

                if (to > from)
                {
                    EarlySink early (*this, events, n > 0);
                    look.told = analyseBatch (from, to, fittedBlocks, to, early, look.lastJump);
                }

                // A glitch still running, or one in the blocks not yet settled, is looked at again a little later.
                if (look.told < to)
                    look.suspectBlock = look.told;
                else
                    look.suspectBlock = lastSuspect >= to ? to : -1;

                look.next = fittedBlocks + juce::jmax (1, look.settleBlocks / 4);
            }
        }

        /** Tells an event early and keeps it for its confirmation. A second look tells only
            what the first told nothing of within the blocks that place a jump (the same
            glitch, placed otherwise: the settled look revises it). */
        struct EarlySink final : EventSink
        {
            EarlySink (State& s, EventSink& e, bool onlyMissed) : state (s), events (e), onlyWhatWasMissed (onlyMissed) {}

            void eventFound (const Event& event) override
            {
                auto& told = state.toldEarly;
                const auto near = [&] (const Event& e) {
                    return onlyWhatWasMissed ? std::abs ((juce::int64) e.position - (juce::int64) event.position) <= (juce::int64) sideBlocks * state.blockSize
                                             : e.position == event.position && e.type == event.type;
                };

                if (std::any_of (told.begin(), told.end(), near))
                    return;

                told.push_back (event);
                events.eventFound (event);
            }

            State& state;
            EventSink& events;
            bool onlyWhatWasMissed;
        };

        /** Passes on the settled events that were not told early, and as a revision each
            one that the wider view settles otherwise than it was told (its size, type or
            place: the same glitch, the nearest told within 2 ms). */
        struct ConfirmingSink final : EventSink
        {
            ConfirmingSink (State& s, EventSink& e) : state (s), events (e) {}

            void eventFound (const Event& event) override
            {
                auto& told = state.toldEarly;
                const auto distance = [&event] (const Event& early) {
                    return std::abs ((juce::int64) early.position - (juce::int64) event.position);
                };
                auto same = std::find_if (told.begin(), told.end(), [&] (const Event& early) {
                    return early.position == event.position && early.type == event.type;
                });

                if (same == told.end())
                    same = std::min_element (told.begin(), told.end(), [&] (const Event& a, const Event& b) { return distance (a) < distance (b); });

                if (same == told.end() || distance (*same) > state.groupingSamples)
                {
                    events.eventFound (event);
                    return;
                }

                const auto settledAsTold = same->position == event.position && same->type == event.type && same->length == event.length
                                        && formatEventSize (*same) == formatEventSize (event);
                told.erase (same);

                if (settledAsTold)
                    return;

                auto revised = event;
                revised.revision = true;
                events.eventFound (revised);
            }

            State& state;
            EventSink& events;
        };

        /** Takes back the events told early that the blocks before coreEnd, now settled,
            did not confirm: the wider view holds no glitch there. */
        void withdrawUnconfirmed (juce::int64 coreEnd, bool atEnd, EventSink& events)
        {
            const auto settled = atEnd ? std::numeric_limits<juce::uint64>::max()
                                       : settings.tone.start + (juce::uint64) (juce::jmax ((juce::int64) 0, coreEnd - 4) * blockSize);

            // A second look adds events behind the first look's: all of them are gone through.
            for (auto told = toldEarly.begin(); told != toldEarly.end();)
            {
                if (told->position >= settled)
                {
                    ++told;
                    continue;
                }

                auto withdrawn = *told;
                told = toldEarly.erase (told);
                withdrawn.revision = true;
                withdrawn.withdrawn = true;
                events.eventFound (withdrawn);
            }
        }

        void analyseReadyBatches (EventSink& events, bool atEnd)
        {
            while (processedBlocks < fittedBlocks && (atEnd || fittedBlocks >= processedBlocks + coreBlocks + margin))
            {
                const auto coreEnd = juce::jmin (processedBlocks + coreBlocks, fittedBlocks);
                ConfirmingSink confirming (*this, events);
                analyseBatch (processedBlocks, coreEnd, juce::jmin (fittedBlocks, coreEnd + margin), std::numeric_limits<juce::int64>::max(),
                              settings.tellEarly ? confirming : events, lastJump);
                processedBlocks = coreEnd;
                withdrawUnconfirmed (coreEnd, false, events);

                const auto oldest = (processedBlocks - margin - itemBlocks) * blockSize;

                while (! runs.empty() && ! runs.front().open
                       && (juce::int64) (runs.front().end - settings.tone.start) < oldest - groupingSamples)
                    runs.pop_front();

                while (! quietRuns.empty() && ! quietRuns.front().open
                       && (juce::int64) (quietRuns.front().end - settings.tone.start) < oldest - blockSize)
                    quietRuns.pop_front();

                while (! nonFiniteRuns.empty() && ! nonFiniteRuns.front().open
                       && (juce::int64) (nonFiniteRuns.front().end - settings.tone.start) < oldest - groupingSamples)
                    nonFiniteRuns.pop_front();
            }

            if (atEnd)
                withdrawUnconfirmed (fittedBlocks, true, events);
        }

        /** Window arrays: index j is block windowStart + j. */
        juce::int64 windowStart = 0;
        int windowSize = 0;
        std::vector<double> noise, phase, level, offset, amplitude;
        std::vector<ToneFitCoefficients> fits;
        std::vector<char> disturbed, mayHit, usable;
        PrefixSums sums;
        // per span and series (phase, level): the step at each block, its scale, its score
        static constexpr double notMeasured = -2.0;
        PrefixSums wholeWindow;   // of 33 usable blocks: what a span's test has when no block is missing
        juce::int64 firstChunk = 0;
        std::array<std::array<std::vector<double>, 2>, spans.size()> steps, scores, spreads, chunkScales;   // the last two per chunk
        std::array<std::vector<double>, spans.size()> theoryScales;
        std::array<std::vector<char>, spans.size()> validSteps;
        std::vector<double> blockDeviations;   // how much one block's phase or log level varies with the noise alone
        std::vector<double> allowances;        // per segment: how unevenly the noise runs around it (notMeasured till asked)
        std::vector<double> stretchLevels;     // per segment: the log noise level of the stretch around it (infinite till asked)

        /** Analyses the blocks coreStart..coreEnd with the blocks around them up to
            windowEnd and tells their events; returns as buildEvents does. */
        juce::int64 analyseBatch (juce::int64 coreStart, juce::int64 coreEnd, juce::int64 windowEnd, juce::int64 openFrom, EventSink& events,
                                  std::optional<Event>& lastJumpTold)
        {
            windowStart = juce::jmax ((juce::int64) 0, coreStart - margin);
            windowSize = (int) (windowEnd - windowStart);

            measureNoise();
            refitBlocks();
            measurePhaseAndLevel();
            measureSteps();

            const auto itemsFrom = (int) (juce::jmax (windowStart, coreStart - itemBlocks) - windowStart);
            const auto itemsTo = (int) (juce::jmin (windowEnd, coreEnd + itemBlocks) - windowStart);
            auto items = findItems (itemsFrom, itemsTo);
            return buildEvents (items, coreStart, coreEnd, openFrom, events, lastJumpTold);
        }

        void measureNoise()
        {
            const auto firstSegment = windowStart / segmentBlocks;
            const auto lastSegment = (windowStart + windowSize - 1) / segmentBlocks;
            std::vector<double> segmentRms ((size_t) (lastSegment - firstSegment + 1), -1.0);

            for (auto segment = firstSegment; segment <= lastSegment; ++segment)
            {
                double squares = 0.0;
                int count = 0;

                for (auto i = juce::jmax (windowStart, segment * segmentBlocks);
                     i < juce::jmin (windowStart + windowSize, (segment + 1) * segmentBlocks); ++i)
                {
                    const auto& b = block (i);

                    if (b.fitted && ! b.zeros && b.numSamples == blockSize)
                    {
                        squares += (double) b.sigma * b.sigma;
                        ++count;
                    }
                }

                if (count > 0)
                    segmentRms[(size_t) (segment - firstSegment)] = std::sqrt (squares / count);
            }

            noise.assign ((size_t) windowSize, noiseFloor);
            std::vector<double> around;
            allowances.assign ((size_t) (lastSegment - firstSegment + 1), notMeasured);
            stretchLevels.assign ((size_t) (lastSegment - firstSegment + 1), std::numeric_limits<double>::infinity());

            for (auto segment = firstSegment; segment <= lastSegment; ++segment)
            {
                around.clear();

                for (auto s = juce::jmax (firstSegment, segment - segmentReach); s <= juce::jmin (lastSegment, segment + segmentReach); ++s)
                    if (segmentRms[(size_t) (s - firstSegment)] >= 0.0)
                        around.push_back (segmentRms[(size_t) (s - firstSegment)]);

                if (around.empty())
                    continue;

                const auto local = juce::jmax ((double) noiseFloor, medianOf (around));

                for (auto i = juce::jmax (windowStart, segment * segmentBlocks);
                     i < juce::jmin (windowStart + windowSize, (segment + 1) * segmentBlocks); ++i)
                    noise[(size_t) (i - windowStart)] = local;
            }
        }

        /** How far a sample may leave its block's fit before it is a hit: hitThreshold
            times the local noise, and more where the noise's own level runs unevenly from
            block to block (a lossy codec's, frame by frame). The unevenness is measured
            only where a block comes near the threshold: most never do. */
        double hitLevel (int j)
        {
            const auto plain = hitThreshold * noise[(size_t) j];

            return block (windowStart + j).largestResidual <= plain ? plain : plain * allowanceAt (j);
        }

        double allowanceAt (int j)
        {
            const auto segment = (windowStart + j) / segmentBlocks;
            auto& allowance = allowances[(size_t) (segment - windowStart / segmentBlocks)];

            if (allowance == notMeasured)
                allowance = unevenness (segment);

            return allowance;
        }

        /** How far above its median the noise around a segment runs by itself, from the
            log residual RMS of the whole blocks of tone within reach, each beside the
            level of the stretch around its own segment: what changes slowly (a distorted
            tone's harmonics beating against the block length, wow) that level follows,
            and only what changes from block to block counts. */
        double unevenness (juce::int64 segment)
        {
            const auto first = juce::jmax (windowStart / segmentBlocks, segment - spreadReach);
            const auto last = juce::jmin ((windowStart + windowSize - 1) / segmentBlocks, segment + spreadReach);
            std::vector<double> deviations;

            for (auto s = first; s <= last; ++s)
            {
                const auto around = stretchLogLevel (s);

                for (const auto blockLevel : blockLogLevels (s))
                    deviations.push_back (blockLevel - around);
            }

            return unevenNoiseAllowance (deviations, blockSize);
        }

        /** The log residual RMS of the whole blocks of tone in a segment, none below what
            the file can show (rounding's own unevenness is none). */
        std::vector<double> blockLogLevels (juce::int64 segment)
        {
            std::vector<double> levels;

            for (auto i = juce::jmax (windowStart, segment * segmentBlocks); i < juce::jmin (windowStart + windowSize, (segment + 1) * segmentBlocks); ++i)
                if (const auto& b = block (i); b.fitted && ! b.zeros && b.numSamples == blockSize)
                    levels.push_back (std::log (juce::jmax ((double) b.sigma, noiseFloor)));

            return levels;
        }

        /** The median over the segments within segmentReach of their median block log
            levels: a glitch's blocks move neither. */
        double stretchLogLevel (juce::int64 segment)
        {
            auto& stretch = stretchLevels[(size_t) (segment - windowStart / segmentBlocks)];

            if (std::isinf (stretch))
            {
                std::vector<double> medians;

                for (auto s = juce::jmax (windowStart / segmentBlocks, segment - segmentReach);
                     s <= juce::jmin ((windowStart + windowSize - 1) / segmentBlocks, segment + segmentReach); ++s)
                    if (auto levels = blockLogLevels (s); ! levels.empty())
                        medians.push_back (median (std::move (levels)));

                stretch = median (std::move (medians));
            }

            return stretch;
        }

        /** Fits a block with hits again without its largest samples, so that a click does
            not bend the fit it is measured against. A block that still has hits is
            disturbed: its phase and level say nothing about the tone. */
        void refitBlocks()
        {
            fits.resize ((size_t) windowSize);
            disturbed.assign ((size_t) windowSize, 0);
            mayHit.assign ((size_t) windowSize, 0);
            std::vector<float> residuals ((size_t) blockSize);

            for (int j = 0; j < windowSize; ++j)
            {
                const auto& b = block (windowStart + j);
                fits[(size_t) j] = b.fit;
                if (! b.fitted)
                    continue;

                const auto threshold = hitLevel (j);

                if (b.largestResidual <= threshold)
                    continue;

                mayHit[(size_t) j] = 1;
                const auto* x = slot (windowStart + j);
                auto use = usableSamples (x, b.numSamples);
                auto fit = b.fit;
                bool hits = false;

                for (int pass = 0;; ++pass)
                {
                    int largest = -1;
                    hits = false;

                    for (int k = 0; k < b.numSamples; ++k)
                    {
                        residuals[(size_t) k] = use[(size_t) k] ? (float) (x[k] - fitter.evaluate (fit, k)) : 0.0f;

                        if (std::abs (residuals[(size_t) k]) > threshold)
                        {
                            hits = true;

                            if (largest < 0 || std::abs (residuals[(size_t) k]) > std::abs (residuals[(size_t) largest]))
                                largest = k;
                        }
                    }

                    if (! hits || pass == maximumRefits)
                        break;

                    use[(size_t) largest] = false;

                    if (! fitter.fitSubset (x, use, fit))
                        break;
                }

                fits[(size_t) j] = fit;
                disturbed[(size_t) j] = hits ? 1 : 0;
            }
        }

        void measurePhaseAndLevel()
        {
            phase.assign ((size_t) windowSize, 0.0);
            level.assign ((size_t) windowSize, 0.0);
            offset.assign ((size_t) windowSize, 0.0);
            amplitude.assign ((size_t) windowSize, 0.0);
            usable.assign ((size_t) windowSize, 0);
            blockDeviations.assign ((size_t) windowSize, 0.0);

            // Phases are unwrapped over usable blocks only: what a dropout or a burst
            // leaves in between would otherwise add turns at random.
            int previous = -1;
            double previousRaw = 0.0;

            for (int j = 0; j < windowSize; ++j)
            {
                const auto& b = block (windowStart + j);
                const auto& fit = fits[(size_t) j];
                const auto power = fit.values[0] * fit.values[0] + fit.values[1] * fit.values[1];
                amplitude[(size_t) j] = std::sqrt (power);
                offset[(size_t) j] = fit.offset();
                level[(size_t) j] = 0.5 * std::log (juce::jmax (1.0e-60, power));

                const auto raw = wrapPhase (fit.centrePhase() - b.theta);
                usable[(size_t) j] = b.fitted && ! b.zeros && ! disturbed[(size_t) j] && b.numSamples == blockSize
                                  && amplitude[(size_t) j] >= weakBlockLevel * settings.tone.amplitude;

                const auto reference = usable[(size_t) j] ? amplitude[(size_t) j] : settings.tone.amplitude;
                // A clipped block is fitted on what is left between the rails: the fewer
                // samples, and the more alike, the less its phase and level say.
                const auto kept = (double) (b.numSamples - b.clipped) / blockSize;
                blockDeviations[(size_t) j] = blockDeviation (noise[(size_t) j], reference) / (kept * kept);

                if (! usable[(size_t) j])
                {
                    phase[(size_t) j] = previous >= 0 ? phase[(size_t) previous] : raw;
                    continue;
                }

                phase[(size_t) j] = previous >= 0 ? phase[(size_t) previous] + wrapPhase (raw - previousRaw) : raw;
                previous = j;
                previousRaw = raw;
            }

            sums.build (phase, level, usable);
        }

        /** How much one block's phase (in radians) or log level varies: with the noise, but
            never less than the fit's own rounding. The fits are single precision, so their
            coefficients carry the rounding of a sum of blockSize products: a nearly
            noise-free tone (24 bits, floating point) would otherwise show that rounding as
            steps a few millionths of a sample large. */
        double blockDeviation (double noiseRms, double toneAmplitude) const noexcept
        {
            return juce::jmax (noiseRms / (toneAmplitude * std::sqrt (0.5 * blockSize)), fitPrecision);
        }

        void measureSteps()
        {
            firstChunk = windowStart / chunkBlocks;
            const auto numChunks = (size_t) ((windowStart + windowSize - 1) / chunkBlocks - firstChunk + 1);

            // The short block at the end of the stretch has no phase of its own; a window
            // that has it would be one block shorter on one side, and a drifting tone would
            // look like a step there.
            const auto stepEnd = block (windowStart + windowSize - 1).numSamples < blockSize ? windowSize - 1 : windowSize;

            for (size_t si = 0; si < spans.size(); ++si)
            {
                const auto span = spans[si];
                const auto needed = juce::jmax (2, (3 * span + 3) / 4);
                const auto wholeWindowDeviation = std::sqrt (measureJumps (wholeWindow, 0, span, span + 1, 2 * span + 1).varianceFactor);
                auto& valid = validSteps[si];
                auto& theory = theoryScales[si];
                valid.assign ((size_t) windowSize, 0);
                theory.resize ((size_t) windowSize);

                for (size_t series = 0; series < 2; ++series)
                {
                    steps[si][series].assign ((size_t) windowSize, 0.0);
                    spreads[si][series].assign (numChunks, notMeasured);
                    chunkScales[si][series].assign (numChunks, notMeasured);
                }

                // With every block of both sides usable, as nearly always, the means and
                // slopes need no division: the sides' index sums are known.
                const auto inverseSpan = 1.0 / span;
                const auto slopeToJump = (span + 1.0) * 6.0 / (span * (span * (double) span - 1.0));

                for (int j = span; j + span < stepEnd; ++j)
                {
                    const auto l0 = (size_t) (j - span), l1 = (size_t) j, r0 = (size_t) (j + 1), r1 = (size_t) (j + span + 1);

                    if (sums.count[l1] - sums.count[l0] == span && sums.count[r1] - sums.count[r0] == span)
                    {
                        const auto leftCentre = j - 0.5 * (span + 1), rightCentre = j + 0.5 * (span + 1);
                        const auto jump = [&] (const std::vector<double>& value, const std::vector<double>& indexValue) {
                            const auto left = value[l1] - value[l0], right = value[r1] - value[r0];
                            const auto sxy = indexValue[l1] - indexValue[l0] - leftCentre * left + indexValue[r1] - indexValue[r0] - rightCentre * right;
                            return (right - left) * inverseSpan - sxy * slopeToJump;
                        };

                        valid[(size_t) j] = 1;
                        steps[si][0][(size_t) j] = jump (sums.phase, sums.indexPhase);
                        steps[si][1][(size_t) j] = jump (sums.level, sums.indexLevel);
                        theory[(size_t) j] = blockDeviations[(size_t) j] * wholeWindowDeviation;
                        continue;
                    }

                    const auto jumps = measureJumps (sums, j - span, j, j + 1, j + span + 1);

                    if (jumps.leftCount < needed || jumps.rightCount < needed)
                        continue;

                    valid[(size_t) j] = 1;
                    steps[si][0][(size_t) j] = jumps.phase;
                    steps[si][1][(size_t) j] = jumps.level;
                    theory[(size_t) j] = blockDeviations[(size_t) j] * std::sqrt (jumps.varianceFactor);
                }

                // A step within what the noise allows scores below the threshold whatever
                // the stretch around shows, and no higher score can lose to it: its score is
                // left at 0. Only the others need the spreads around them.
                for (size_t series = 0; series < 2; ++series)
                {
                    const auto& step = steps[si][series];
                    auto& score = scores[si][series];
                    score.assign ((size_t) windowSize, 0.0);

                    for (int j = 0; j < windowSize; ++j)
                        if (valid[(size_t) j] != 0 && std::abs (step[(size_t) j]) > stepThreshold * theory[(size_t) j])
                            score[(size_t) j] = std::abs (step[(size_t) j]) / juce::jmax (theory[(size_t) j], empiricalScale (si, series, j));
                }
            }
        }

        /** The spread of a span's steps around a block, from the chunks within reach: the
            median of their robust spreads, or infinity where too few steps were measured. */
        double empiricalScale (size_t si, size_t series, int j)
        {
            const auto chunk = (windowStart + j) / chunkBlocks;
            auto& scale = chunkScales[si][series][(size_t) (chunk - firstChunk)];

            if (scale == notMeasured)
            {
                const auto lastChunk = (windowStart + windowSize - 1) / chunkBlocks;
                std::vector<double> around;

                for (auto c = juce::jmax (firstChunk, chunk - chunkReach); c <= juce::jmin (lastChunk, chunk + chunkReach); ++c)
                    if (const auto spread = chunkSpread (si, series, c); spread >= 0.0)
                        around.push_back (spread);

                scale = around.empty() ? std::numeric_limits<double>::infinity() : medianOf (around);
            }

            return scale;
        }

        /** The robust spread of a chunk's steps (every other one: neighbours share most of
            their blocks), or -1 when it holds too few. What looks like a step against the
            noise alone is left out, with its reach, unless it fills most of the chunk: then
            it is how this tone wanders, and the spread must show it. */
        double chunkSpread (size_t si, size_t series, juce::int64 chunk)
        {
            auto& spread = spreads[si][series][(size_t) (chunk - firstChunk)];

            if (spread != notMeasured)
                return spread;

            const auto span = spans[si];
            const auto& valid = validSteps[si];
            const auto& step = steps[si][series];
            const auto& theory = theoryScales[si];
            const auto from = (int) (juce::jmax (windowStart, chunk * chunkBlocks) - windowStart);
            const auto to = (int) (juce::jmin (windowStart + windowSize, (chunk + 1) * chunkBlocks) - windowStart);
            const auto againstNoise = [&] (int i) {
                const auto magnitude = std::abs (step[(size_t) i]);
                return valid[(size_t) i] != 0 && magnitude > stepThreshold * theory[(size_t) i] ? magnitude / theory[(size_t) i] : 0.0;
            };

            std::vector<char> excluded ((size_t) (to - from), 0);

            for (int j = juce::jmax (0, from - span - 1); j < juce::jmin (windowSize, to + span + 1); ++j)
                if (againstNoise (j) > stepThreshold && isLocalPeak (j, span, againstNoise))
                    for (int i = juce::jmax (from, j - span - 1); i <= juce::jmin (to - 1, j + span + 1); ++i)
                        excluded[(size_t) (i - from)] = 1;

            int validCount = 0, excludedCount = 0;

            for (int j = from; j < to; ++j)
            {
                validCount += valid[(size_t) j];
                excludedCount += valid[(size_t) j] & excluded[(size_t) (j - from)];
            }

            const bool exclude = excludedCount * 2 <= validCount;
            std::vector<double> values;

            for (int j = from + (int) ((windowStart + from) % 2); j < to; j += 2)
                if (valid[(size_t) j] != 0 && ! (exclude && excluded[(size_t) (j - from)] != 0))
                    values.push_back (std::abs (step[(size_t) j]));

            spread = (int) values.size() >= minimumChunkValues ? robustSpread (values) : -1.0;
            return spread;
        }

        template <typename Score>
        bool isLocalPeak (int j, int span, Score score) const
        {
            const auto value = score (j);

            for (int i = juce::jmax (0, j - span); i <= juce::jmin (windowSize - 1, j + span); ++i)
                if (i != j && score (i) > value)
                    return false;

            return true;
        }

        //==============================================================================
        std::vector<Item> findItems (int from, int to)
        {
            std::vector<Item> items;
            const auto blockStart = [this] (int j) { return (windowStart + j) * blockSize; };

            for (int j = from; j < to; ++j)
            {
                double best = 0.0, effect = 0.0;

                for (size_t si = 0; si < spans.size(); ++si)
                    for (size_t series = 0; series < 2; ++series)
                    {
                        const auto& score = scores[si][series];

                        if (score[(size_t) j] > stepThreshold && score[(size_t) j] > best
                            && isLocalPeak (j, spans[si], [&] (int i) { return score[(size_t) i]; }))
                        {
                            best = score[(size_t) j];
                            effect = amplitude[(size_t) j] * std::abs (steps[si][series][(size_t) j]);
                        }
                    }

                if (best > 0.0)
                    items.push_back ({ blockStart (j), blockStart (j) + blockSize - 1,
                                       juce::jmax (groupingSamples, (juce::int64) 2 * blockSize), ItemKind::step, (float) effect, best });

                if (mayHit[(size_t) j])
                    addHits (j, items);
            }

            // What lies next to a run of zeros (or of samples that were no numbers) belongs
            // to that run, told on its own.
            // The edges of a quiet stretch are known to a block.
            const auto nearRun = [this] (const Item& item) {
                for (const auto* list : { &runs, &nonFiniteRuns, &quietRuns })
                    for (const auto& run : *list)
                    {
                        const auto reach = list == &quietRuns ? juce::jmax (groupingSamples, (juce::int64) blockSize) : groupingSamples;
                        const auto start = (juce::int64) (run.start - settings.tone.start) - reach;
                        const auto end = run.open ? std::numeric_limits<juce::int64>::max()
                                                  : (juce::int64) (run.end - settings.tone.start) + reach;

                        if (item.last >= start && item.first < end)
                            return true;
                    }

                return false;
            };

            items.erase (std::remove_if (items.begin(), items.end(), nearRun), items.end());
            std::sort (items.begin(), items.end(), [] (const Item& a, const Item& b) { return a.first < b.first; });
            dropTails (items);
            return items;
        }

        /** What a chain's filters make of a glitch after it is part of it: a DC blocker's
            slow return to zero after a click, a dropout or a jump of the tone, and the
            ringing of a steep filter. Whatever follows a glitch within tailSeconds and moves
            the samples by less than tailShare of what the glitch did is left out, and so is
            what follows a stretch where the tone was gone (the tone's amplitude). */
        void dropTails (std::vector<Item>& items) const
        {
            const auto tail = (juce::int64) std::ceil (tailSeconds * settings.sampleRate);
            std::vector<std::pair<juce::int64, float>> causes;   // where a glitch ends, how much it moved the samples

            for (const auto* list : { &runs, &quietRuns })
                for (const auto& run : *list)
                    if (! run.open)
                        causes.push_back ({ (juce::int64) (run.end - settings.tone.start), (float) settings.tone.amplitude });

            std::vector<Item> kept;

            for (const auto& item : items)
            {
                const auto size = std::abs (item.residual);
                const auto inTail = std::any_of (causes.begin(), causes.end(), [&] (const std::pair<juce::int64, float>& cause) {
                    return item.first > cause.first && item.first - cause.first <= tail && size < tailShare * cause.second;
                });

                if (inTail)
                    continue;

                kept.push_back (item);
                causes.push_back ({ item.last, size });
            }

            items = std::move (kept);
        }

        /** The samples of a block that leave the tone. In a disturbed block each sample is
            measured against the fits of the nearest whole blocks before and after as well,
            and the closest counts: so a burst's hits start where it starts, and a jump's
            where it jumps. */
        void addHits (int j, std::vector<Item>& items)
        {
            const auto& b = block (windowStart + j);
            const auto* x = slot (windowStart + j);
            const auto threshold = hitLevel (j);

            const auto findNeighbour = [this] (int from, int direction) {
                for (int i = from, n = 0; i >= 0 && i < windowSize && n < neighbourSearch; i += direction, ++n)
                    if (block (windowStart + i).fitted && ! block (windowStart + i).zeros && ! disturbed[(size_t) i])
                        return i;

                return -1;
            };

            const auto before = disturbed[(size_t) j] ? findNeighbour (j - 1, -1) : -1;
            const auto after = disturbed[(size_t) j] ? findNeighbour (j + 1, 1) : -1;

            for (int k = 0; k < b.numSamples; ++k)
            {
                if (onRail (x[k]))
                    continue;

                const auto own = x[k] - fitter.evaluate (fits[(size_t) j], k);
                auto closest = std::abs (own);

                for (auto neighbour : { before, after })
                    if (neighbour >= 0)
                        closest = juce::jmin (closest, std::abs (x[k] - fitter.extrapolate (fits[(size_t) neighbour], (double) ((j - neighbour) * blockSize + k) - fitter.getCentre())));

                if (closest > threshold)
                {
                    const auto position = (windowStart + j) * blockSize + k;
                    items.push_back ({ position, position, hitReach, ItemKind::hit, (float) (own < 0.0 ? -closest : closest), 0.0 });
                }
            }
        }

        /** Tells the events that start in the core; returns coreEnd, or the first block of
            the first one that still runs at or past openFrom (left untold). Fresh blocks
            (an openFrom) also tell an event that started before the core and runs into it:
            the blocks since may have found it an earlier start than the look that left it. */
        juce::int64 buildEvents (const std::vector<Item>& items, juce::int64 coreStart, juce::int64 coreEnd, juce::int64 openFrom, EventSink& events,
                                 std::optional<Event>& lastJumpTold)
        {
            const auto fresh = openFrom != std::numeric_limits<juce::int64>::max();

            for (size_t first = 0; first < items.size();)
            {
                auto last = first;
                auto end = items[first].last;
                auto reach = items[first].reach;
                auto lastHit = items[first].kind == ItemKind::hit ? std::optional<juce::int64> (items[first].last) : std::nullopt;

                while (last + 1 < items.size())
                {
                    const auto& next = items[last + 1];
                    const auto withinReach = next.first - end <= juce::jmax (reach, next.reach);

                    if (! withinReach && ! (lastHit && next.kind == ItemKind::hit && residualStaysRaised (*lastHit, next.first)))
                        break;

                    ++last;
                    end = juce::jmax (end, next.last);
                    reach = next.reach;

                    if (next.kind == ItemKind::hit)
                        lastHit = lastHit ? juce::jmax (*lastHit, next.last) : next.last;
                }

                const auto firstBlock = items[first].first / blockSize;
                const auto startsInCore = firstBlock >= coreStart || (fresh && firstBlock >= processedBlocks && end / blockSize >= coreStart);

                if (startsInCore && firstBlock < coreEnd)
                {
                    if (end / blockSize >= openFrom)
                        return firstBlock;

                    if (const auto event = classify (items.data() + first, items.data() + last + 1); event && ! repeatsLastJump (*event, lastJumpTold))
                        events.eventFound (*event);
                }

                first = last + 1;
            }

            return coreEnd;
        }

        /** Whether the samples between two hits stay off the tone: a burst of noise puts
            only its peaks over the hit threshold, but raises the residual all through it,
            while distinct glitches have no more than the tone's own noise between them. */
        bool residualStaysRaised (juce::int64 after, juce::int64 before)
        {
            if (before - after > burstGapSamples)
                return false;

            double squares = 0.0, expected = 0.0;

            for (auto n = after + 1; n < before; ++n)
            {
                const auto j = (int) (n / blockSize - windowStart);
                const auto k = (int) (n % blockSize);

                if (j < 0 || j >= windowSize || ! block (windowStart + j).fitted || k >= block (windowStart + j).numSamples)
                    return false;

                const auto x = slot (windowStart + j)[k];

                if (onRail (x))
                    continue;

                const auto residual = x - fitter.evaluate (fits[(size_t) j], k);
                squares += residual * residual;
                expected += noise[(size_t) j] * noise[(size_t) j];
            }

            return expected > 0.0 && squares > raisedResidual * raisedResidual * expected;
        }

        /** The same jump of the tone, told again: a DC blocker's answer to a jump leaves
            disturbed blocks a few blocks on, whose stretch measures the same jump. A jump
            of the same type and size within a step test's reach of the last one is it. Each
            look at fresh blocks keeps a last jump of its own, so that the full look still
            tells (and so confirms) what an early one told. */
        bool repeatsLastJump (const Event& event, std::optional<Event>& lastTold) const
        {
            const auto isJump = event.type == EventType::drop || event.type == EventType::repeat
                             || event.type == EventType::lostSamples || event.type == EventType::gainStep;

            if (! isJump)
                return false;

            const auto repeats = lastTold && lastTold->type == event.type
                              && event.position - lastTold->position <= (juce::uint64) (2 * maximumSpan * blockSize)
                              && std::abs (event.size - lastTold->size) <= 0.02 * std::abs (lastTold->size);

            if (! repeats)
                lastTold = event;

            return repeats;
        }

        std::optional<Event> classify (const Item* begin, const Item* end)
        {
            std::optional<juce::int64> firstHit, lastHit;
            const Item* largestHit = nullptr;
            const Item* strongestStep = nullptr;

            for (auto* item = begin; item != end; ++item)
            {
                if (item->kind == ItemKind::hit)
                {
                    firstHit = firstHit ? juce::jmin (*firstHit, item->first) : item->first;
                    lastHit = lastHit ? juce::jmax (*lastHit, item->last) : item->last;

                    if (largestHit == nullptr || std::abs (item->residual) > std::abs (largestHit->residual))
                        largestHit = item;
                }
                else if (strongestStep == nullptr || item->score > strongestStep->score)
                {
                    strongestStep = item;
                }
            }

            const auto toWindow = [this] (juce::int64 sample) { return (int) (sample / blockSize - windowStart); };
            const auto from = firstHit ? toWindow (*firstHit) : toWindow (strongestStep->first);
            const auto to = firstHit ? toWindow (*lastHit) : from;

            Event event;
            event.channel = settings.channel + 1;

            // A jump beside a hit that moves the samples by a small share of what the hit
            // did is how the chain's filters answered the hit, not a jump of the tone.
            const auto jump = measureJump (from, to);
            const auto answersHit = jump && largestHit != nullptr
                                 && settings.tone.amplitude * juce::jmax (std::abs (wrapPhase (jump->phase)), std::abs (jump->level))
                                        < tailShare * std::abs (largestHit->residual);

            if (jump && ! answersHit)
            {
                const auto [phaseJump, levelJump, span, isPhase] = *jump;
                event.position = settings.tone.start + (juce::uint64) locateChange (from, to, span);

                if (isPhase)
                {
                    const auto count = wrapPhase (phaseJump) / omega;
                    event.type = std::abs (count - 1.0) < oneSampleTolerance ? EventType::drop
                               : std::abs (count + 1.0) < oneSampleTolerance ? EventType::repeat
                                                                             : EventType::lostSamples;
                    event.size = count;
                }
                else
                {
                    event.type = EventType::gainStep;
                    event.size = levelJump * 20.0 / std::log (10.0);
                }

                return event;
            }

            if (! firstHit)
                return {};

            event.position = settings.tone.start + (juce::uint64) *firstHit;
            event.length = (juce::uint64) (*lastHit - *firstHit + 1);
            event.type = event.length <= 3 ? EventType::click : EventType::burst;
            event.size = largestHit->residual;
            return event;
        }

        struct Jump
        {
            double phase, level;
            int span;
            bool isPhase;
        };

        /** The phase and level steps across the blocks from..to, measured from the usable
            blocks on either side at the span that shows the clearer step; nothing when
            neither stands out. */
        std::optional<Jump> measureJump (int from, int to)
        {
            struct SpanJumps
            {
                Jumps jumps;
                std::array<double, 2> values {}, scales {};
                double toneAmplitude = 0.0;
                bool measured = false;
            };

            std::array<SpanJumps, spans.size()> seen {};

            for (size_t si = 0; si < spans.size(); ++si)
            {
                const auto span = spans[si];
                const auto leftFrom = juce::jmax (0, from - span), rightTo = juce::jmin (windowSize, to + 1 + span);
                auto& at = seen[si];
                at.jumps = measureJumps (sums, leftFrom, from, to + 1, rightTo);

                if (at.jumps.leftCount < 2 || at.jumps.rightCount < 2)
                    continue;

                at.measured = true;
                at.toneAmplitude = std::exp (at.jumps.meanLevel);
                const auto theory = blockDeviation (noise[(size_t) from], at.toneAmplitude) * std::sqrt (at.jumps.varianceFactor);
                at.values = { at.jumps.phase, at.jumps.level };
                at.scales = { juce::jmax (theory, empiricalScale (si, 0, from)), juce::jmax (theory, empiricalScale (si, 1, from)) };
            }

            // A step is as large seen from near as from further off; the bend of a smooth
            // change (a gain rider's ramp, wow) grows with the span it is seen across. So a
            // jump counts where the spans next to its own see it as large, within half of
            // it and their noise.
            const auto isStep = [&seen] (size_t si, size_t series) {
                const auto value = seen[si].values[series];

                for (const auto other : { si - 1, si + 1 })
                    if (other < seen.size() && seen[other].measured
                        && std::abs (seen[other].values[series] - value) > 0.5 * std::abs (value) + 3.0 * juce::jmin (seen[other].scales[series], seen[si].scales[series]))
                        return false;

                return true;
            };

            std::optional<Jump> best;
            double bestScore = 0.0;

            for (size_t si = 0; si < spans.size(); ++si)
            {
                const auto& at = seen[si];

                if (! at.measured)
                    continue;

                // A step that moves no sample by more than two LSBs is below what the file
                // can show: an undithered tone of a few samples' period rounds a zero
                // crossing one way or the other as its phase accumulates, and the fit reads
                // that flip of one LSB as a step of the tone by up to about as much.
                const auto shows = [&] (double change) { return at.toneAmplitude * change > 4.0 * noiseFloor; };
                const auto phaseScore = shows (std::abs (at.jumps.phase)) && isStep (si, 0) ? std::abs (at.jumps.phase) / at.scales[0] : 0.0;
                const auto levelScore = shows (std::abs (std::expm1 (at.jumps.level))) && isStep (si, 1) ? std::abs (at.jumps.level) / at.scales[1] : 0.0;

                if (juce::jmax (phaseScore, levelScore) > bestScore)
                {
                    bestScore = juce::jmax (phaseScore, levelScore);
                    best = Jump { at.jumps.phase, at.jumps.level, spans[si], phaseScore >= levelScore };
                }
            }

            if (bestScore < typeThreshold)
                return {};

            return best;
        }

        /** Where the tone changes: the sample that splits the stretch around blocks
            from..to best between the tone before (fitted to the usable blocks on the left)
            and the tone after (to those on the right). A small jump of a low tone moves its
            samples by little, so each side's tone is fitted sample by sample with what else
            the chain leaves beside it: its offset, a change of level across the side (a
            gain rider) and its second and third harmonics (a distorting stage), which
            would otherwise outweigh the jump and pull the split by up to periods. */
        juce::int64 locateChange (int from, int to, int span)
        {
            const auto regionFrom = juce::jmax (0, from - 2);
            const auto regionTo = juce::jmin (windowSize, to + 3);
            const auto regionStart = (windowStart + regionFrom) * blockSize;
            const auto centre = fitter.getCentre();
            // Blocks from the middle of the stretch, in units of span: the level's slope term.
            const auto middle = 0.5 * (regionFrom + regionTo);
            // Only harmonics below half the rate, clear of it: above, they alias onto other terms.
            const auto belowHalfRate = [this] (int harmonic) { return harmonic * omega < 0.9 * juce::MathConstants<double>::pi; };
            const auto harmonics = belowHalfRate (3) ? 3 : (belowHalfRate (2) ? 2 : 1);
            const auto terms = (size_t) (3 + 2 * harmonics);

            struct Model
            {
                double slope = 0.0, intercept = 0.0;
                std::vector<double> coefficients;
                bool valid = false;
            };

            const auto basisAt = [&] (const Model& m, int j, int k, std::vector<double>& basis) {
                const auto at = j + (k - centre) / blockSize;
                const auto phi = block (windowStart + j).theta + omega * (k - centre) + m.intercept + m.slope * at;
                const auto t = (at - middle) / span;
                basis[0] = 1.0;
                basis[1] = std::cos (phi);
                basis[2] = std::sin (phi);
                basis[3] = t * basis[1];
                basis[4] = t * basis[2];

                for (int h = 2; h <= harmonics; ++h)
                {
                    basis[(size_t) (2 * h + 1)] = std::cos (h * phi);
                    basis[(size_t) (2 * h + 2)] = std::sin (h * phi);
                }
            };

            const auto counts = [this] (int j, int k) { return k < block (windowStart + j).numSamples && ! onRail (slot (windowStart + j)[k]); };

            // The usable blocks nearest the stretch on one side, up to sideBlocks of them
            // within the span.
            const auto sideOf = [&] (int nearest, int direction) {
                std::vector<int> side;

                for (int j = nearest, n = 0; n < span && j >= 0 && j < windowSize && (int) side.size() < sideBlocks; j += direction, ++n)
                    if (usable[(size_t) j])
                        side.push_back (j);

                return side;
            };

            const auto fitSide = [&] (const std::vector<int>& side) {
                Model model;
                double n = 0.0, sumI = 0.0, sumP = 0.0, sumII = 0.0, sumIP = 0.0;

                for (const auto j : side)
                {
                    n += 1.0;
                    sumI += j;
                    sumP += phase[(size_t) j];
                    sumII += (double) j * j;
                    sumIP += j * phase[(size_t) j];
                }

                if (n < 2.0)
                    return model;

                const auto sxx = sumII - sumI * sumI / n;
                model.slope = sxx > 0.0 ? (sumIP - sumI * sumP / n) / sxx : 0.0;
                model.intercept = (sumP - model.slope * sumI) / n;

                // The side's samples against the tone that its blocks' phases follow.
                std::vector<double> gram (terms * terms, 0.0), projection (terms, 0.0), basis (terms);

                for (const auto j : side)
                {
                    const auto* x = slot (windowStart + j);

                    for (int k = 0; k < blockSize; ++k)
                    {
                        if (! counts (j, k))
                            continue;

                        basisAt (model, j, k, basis);

                        for (size_t r = 0; r < terms; ++r)
                        {
                            projection[r] += basis[r] * x[k];

                            for (size_t c = 0; c <= r; ++c)
                                gram[r * terms + c] += basis[r] * basis[c];
                        }
                    }
                }

                for (size_t r = 0; r < terms; ++r)
                    for (size_t c = 0; c < r; ++c)
                        gram[c * terms + r] = gram[r * terms + c];

                model.valid = solveSymmetricSystem (std::move (gram), projection);
                model.coefficients = std::move (projection);
                return model;
            };

            const auto before = fitSide (sideOf (regionFrom - 1, -1));
            const auto after = fitSide (sideOf (regionTo, 1));

            if (! before.valid || ! after.valid)
                return (windowStart + from) * blockSize;

            // The square errors of both tones, sample by sample.
            const auto length = (size_t) ((regionTo - regionFrom) * blockSize);
            std::vector<double> errorBefore (length + 1, 0.0), errorAfter (length + 1, 0.0), basis (terms);

            const auto toneAt = [&] (const Model& m, int j, int k) {
                basisAt (m, j, k, basis);
                double value = 0.0;

                for (size_t r = 0; r < terms; ++r)
                    value += m.coefficients[r] * basis[r];

                return value;
            };

            for (int j = regionFrom; j < regionTo; ++j)
            {
                const auto* x = slot (windowStart + j);

                for (int k = 0; k < blockSize; ++k)
                {
                    const auto n = (size_t) ((j - regionFrom) * blockSize + k);
                    const auto used = counts (j, k);
                    const auto eb = used ? x[k] - toneAt (before, j, k) : 0.0;
                    const auto ea = used ? x[k] - toneAt (after, j, k) : 0.0;
                    errorBefore[n + 1] = errorBefore[n] + eb * eb;
                    errorAfter[n] = ea * ea;
                }
            }

            // errorBefore[n]: samples before n; errorAfter[n]: samples from n on.
            for (size_t n = length; n-- > 0;)
                errorAfter[n] += errorAfter[n + 1];

            size_t split = 0;

            for (size_t n = 1; n <= length; ++n)
                if (errorBefore[n] + errorAfter[n] < errorBefore[split] + errorAfter[split])
                    split = n;

            return regionStart + (juce::int64) split;
        }

        //==============================================================================
        Settings settings;
        double omega;
        ToneFitter fitter;
        int blockSize, stride;
        int segmentBlocks = 1, margin = 0, coreBlocks = 0, capacity = 0;
        double noiseFloor = 0.0;     // half an LSB: the least change of a sample that rounding cannot hide
        double fitPrecision = 0.0;   // relative
        juce::int64 shortestDropout = minimumZeroRun;
        juce::int64 groupingSamples = 0, hitReach = 0, burstGapSamples = 0;
        juce::uint64 clippedSamples = 0;
        bool hasRails = false;
        float railReach = 0.0f;   // two LSBs

        std::vector<Block> blocks;    // a ring of capacity blocks
        std::vector<float> samples;   // their samples, stride apart
        juce::int64 fittedBlocks = 0, processedBlocks = 0;
        int fill = 0;
        double blockTheta = 0.0, thetaStep = 0.0;
        bool currentBlockZeros = false;

        std::deque<ZeroRun> runs;
        juce::uint64 zeroRunStart = 0;
        juce::int64 zeroRunLength = 0;
        std::deque<ZeroRun> quietRuns;       // where the tone was gone
        std::deque<Event> pendingDropouts;   // runs of zeros not yet known to lie outside a quiet stretch
        bool candidateOpen = false;          // a run of quiet samples, not yet long enough to be the tone gone
        juce::uint64 candidateStart = 0;
        juce::int64 shortestQuietRun = minimumZeroRun;
        juce::int64 crossingSamples = 0;   // how long the tone stays within a tenth of its level at a crossing
        std::optional<Event> lastJump;     // the last jump of the tone told
        double toneOffset = 0.0;           // of the last whole block of tone
        bool quietOpen = false, quietFromStart = false, backPending = false;
        juce::uint64 quietStart = 0, backAt = 0;
        double levelBefore = 0.0, levelNow = 0.0;   // the amplitudes of the last two whole blocks of tone
        double firstLevel = 0.0;                    // ... and of the first
        std::deque<ZeroRun> nonFiniteRuns;          // of samples that were no numbers, taken as zeros
        juce::uint64 nonFiniteCount = 0;            // in the open run

        /** A look at the fresh blocks, a number of blocks behind the freshest. */
        struct FreshLook
        {
            int settleBlocks = 0;            // after a block, before its events are told early
            juce::int64 told = 0;            // the blocks before it were looked at
            juce::int64 suspectBlock = -1;   // the first disturbed block not looked at
            juce::int64 next = 0;            // the block count of the next look
            std::optional<Event> lastJump;   // the last jump it told: the full look keeps its own, so it still tells (and confirms) it
        };

        std::vector<FreshLook> freshLooks;   // from the fewest blocks on
        juce::int64 lastSuspect = -1;        // the last disturbed block
        std::deque<Event> toldEarly;         // awaiting their settled batch
        std::vector<double> segmentSigmas;   // of the fresh blocks, for the noise of late
        double recentNoise = 0.0, previousFreshAmplitude = 0.0, previousFreshPhase = 0.0;
    };

    ModelDetector::ModelDetector (const Settings& settings) : state (std::make_unique<State> (settings)) {}

    ModelDetector::~ModelDetector() = default;

    Detector::Plan ModelDetector::getPlan() const
    {
        const auto& tone = state->settings.tone;
        return { tone.start, tone.end, passBlockSize, 1, state->settings.channel };
    }

    void ModelDetector::processBlock (const SampleBlock& block, EventSink& events)
    {
        const auto end = state->settings.tone.end;

        if (block.position >= end)
            return;

        const auto count = (int) juce::jmin ((juce::uint64) block.numSamples, end - block.position);
        state->takeSamples (block.channels[0], block.position, count, events);
    }

    void ModelDetector::finish (EventSink& events)
    {
        state->finish (events);
    }

    juce::uint64 ModelDetector::getClippedSamples() const noexcept
    {
        return state->clippedSamples;
    }

    double ModelDetector::getLevelBeforeQuiet() const noexcept
    {
        return state->levelBefore;
    }

    double ModelDetector::getFirstLevel() const noexcept
    {
        return state->firstLevel;
    }
}
