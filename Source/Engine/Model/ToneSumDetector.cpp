#include "ToneSumDetector.h"

#include "ModelMaths.h"

#include <algorithm>
#include <deque>

namespace korvex
{
    namespace
    {
        constexpr double hitThreshold = 8.0;      // residual over the noise
        constexpr double changeThreshold = 8.0;   // difference of the two sides' tones over the noise
        constexpr double explainedShare = 0.25;   // of the phase mismatch a number of lost samples must leave at most
        constexpr double oneSampleTolerance = 0.3;
        constexpr double smallestGainStepDb = 0.05;
        constexpr int noiseHistory = 32;   // clean blocks whose median residual is the noise
        constexpr int settleBlocks = 2;    // clean blocks that end a disturbance
        constexpr double keptSeconds = 0.5;
        constexpr double hitReachSeconds = 0.00025;
        constexpr double groupingSeconds = 0.002;
        constexpr double quietLevel = 0.1;          // of the tones' summed amplitudes: where they are gone
        constexpr double relativeFloor = 3.16e-5;   // -90 dB of the tones' summed amplitudes
        constexpr double lossSeconds = 0.2;
        constexpr juce::int64 minimumZeroRun = 8;
        constexpr int passBlockSize = 16384;

        double decibels (double amplitude) noexcept
        {
            return 20.0 * std::log10 (juce::jmax (amplitude, 1.0e-12));
        }

        std::vector<double> omegasOf (const ToneMeasurement& tone, double sampleRate)
        {
            std::vector<double> omegas;

            for (const auto& component : tone.components)
                omegas.push_back (twoPi * component.frequency / sampleRate);

            return omegas;
        }

        std::vector<double> frequenciesOf (const ToneMeasurement& tone)
        {
            std::vector<double> frequencies;

            for (const auto& component : tone.components)
                frequencies.push_back (component.frequency);

            return frequencies;
        }

        /** A stretch of samples, from start to one past its end. */
        struct Run
        {
            juce::uint64 start = 0, end = 0;
        };
    }

    struct ToneSumDetector::State
    {
        struct Block
        {
            std::vector<double> fit;
            double sigma = 0.0, largestResidual = 0.0;
            float loudest = 0.0f;   // magnitude
        };

        struct Side
        {
            std::vector<double> fit;
            double centre = 0.0;   // sample position of the fit's centre
        };

        struct Disturbance
        {
            juce::int64 firstBlock = 0, lastBlock = 0;
            int cleanAfter = 0;
            double noise = 0.0;
            std::optional<Side> before;   // the clean block before it
            juce::uint64 start = 0;       // its first sample off the tone before it
            int quietBlocks = 0, loudBlocks = 0;
        };

        explicit State (const Settings& s)
            : settings (s),
              omegas (omegasOf (s.tone, s.sampleRate)),
              fitter (omegas, juce::jmax (8, toneSumBlockSize (frequenciesOf (s.tone), s.sampleRate))),
              blockSize (fitter.getBlockSize())
        {
            capacity = juce::jmax (16, (int) std::ceil (keptSeconds * s.sampleRate / blockSize) + settleBlocks + 4);
            blocks.resize ((size_t) capacity);
            samples.assign ((size_t) capacity * (size_t) blockSize, 0.0f);

            for (const auto& component : s.tone.components)
                amplitudeSum += component.amplitude;

            // Half an LSB, as for one tone; and never below 90 dB under the tones: the fits
            // hold each tone's frequency for a block, and a tone that wanders (wow) leaves
            // that much of its bend behind in a nearly noise-free recording.
            noiseFloor = juce::jmax (std::ldexp (0.5, 1 - juce::jlimit (8, 24, s.bitsPerSample)), relativeFloor * amplitudeSum);
            noiseSigmas.push_back (juce::jmax (s.tone.noiseRms, noiseFloor));

            const auto lowestOmega = omegas.empty() ? 1.0 : *std::min_element (omegas.begin(), omegas.end());
            const auto withinLsb = std::asin (juce::jmin (1.0, 2.0 * noiseFloor / juce::jmax (amplitudeSum, noiseFloor)));
            shortestDropout = juce::jmax (minimumZeroRun, (juce::int64) std::floor (2.0 * withinLsb / lowestOmega) + 2);
            hitReach = juce::jmax ((juce::int64) 4, (juce::int64) std::ceil (hitReachSeconds * s.sampleRate));
            grouping = (juce::int64) std::ceil (groupingSeconds * s.sampleRate);
            railReach = (float) std::ldexp (2.0, 1 - juce::jlimit (8, 24, s.bitsPerSample));
        }

        /** On a rail, or within the dither's reach of it (two LSBs), as for one tone: a
            clipped sum's samples there are no more the tones than the rail is. */
        bool onRail (float sample) const noexcept
        {
            const auto& tone = settings.tone;
            return (tone.upperRail && sample >= *tone.upperRail - railReach) || (tone.lowerRail && sample <= *tone.lowerRail + railReach);
        }

        /** How far a sample lies off a tone, taken as 0 on a rail. */
        double offTone (float sample, double tone) const noexcept
        {
            return onRail (sample) ? 0.0 : std::abs (sample - tone);
        }

        float* slot (juce::int64 index) noexcept { return samples.data() + (size_t) (index % capacity) * (size_t) blockSize; }
        Block& block (juce::int64 index) noexcept { return blocks[(size_t) (index % capacity)]; }
        juce::uint64 positionOf (juce::int64 index) const noexcept { return settings.tone.start + (juce::uint64) (index * blockSize); }
        double centreOf (juce::int64 index) const noexcept { return (double) positionOf (index) + fitter.getCentre(); }
        bool kept (juce::int64 index) const noexcept { return index >= 0 && index < fittedBlocks && index > fittedBlocks - capacity; }
        float sampleAt (juce::uint64 position) noexcept
        {
            const auto offset = position - settings.tone.start;
            return slot ((juce::int64) (offset / (juce::uint64) blockSize))[offset % (juce::uint64) blockSize];
        }

        double toneAt (const Side& side, juce::uint64 position) const noexcept
        {
            return fitter.continueFit (side.fit, (double) position - side.centre);
        }

        double noise() const
        {
            std::vector<double> sorted (noiseSigmas.begin(), noiseSigmas.end());
            std::nth_element (sorted.begin(), sorted.begin() + (std::ptrdiff_t) (sorted.size() / 2), sorted.end());
            return juce::jmax (sorted[sorted.size() / 2], noiseFloor);
        }

        //==============================================================================
        void takeSamples (const float* input, juce::uint64 position, int count, EventSink& sink)
        {
            for (int i = 0; i < count; ++i)
            {
                auto x = input[i];
                const auto at = position + (juce::uint64) i;

                if (! std::isfinite (x))
                {
                    x = 0.0f;
                    endZeroRun (at);
                    followNonFinite (at, sink);
                }
                else if (x == 0.0f)
                {
                    if (zeroRunLength++ == 0)
                        zeroRunStart = at;

                    if (zeroRunLength >= shortestDropout)
                        blockSpecial = true;
                }
                else
                {
                    endZeroRun (at);
                }

                slot (fittedBlocks)[fill++] = x;

                if (fill == blockSize)
                    fitBlock (sink);
            }
        }

        void followNonFinite (juce::uint64 at, EventSink& sink)
        {
            if (nonFiniteOpen && at - nonFinite.end > (juce::uint64) grouping)
                endNonFiniteRun (sink);

            if (! nonFiniteOpen)
            {
                nonFinite = { at, at };
                nonFiniteCount = 0;
                nonFiniteOpen = true;
            }

            nonFinite.end = at + 1;
            ++nonFiniteCount;
            blockSpecial = true;
        }

        void endNonFiniteRun (EventSink& sink)
        {
            if (! nonFiniteOpen)
                return;

            nonFiniteOpen = false;
            sink.eventFound ({ settings.channel + 1, nonFinite.start, nonFinite.end - nonFinite.start, EventType::nonFinite, (double) nonFiniteCount });
            nonFiniteRuns.push_back (nonFinite);
        }

        void endZeroRun (juce::uint64 at)
        {
            if (zeroRunLength >= shortestDropout)
            {
                const Run run { zeroRunStart, at };
                zeroRuns.push_back (run);
                const auto length = run.end - run.start;
                pending.push_back ({ settings.channel + 1, run.start, length, EventType::dropout, 1000.0 * (double) length / settings.sampleRate });
            }

            zeroRunLength = 0;
        }

        void fitBlock (EventSink& sink)
        {
            auto& b = block (fittedBlocks);
            const auto* x = slot (fittedBlocks);
            auto fit = fitter.fitBlock (x);

            if (settings.tone.upperRail || settings.tone.lowerRail)
            {
                std::vector<bool> use ((size_t) blockSize);
                int railed = 0;

                for (int k = 0; k < blockSize; ++k)
                    railed += (use[(size_t) k] = ! onRail (x[k])) ? 0 : 1;

                clippedSamples += (juce::uint64) railed;

                if (railed > 0 && fitter.fitSubset (x, use, fit))
                    fit.residualSquares *= (double) (blockSize - fitter.getNumTerms()) / juce::jmax (1, blockSize - railed - fitter.getNumTerms());
            }
            b.fit = std::move (fit.coefficients);
            b.sigma = std::sqrt (fit.residualSquares / (blockSize - fitter.getNumTerms()));
            b.largestResidual = fit.largestResidual;
            b.loudest = 0.0f;

            for (int k = 0; k < blockSize; ++k)
                b.loudest = juce::jmax (b.loudest, std::abs (x[k]));

            const auto special = blockSpecial || zeroRunLength >= shortestDropout;
            const auto quiet = (double) b.loudest < quietLevel * amplitudeSum;
            blockSpecial = false;
            fill = 0;

            const auto level = noise();
            const auto index = fittedBlocks++;

            if (special || quiet || b.largestResidual > hitThreshold * level || edgeMismatch (index) > changeThreshold * level)
            {
                if (! disturbance)
                    openDisturbance (index, level);

                disturbance->lastBlock = index;
                disturbance->cleanAfter = 0;
                ++(quiet ? disturbance->quietBlocks : disturbance->loudBlocks);
            }
            else
            {
                noiseSigmas.push_back (b.sigma);

                if ((int) noiseSigmas.size() > noiseHistory)
                    noiseSigmas.pop_front();

                if (disturbance && ++disturbance->cleanAfter == settleBlocks)
                    closeDisturbance (disturbance->lastBlock + 1);
            }

            // What lies before an open disturbance is settled.
            const auto settled = disturbance ? disturbance->start : positionOf (fittedBlocks);

            while (! pending.empty() && pending.front().position < settled)
            {
                sink.eventFound (pending.front());
                pending.pop_front();
            }

            for (auto* runs : { &zeroRuns, &nonFiniteRuns })
                while (runs->size() > 1 && (*runs)[1].end + (juce::uint64) grouping < positionOf (fittedBlocks - capacity))
                    runs->pop_front();
        }

        /** How far the block's fit and the one before it part where they meet: RMS over an
            eighth of a block straddling the edge. A step of phase or level that falls on
            the edge leaves both fits clean. */
        double edgeMismatch (juce::int64 index)
        {
            if (index == 0)
                return 0.0;

            const auto& before = block (index - 1).fit;
            const auto& own = block (index).fit;
            const auto half = juce::jmax (4, blockSize / 16);
            double squares = 0.0;

            for (int m = -half; m < half; ++m)
            {
                const auto gap = fitter.evaluateAt (before, blockSize + m - fitter.getCentre()) - fitter.evaluateAt (own, m - fitter.getCentre());
                squares += gap * gap;
            }

            return std::sqrt (squares / (2 * half));
        }

        void openDisturbance (juce::int64 index, double level)
        {
            disturbance = Disturbance { index, index, 0, level, {}, positionOf (index), 0, 0 };

            if (index == 0)
                return;

            const Side before { block (index - 1).fit, centreOf (index - 1) };
            const auto* x = slot (index);
            int k = 0;

            while (k < blockSize && offTone (x[k], toneAt (before, positionOf (index) + (juce::uint64) k)) <= hitThreshold * level)
                ++k;

            disturbance->before = before;
            disturbance->start += (juce::uint64) juce::jmin (k, blockSize - 1);
        }

        void finish (EventSink& sink)
        {
            endZeroRun (settings.tone.end);
            endNonFiniteRun (sink);

            if (disturbance)
                closeDisturbance (std::nullopt);

            for (const auto& event : pending)
                sink.eventFound (event);

            pending.clear();
        }

        //==============================================================================
        /** Tells what happened in the disturbance, measured against the clean blocks on
            either side of it (after is none at the end of the stretch). */
        void closeDisturbance (std::optional<juce::int64> afterBlock)
        {
            const auto d = *disturbance;
            disturbance.reset();

            std::optional<Side> after;

            if (afterBlock)
                after = Side { block (*afterBlock).fit, centreOf (*afterBlock) };

            const auto spanStart = positionOf (d.firstBlock), spanEnd = positionOf (d.lastBlock + 1);
            const auto threshold = hitThreshold * d.noise;
            // Where the tone is gone, the blocks on its edges hold some of it.
            const auto quiet = d.quietBlocks > 0 && d.quietBlocks >= d.loudBlocks;

            // A tone that starts late or ends early: nothing to tell.
            if (quiet && (! d.before || ! after))
                return;

            const auto touches = [&] (const std::deque<Run>& runs) {
                return std::any_of (runs.begin(), runs.end(), [&] (const Run& run) {
                    return run.end + (juce::uint64) grouping >= spanStart && run.start < spanEnd + (juce::uint64) grouping;
                });
            };
            const auto touchesSpecialRun = touches (zeroRuns) || touches (nonFiniteRuns);

            if (quiet || ! kept (d.firstBlock))
            {
                tellLongDisturbance (d, after, quiet);
                return;
            }

            // Samples that were no numbers are told as they are, and what lies next to them
            // belongs to them.
            const auto nearNonFiniteRun = [this] (juce::uint64 at) {
                return std::any_of (nonFiniteRuns.begin(), nonFiniteRuns.end(), [&] (const Run& run) {
                    return at + (juce::uint64) grouping >= run.start && at < run.end + (juce::uint64) grouping;
                });
            };

            // Samples off the tone on both sides, grouped.
            struct Group
            {
                juce::uint64 first = 0, last = 0;
                double largest = 0.0;
                bool quiet = false;
            };

            std::vector<Group> groups;
            std::vector<double> errorBefore, errorAfter;

            for (auto at = spanStart; at < spanEnd; ++at)
            {
                const auto sample = sampleAt (at);
                const auto x = (double) sample;
                const auto eb = d.before ? x - toneAt (*d.before, at) : std::numeric_limits<double>::infinity();
                const auto ea = after ? x - toneAt (*after, at) : std::numeric_limits<double>::infinity();

                if (onRail (sample))
                {
                    errorBefore.push_back (0.0);
                    errorAfter.push_back (0.0);
                    continue;
                }
                errorBefore.push_back (d.before ? eb * eb : 0.0);
                errorAfter.push_back (after ? ea * ea : 0.0);

                const auto closest = std::abs (eb) < std::abs (ea) ? eb : ea;

                if (! (std::abs (closest) > threshold) || nearNonFiniteRun (at))
                    continue;

                if (groups.empty() || at - groups.back().last > (juce::uint64) hitReach)
                    groups.push_back ({ at, at, 0.0, false });

                groups.back().last = at;

                if (std::abs (closest) > std::abs (groups.back().largest))
                    groups.back().largest = closest;
            }

            if (d.before && after && ! touchesSpecialRun)
                if (auto change = measureChange (*d.before, *after, d.noise))
                {
                    // The sample that splits the stretch best between the two sides' tones.
                    for (size_t n = errorAfter.size() - 1; n-- > 0;)
                        errorAfter[n] += errorAfter[n + 1];

                    size_t split = 0;
                    double best = errorAfter[0], sumBefore = 0.0;

                    for (size_t n = 1; n < errorBefore.size(); ++n)
                    {
                        sumBefore += errorBefore[n - 1];

                        if (sumBefore + errorAfter[n] < best)
                        {
                            best = sumBefore + errorAfter[n];
                            split = n;
                        }
                    }

                    change->position = spanStart + split;
                    pending.push_back (*change);
                    return;
                }

            // Where the tone is gone, the groups are one stretch whatever fills it (digital
            // zero, dither, noise): a dropout, measured by its run of zeros when one fills it.
            const auto isQuiet = [this] (juce::uint64 first, juce::uint64 last) {
                for (auto at = first; at <= last; ++at)
                    if ((double) std::abs (sampleAt (at)) >= quietLevel * amplitudeSum)
                        return false;

                return true;
            };

            std::vector<Group> merged;

            for (auto group : groups)
            {
                group.quiet = group.last - group.first + 1 >= (juce::uint64) minimumZeroRun && isQuiet (group.first, group.last);

                if (! merged.empty() && merged.back().quiet && group.first - merged.back().last <= (juce::uint64) grouping
                    && isQuiet (merged.back().last, group.last))
                {
                    merged.back().last = group.last;
                    continue;
                }

                merged.push_back (group);
            }

            for (const auto& group : merged)
            {
                const auto length = group.last - group.first + 1;
                const auto reachStart = group.first - juce::jmin (group.first, (juce::uint64) grouping), reachEnd = group.last + (juce::uint64) grouping;
                const auto inside = [&] (const Event& event) { return event.type == EventType::dropout && event.position + event.length >= reachStart && event.position <= reachEnd; };

                if (! group.quiet)
                {
                    // A run of zeros is told on its own, with what lies next to it.
                    if (std::none_of (pending.begin(), pending.end(), inside))
                        pending.push_back ({ settings.channel + 1, group.first, length, length <= 3 ? EventType::click : EventType::burst, group.largest });

                    continue;
                }

                std::optional<Event> zeros;

                for (const auto& event : pending)
                    if (inside (event) && (! zeros || event.length > zeros->length))
                        zeros = event;

                pending.erase (std::remove_if (pending.begin(), pending.end(), inside), pending.end());

                if (zeros && zeros->length * 10 >= length * 9)
                    pending.push_back (*zeros);
                else
                    pending.push_back ({ settings.channel + 1, group.first, length, EventType::dropout, 1000.0 * (double) length / settings.sampleRate });
            }
        }

        /** A disturbance where the tone is gone, or one longer than the blocks kept: told
            from its ends, the first sample off the tone before it and the last off the tone
            after it. Where the tone is gone, runs of zeros that it holds are the stretch
            itself, unless it is long enough to be a lost tone that comes back. */
        void tellLongDisturbance (const Disturbance& d, const std::optional<Side>& after, bool quiet)
        {
            auto end = positionOf (d.lastBlock + 1);

            if (after)
            {
                // The last sample off the tone after it, from the end back.
                for (auto index = d.lastBlock, found = (juce::int64) 0; found == 0 && kept (index) && index >= d.firstBlock; --index)
                {
                    const auto blockStart = positionOf (index);
                    const auto* x = slot (index);

                    for (int k = blockSize; k > 0 && found == 0; --k)
                        if (offTone (x[k - 1], toneAt (*after, blockStart + (juce::uint64) k - 1)) > hitThreshold * d.noise)
                            found = k;

                    end = blockStart + (juce::uint64) found;
                }
            }

            const auto start = d.start;
            end = juce::jmax (end, start + 1);
            const auto length = end - start;
            const auto channel = settings.channel + 1;
            const auto lost = (double) length >= lossSeconds * settings.sampleRate;

            const auto inside = [&] (const Event& event) { return event.type == EventType::dropout && event.position + event.length >= start && event.position <= end; };
            std::optional<Event> zeros;

            for (const auto& event : pending)
                if (inside (event) && (! zeros || event.length > zeros->length))
                    zeros = event;

            if (quiet)
                pending.erase (std::remove_if (pending.begin(), pending.end(), inside), pending.end());

            if (quiet && lost)
            {
                pending.push_back ({ channel, start, length, EventType::toneLost, decibels (toneAmplitude (d.before->fit)) });
                pending.push_back ({ channel, end, 1, EventType::toneBack, decibels (toneAmplitude (after->fit)) });
            }
            else if (quiet)
            {
                if (zeros && zeros->length * 10 >= length * 9)
                    pending.push_back (*zeros);
                else
                    pending.push_back ({ channel, start, length, EventType::dropout, 1000.0 * (double) length / settings.sampleRate });
            }
            else
            {
                pending.push_back ({ channel, start, length, EventType::burst, 0.0 });
            }
        }

        double toneAmplitude (const std::vector<double>& fit) const
        {
            double sum = 0.0;

            for (int i = 0; i < fitter.getNumTones(); ++i)
                sum += ToneSumFitter::amplitude (fit, i);

            return sum;
        }

        /** How the tones after a disturbance differ from those before it: the samples lost
            (as many as shift every tone's phase alike) or a step of their level; nothing
            when the two sides agree within the noise. */
        std::optional<Event> measureChange (const Side& beforeSide, const Side& afterSide, double noiseRms)
        {
            const auto& before = beforeSide.fit;
            const auto& after = afterSide.fit;
            const auto distance = afterSide.centre - beforeSide.centre;
            const auto numTones = fitter.getNumTones();

            // How far the two sides' tones lie apart, as RMS over one block.
            double difference = 0.0;

            // Each side continued half way, so that a drifting tone drifts apart least.
            for (int k = 0; k < blockSize; ++k)
            {
                const auto fromMiddle = k - fitter.getCentre();
                const auto gap = fitter.continueFit (before, fromMiddle + 0.5 * distance) - fitter.continueFit (after, fromMiddle - 0.5 * distance);
                difference += gap * gap;
            }

            if (std::sqrt (difference / blockSize) <= changeThreshold * noiseRms)
                return {};

            std::vector<double> phaseChanges ((size_t) numTones), weights ((size_t) numTones);
            double beforePower = 0.0, afterPower = 0.0;
            int strongest = 0;

            for (int i = 0; i < numTones; ++i)
            {
                const auto omega = omegas[(size_t) i];
                // A tone that wanders turns at the mean of its rates on either side.
                const auto drift = 0.5 * (fitter.frequencyOffset (before, i) + fitter.frequencyOffset (after, i)) * distance;
                phaseChanges[(size_t) i] = wrapPhase (ToneSumFitter::centrePhase (after, i) - ToneSumFitter::centrePhase (before, i) - wrapPhase (omega * distance) - drift);
                const auto a = ToneSumFitter::amplitude (before, i), b = ToneSumFitter::amplitude (after, i);
                weights[(size_t) i] = a * b;
                beforePower += a * a;
                afterPower += b * b;

                if (weights[(size_t) i] > weights[(size_t) strongest])
                    strongest = i;
            }

            const auto mismatch = [&] (double lost) {
                double sum = 0.0;

                for (int i = 0; i < numTones; ++i)
                    sum += weights[(size_t) i] * (1.0 - std::cos (phaseChanges[(size_t) i] - omegas[(size_t) i] * lost));

                return sum;
            };

            // The strongest tone's phase change, give or take whole periods of it, within
            // two blocks.
            // two blocks; of those that fit about as well (the tones' common period apart),
            // the fewest.
            const auto period = twoPi / omegas[(size_t) strongest];
            const auto unchanged = mismatch (0.0);
            std::vector<std::pair<double, double>> candidates;   // samples lost, mismatch

            for (auto candidate = phaseChanges[(size_t) strongest] / omegas[(size_t) strongest] - std::ceil (2.0 * blockSize / period) * period;
                 candidate <= 2.0 * blockSize; candidate += period)
                candidates.emplace_back (candidate, mismatch (candidate));

            auto least = unchanged, lost = 0.0;

            for (const auto& candidate : candidates)
                least = juce::jmin (least, candidate.second);

            for (const auto& candidate : candidates)
                if (candidate.second <= least + 0.05 * unchanged && (lost == 0.0 || std::abs (candidate.first) < std::abs (lost)))
                    lost = candidate.first;

            // A tone's change splits into a part of level, (b - a)², and one of phase,
            // 2ab·(1 - cos Δψ): the larger tells which it is.
            double levelChange = 0.0;

            for (int i = 0; i < numTones; ++i)
                levelChange += std::pow (ToneSumFitter::amplitude (after, i) - ToneSumFitter::amplitude (before, i), 2.0);

            Event event;
            event.channel = settings.channel + 1;
            const auto stepDb = 10.0 * std::log10 (juce::jmax (afterPower, 1.0e-30) / juce::jmax (beforePower, 1.0e-30));

            if (least <= explainedShare * unchanged && lost != 0.0 && (2.0 * unchanged >= levelChange || std::abs (stepDb) < smallestGainStepDb))
            {
                event.type = std::abs (lost - 1.0) < oneSampleTolerance ? EventType::drop
                           : std::abs (lost + 1.0) < oneSampleTolerance ? EventType::repeat
                                                                        : EventType::lostSamples;
                event.size = lost;
                return event;
            }

            if (std::abs (stepDb) < smallestGainStepDb)
                return {};

            event.type = EventType::gainStep;
            event.size = stepDb;
            return event;
        }

        //==============================================================================
        Settings settings;
        std::vector<double> omegas;
        ToneSumFitter fitter;
        int blockSize, capacity = 0;
        double amplitudeSum = 0.0, noiseFloor = 0.0;
        float railReach = 0.0f;
        juce::uint64 clippedSamples = 0;
        juce::int64 shortestDropout = minimumZeroRun, hitReach = 4, grouping = 0;

        std::vector<Block> blocks;    // a ring of capacity blocks
        std::vector<float> samples;   // their samples, blockSize apart
        juce::int64 fittedBlocks = 0;
        int fill = 0;
        bool blockSpecial = false;   // the block being filled holds part of a run of zeros, or samples that were no numbers
        std::deque<double> noiseSigmas;
        std::optional<Disturbance> disturbance;

        juce::uint64 zeroRunStart = 0;
        juce::int64 zeroRunLength = 0;
        Run nonFinite;
        juce::uint64 nonFiniteCount = 0;
        bool nonFiniteOpen = false;
        std::deque<Run> zeroRuns, nonFiniteRuns;   // the latest of each
        std::deque<Event> pending;                 // told once what lies before them is settled
    };

    ToneSumDetector::ToneSumDetector (const Settings& settings) : state (std::make_unique<State> (settings)) {}

    ToneSumDetector::~ToneSumDetector() = default;

    Detector::Plan ToneSumDetector::getPlan() const
    {
        const auto& tone = state->settings.tone;
        return { tone.start, tone.end, passBlockSize, 1, state->settings.channel };
    }

    void ToneSumDetector::processBlock (const SampleBlock& block, EventSink& events)
    {
        const auto end = state->settings.tone.end;

        if (block.position >= end)
            return;

        const auto count = (int) juce::jmin ((juce::uint64) block.numSamples, end - block.position);
        state->takeSamples (block.channels[0], block.position, count, events);
    }

    void ToneSumDetector::finish (EventSink& events)
    {
        state->finish (events);
    }

    juce::uint64 ToneSumDetector::getClippedSamples() const noexcept
    {
        return state->clippedSamples;
    }
}
