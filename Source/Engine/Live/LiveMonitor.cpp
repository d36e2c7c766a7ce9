#include "LiveMonitor.h"

#include "Engine/Core/ResultFormats.h"
#include "Engine/Model/ModelDetector.h"
#include "Engine/Model/ToneMeasurement.h"

#include <deque>
#include <numeric>

namespace korvex
{
    namespace
    {
        constexpr size_t measuredStretch = 1 << 16;
        constexpr size_t shortestStretch = 1 << 12;   // the fewest samples a tone is measured from
        constexpr double firstLookSeconds = 0.08;     // a new tone is first measured from this much ...
        constexpr int firstLookBlocks = 8;            // ... and no fewer of its model blocks,
        constexpr double firstLookPpm = 10.0;         // ... enough to measure its frequency this close
        constexpr double lossSeconds = 0.05;
        constexpr double lossLevel = 0.1;        // of the tone's amplitude: 20 dB down
        constexpr double retunePpm = 20.0;       // a detector this far off the tone starts again on the new frequency
        constexpr double sameToneShare = 0.01;   // a measurement further off is another tone
        constexpr double reportWithinSeconds = 2.0;
        constexpr double lossGuardSeconds = 0.005;   // what the detector makes of the loss itself is no glitch
        constexpr double silenceDb = -240.0;         // the level of a tone of no amplitude
        constexpr double returnSeconds = 0.1;        // loud this long, a lost tone is told back before it is measured

        /** Whether a sample is loud for the tone: over a tenth of its amplitude. */
        auto isLoud (const ToneMeasurement& tone)
        {
            return [strong = (float) (lossLevel * tone.amplitude)] (float sample) { return std::abs (sample) > strong; };
        }
    }

    /** Holds a channel's events until a loud sample after them shows that the tone was not
        lost there: what the detector makes of a loss is no glitch. */
    class LiveMonitor::Channel final : private EventSink
    {
    public:
        Channel (const Settings& s, int channelIndex) : settings (s), index (channelIndex)
        {
            stretch.reserve (measuredStretch);
            firstStretch = shortestStretch;

            while (firstStretch < measuredStretch && (double) firstStretch < firstLookSeconds * s.sampleRate)
                firstStretch *= 2;

            lossSpan = (juce::uint64) std::ceil (lossSeconds * s.sampleRate);
            shortestGuard = (juce::uint64) std::ceil (lossGuardSeconds * s.sampleRate);
        }

        void process (const float* samples, int numSamples, juce::uint64 firstPosition, EventSink& events)
        {
            for (int k = 0; k < numSamples;)
            {
                const auto at = firstPosition + (juce::uint64) k;

                const auto waitingForReturn = tellReturn && phase != Phase::running;
                auto taken = 0;

                switch (phase)
                {
                    case Phase::waiting: taken = waitForTone (samples + k, numSamples - k, at); break;
                    case Phase::measuring: taken = collectStretch (samples + k, numSamples - k, at, events); break;
                    case Phase::running: taken = runDetector (samples + k, numSamples - k, at, events); break;
                }

                // What the stretch that measures a returning tone will tell is told sooner,
                // from its level so far.
                if (waitingForReturn && phase != Phase::running && ! returnTold)
                    watchReturn (samples + k, taken, at, events);

                k += taken;
            }
        }

        void restartAfterGap (EventSink& events)
        {
            if (phase == Phase::running)
                stopDetector (events, std::numeric_limits<juce::uint64>::max());

            phase = Phase::waiting;
            stretch.clear();
            tellReturn = false;
            forgetReturn();
        }

        void finish (EventSink& events)
        {
            if (phase == Phase::running)
                stopDetector (events, std::numeric_limits<juce::uint64>::max());

            phase = Phase::waiting;
        }

        ChannelState getState() const
        {
            ChannelState state;
            state.hasTone = phase == Phase::running;
            state.frequency = latest.frequency;
            state.amplitude = latest.amplitude;
            state.noiseRms = latest.noiseRms;

            if (measurements > 0)
                state.offsetPpm = (frequencySum / measurements - nominal) / nominal * 1.0e6;

            return state;
        }

    private:
        enum class Phase
        {
            waiting,     // for a loud sample
            measuring,   // the stretch from it
            running
        };

        int waitForTone (const float* samples, int count, juce::uint64 firstPosition)
        {
            for (int k = 0; k < count; ++k)
            {
                if (std::abs (samples[k]) > silenceThreshold)
                {
                    phase = Phase::measuring;
                    stretch.clear();
                    stretchStart = firstPosition + (juce::uint64) k;
                    wantedStretch = firstStretch;
                    toneSoFar.reset();
                    return k;
                }
            }

            return count;
        }

        /** Measures a new tone from a short first stretch, so that its glitches are told
            as soon as those that follow; a tone that shows too few blocks in it (a slow
            one), or whose frequency it does not pin down (a noisy one), is measured again
            from a first stretch more, and a stretch with no tone from twice as many
            samples, up to a whole stretch. At each first stretch's worth the newest
            samples are also looked at on their own: noise may have started the stretch
            before the tone came. The whole stretch measures the tone again as the
            detector runs. */
        int collectStretch (const float* samples, int count, juce::uint64, EventSink& events)
        {
            const auto nextLook = juce::jmin (wantedStretch, (stretch.size() / firstStretch + 1) * firstStretch);
            const auto taken = (int) juce::jmin ((size_t) count, nextLook - stretch.size());
            stretch.insert (stretch.end(), samples, samples + taken);

            if (stretch.size() < nextLook)
                return taken;

            const auto measuredWhole = stretch.size() >= wantedStretch;
            auto tone = measuredWhole ? measurer.measure (stretch, settings.sampleRate) : ToneMeasurement {};

            if (holdsEnoughBlocks (tone, stretch.size()) && ! toneSoFar)
                toneSoFar = tone;

            // A tone that stopped before its stretch could measure it well is measured as
            // it was before it stopped: the detector tells its loss.
            const auto stoppedEarly = measuredWhole && ! tone.hasTone() && toneSoFar.has_value();

            if (stoppedEarly)
                tone = *toneSoFar;

            if (! stoppedEarly && ! measuredWellEnough (tone, stretch.size()))
            {
                if (measuredWhole)
                {
                    if (wantedStretch == measuredStretch && ! tone.hasTone())
                    {
                        phase = Phase::waiting;
                        return taken;
                    }

                    // A slow tone needs only the blocks it lacks; nothing like a tone, twice as many samples.
                    wantedStretch = juce::jmin (measuredStretch, tone.hasTone() ? wantedStretch + firstStretch : 2 * wantedStretch);
                }

                if (wantedStretch > stretch.size() && lookAtNewestSamples())
                    return taken;

                if (stretch.size() < wantedStretch)
                    return taken;
            }

            jassert (tone.hasTone());

            // What came before the tone (noise that woke the wait) is left out, and the tone measured again.
            const auto firstStrong = firstLoudSample (tone);

            if (firstStrong > stretch.size() / 16)
            {
                startStretchAtTone (tone);
                return taken;
            }

            // A return not told yet is told now, and settled by the whole stretch's measurement.
            if (tellReturn && ! returnTold)
            {
                returnTold = Event { index + 1, stretchStart + firstStrong, 1, EventType::toneBack, toDecibels (tone.amplitude, silenceDb) };
                events.eventFound (*returnTold);
            }

            returnAwaitsStretch = tellReturn;

            tellReturn = true;
            addMeasurement (tone);
            startDetector (tone, stretchStart);
            const auto lastStrongInStretch = (size_t) (std::find_if (stretch.rbegin(), stretch.rend(), isLoud (tone)) - stretch.rbegin());
            lastStrong = stretchStart + stretch.size() - 1 - lastStrongInStretch;
            feedDetector (stretch.data(), (int) stretch.size(), stretchStart, events);
            phase = Phase::running;

            // A first look that needed the whole stretch is its measurement too.
            if (stretch.size() >= measuredStretch)
            {
                if (returnAwaitsStretch)
                    settleReturn (returnMeasuredBy (tone), events);

                stretch.clear();
            }

            return taken;
        }

        /** Whether the newest samples hold a tone that came after what started the stretch
            (the fewest first, so that the tone fills them: from a first stretch's worth
            to 8 of them, enough blocks of a tone down to about 20 Hz); if so, the stretch
            starts again at it. */
        bool lookAtNewestSamples()
        {
            // Only where they are louder than what started the stretch: noise alone never is.
            const auto meanSquare = [] (auto begin, auto end) {
                return std::accumulate (begin, end, 0.0, [] (double sum, float x) { return sum + (double) x * x; }) / (double) (end - begin);
            };
            const auto first = (std::ptrdiff_t) firstStretch;

            if (stretch.size() < 2 * firstStretch || meanSquare (stretch.end() - first, stretch.end()) < 16.0 * meanSquare (stretch.begin(), stretch.begin() + first))
                return false;

            for (auto newest = firstStretch; newest < stretch.size() && newest <= 8 * firstStretch; newest *= 2)
            {
                newestSamples.assign (stretch.end() - (std::ptrdiff_t) newest, stretch.end());

                if (const auto tone = measurer.measure (newestSamples, settings.sampleRate); holdsEnoughBlocks (tone, newestSamples.size()))
                    return startStretchAtTone (tone);
            }

            return false;
        }

        bool holdsEnoughBlocks (const ToneMeasurement& tone, size_t numSamples) const
        {
            return tone.hasTone() && numSamples >= (size_t) firstLookBlocks * (size_t) modelBlockSize (tone.frequency, settings.sampleRate);
        }

        /** Enough blocks, and a frequency close enough that the whole stretch's measurement
            will not start the detector again: the median phase advance between blocks
            that measures it wanders with the noise beside the tone, less the more blocks
            there are. */
        bool measuredWellEnough (const ToneMeasurement& tone, size_t numSamples) const
        {
            if (! holdsEnoughBlocks (tone, numSamples))
                return false;

            const auto blockSize = (double) modelBlockSize (tone.frequency, settings.sampleRate);
            const auto blocks = std::floor ((double) numSamples / blockSize);
            const auto advanceSpread = std::sqrt (2.0) * tone.noiseRms / (tone.amplitude * std::sqrt (0.5 * blockSize));
            const auto medianSpread = 1.2533 * advanceSpread / std::sqrt (blocks - 1.0);
            const auto relativeSpread = medianSpread / (twoPi * tone.frequency / settings.sampleRate * blockSize);
            return 3.0 * relativeSpread <= firstLookPpm * 1.0e-6;
        }

        /** Leaves out what came before the tone's first loud sample, to measure it from
            there as soon as a first stretch's worth is in; false when the stretch starts
            there already. */
        bool startStretchAtTone (const ToneMeasurement& tone)
        {
            const auto firstStrong = firstLoudSample (tone);

            if (firstStrong == 0)
                return false;

            stretchStart += firstStrong;
            stretch.erase (stretch.begin(), stretch.begin() + (std::ptrdiff_t) firstStrong);
            wantedStretch = juce::jmax (firstStretch, stretch.size());
            toneSoFar.reset();
            return true;
        }

        int runDetector (const float* samples, int count, juce::uint64 firstPosition, EventSink& events)
        {
            const auto threshold = (float) (lossLevel * detectorTone.amplitude);

            for (int k = 0; k < count; ++k)
            {
                const auto at = firstPosition + (juce::uint64) k;

                if (std::abs (samples[k]) > threshold)
                {
                    lastStrong = at;
                    releaseHeld (lastStrong, events);
                }
                else if (at - lastStrong >= lossSpan)
                {
                    feedDetector (samples, k, firstPosition, events);
                    const auto lostAt = lastStrong + 1;
                    // Its level as the detector last saw it: a step shortly before is no older measurement's.
                    const auto levelBefore = detector->getLevelBeforeQuiet() > 0.0 ? detector->getLevelBeforeQuiet() : latest.amplitude;
                    stopDetector (events, lostAt - juce::jmin (guard, lostAt - detectorStart));
                    events.eventFound ({ index + 1, lostAt, at - lostAt, EventType::toneLost, toDecibels (levelBefore, silenceDb) });
                    phase = Phase::waiting;
                    return k + 1;
                }
            }

            feedAndTrack (samples, count, firstPosition, events);
            return count;
        }

        /** Measures the tone again every stretch; a detector that the frequency has left
            behind starts again on the new one. */
        void feedAndTrack (const float* samples, int count, juce::uint64 firstPosition, EventSink& events)
        {
            for (int k = 0; k < count;)
            {
                const auto taken = (int) juce::jmin ((size_t) (count - k), measuredStretch - stretch.size());
                feedDetector (samples + k, taken, firstPosition + (juce::uint64) k, events);
                stretch.insert (stretch.end(), samples + k, samples + k + taken);
                k += taken;

                if (stretch.size() < measuredStretch)
                    return;

                const auto tone = measurer.measure (stretch, settings.sampleRate);
                const auto sameTone = tone.hasTone() && std::abs (tone.frequency - detectorTone.frequency) <= sameToneShare * detectorTone.frequency;

                if (returnAwaitsStretch)
                    settleReturn (sameTone ? returnMeasuredBy (tone) : *returnTold, events);

                stretch.clear();

                if (! sameTone)
                    continue;

                addMeasurement (tone);

                if (std::abs (tone.frequency - detectorTone.frequency) > retunePpm * 1.0e-6 * detectorTone.frequency)
                {
                    stopDetector (events, std::numeric_limits<juce::uint64>::max());
                    startDetector (tone, firstPosition + (juce::uint64) k);
                }
            }
        }

        /** Follows a lost tone's return while the stretch that measures it comes in: loud
            (a tenth of its old amplitude) for returnSeconds, or a whole period of its old
            frequency if that is longer, without a quiet span of lossSeconds, it is told
            back at its first loud sample, with the level of its whole periods so far. */
        void watchReturn (const float* samples, int count, juce::uint64 firstPosition, EventSink& events)
        {
            const auto strong = (float) (lossLevel * latest.amplitude);
            const auto period = settings.sampleRate / juce::jmax (1.0, latest.frequency);
            const auto wanted = (juce::uint64) std::ceil (juce::jmax (returnSeconds * settings.sampleRate, period));

            for (int k = 0; k < count; ++k)
            {
                const auto at = firstPosition + (juce::uint64) k;
                const auto sample = (double) samples[k];

                if (std::abs (sample) > strong)
                {
                    if (returnStart == noReturn)
                    {
                        returnStart = at;
                        returnSums = {};
                        wholePeriods = {};
                    }

                    returnLastStrong = at;
                }
                else if (returnStart != noReturn && at - returnLastStrong >= lossSpan)
                {
                    returnStart = noReturn;
                }

                if (returnStart == noReturn)
                    continue;

                ++returnSums.count;
                returnSums.sum += sample;
                returnSums.squares += sample * sample;

                if ((double) returnSums.count >= period * (double) (wholePeriods.periods + 1))
                {
                    wholePeriods = returnSums;
                    wholePeriods.periods = (int) ((double) returnSums.count / period);
                }

                if (returnSums.count >= wanted && wholePeriods.periods > 0)
                {
                    const auto n = (double) wholePeriods.count;
                    const auto mean = wholePeriods.sum / n;
                    const auto amplitude = std::sqrt (2.0 * juce::jmax (0.0, wholePeriods.squares / n - mean * mean));
                    returnTold = Event { index + 1, returnStart, 1, EventType::toneBack, toDecibels (amplitude, silenceDb) };
                    events.eventFound (*returnTold);
                    return;
                }
            }
        }

        /** The return of a lost tone where the first loud sample of the stretch from it is,
            as this measurement of the stretch has its level, with the level of the
            detector's first whole block (the stretch's may hold a gain step after it). */
        Event returnMeasuredBy (const ToneMeasurement& tone) const
        {
            const auto level = detector != nullptr && detector->getFirstLevel() > 0.0 ? detector->getFirstLevel() : tone.amplitude;
            return { index + 1, stretchStart + firstLoudSample (tone), 1, EventType::toneBack, toDecibels (level, silenceDb) };
        }

        /** Where in the stretch the tone is first loud. */
        size_t firstLoudSample (const ToneMeasurement& tone) const
        {
            return (size_t) (std::find_if (stretch.begin(), stretch.end(), isLoud (tone)) - stretch.begin());
        }

        /** Tells the measured return of a lost tone, or, when it was told before, tells it
            again only if it is measured otherwise. */
        void settleReturn (Event measured, EventSink& events)
        {
            const auto toldAsMeasured = returnTold && returnTold->position == measured.position
                                     && formatEventSize (*returnTold) == formatEventSize (measured);
            measured.revision = returnTold.has_value();

            if (! toldAsMeasured)
                events.eventFound (measured);

            forgetReturn();
        }

        void forgetReturn()
        {
            returnTold.reset();
            returnStart = noReturn;
            returnAwaitsStretch = false;
        }

        void addMeasurement (const ToneMeasurement& tone)
        {
            if (measurements == 0)
                nominal = settings.nominalFrequency > 0.0 ? settings.nominalFrequency : juce::jmax (1.0, std::round (tone.frequency));

            latest = tone;
            frequencySum += tone.frequency;
            ++measurements;
        }

        void startDetector (ToneMeasurement tone, juce::uint64 start)
        {
            // A slow tone's loss disturbs the fit of the whole block it ends in.
            guard = juce::jmax (shortestGuard, (juce::uint64) modelBlockSize (tone.frequency, settings.sampleRate));
            tone.start = start;
            tone.end = std::numeric_limits<juce::uint64>::max();
            detectorTone = tone;
            detectorStart = start;
            detector = std::make_unique<ModelDetector> (
                ModelDetector::Settings { index, tone, settings.sampleRate, settings.bitsPerSample, reportWithinSeconds, true });
        }

        void feedDetector (const float* samples, int count, juce::uint64 firstPosition, EventSink& events)
        {
            if (count > 0)
                detector->processBlock ({ firstPosition, &samples, nullptr, 1, count }, *this);

            releaseHeld (lastStrong, events);
        }

        void stopDetector (EventSink& events, juce::uint64 keepBefore)
        {
            // A return the tone did not stay for long enough to measure whole stays as told.
            if (returnAwaitsStretch)
                forgetReturn();

            detector->finish (*this);
            detector.reset();
            stretch.clear();

            for (const auto& event : held)
                if (event.position < keepBefore)
                    events.eventFound (event);

            held.clear();
        }

        void eventFound (const Event& event) override
        {
            // An event taken back before it was let out is never told.
            if (event.withdrawn)
            {
                const auto told = std::find_if (held.begin(), held.end(), [&event] (const Event& e) {
                    return ! e.revision && e.position == event.position && e.type == event.type;
                });

                if (told != held.end())
                {
                    held.erase (told);
                    return;
                }
            }

            held.push_back (event);
        }

        /** Lets out the events that a loud sample at or after them vouches for. */
        void releaseHeld (juce::uint64 loudSample, EventSink& events)
        {
            while (! held.empty() && held.front().position + guard <= loudSample)
            {
                events.eventFound (held.front());
                held.pop_front();
            }
        }

        const Settings& settings;
        const int index;
        juce::uint64 lossSpan = 0, shortestGuard = 0, guard = 0;
        std::deque<Event> held;   // in the order the detector told them
        Phase phase = Phase::waiting;
        std::vector<float> stretch;                                               // being measured: while measuring, from stretchStart on
        std::optional<ToneMeasurement> toneSoFar;                                 // the first the stretch held, not measured well enough
        std::vector<float> newestSamples;                                         // of a stretch still being collected
        size_t firstStretch = shortestStretch, wantedStretch = measuredStretch;   // what a new tone is measured from
        StretchMeasurer measurer;
        juce::uint64 stretchStart = 0;
        bool tellReturn = false;   // a tone seen before comes back
        static constexpr auto noReturn = std::numeric_limits<juce::uint64>::max();
        struct ReturnSums
        {
            juce::uint64 count = 0;
            double sum = 0.0, squares = 0.0;
            int periods = 0;   // whole ones of the lost tone in count
        };
        juce::uint64 returnStart = noReturn, returnLastStrong = 0;   // of a lost tone's return, not yet measured
        ReturnSums returnSums, wholePeriods;                         // from returnStart on: all, and its whole periods
        std::optional<Event> returnTold;                             // before its measurement
        bool returnAwaitsStretch = false;                            // told from the first look, settled by the whole stretch
        std::unique_ptr<ModelDetector> detector;
        ToneMeasurement detectorTone, latest;
        juce::uint64 detectorStart = 0;
        juce::uint64 lastStrong = 0;
        double frequencySum = 0.0, nominal = 0.0;
        int measurements = 0;
    };

    LiveMonitor::LiveMonitor (const Settings& s) : settings (s)
    {
        jassert (s.numChannels > 0 && s.sampleRate > 0.0);

        for (int c = 0; c < s.numChannels; ++c)
            channels.push_back (std::make_unique<Channel> (settings, c));
    }

    LiveMonitor::~LiveMonitor() = default;

    void LiveMonitor::process (const float* const* samples, int numSamples, EventSink& events)
    {
        processChannels (0, settings.numChannels, samples, numSamples, events);
        advance (numSamples);
    }

    void LiveMonitor::processChannels (int firstChannel, int numChannels, const float* const* samples, int numSamples, EventSink& events)
    {
        for (int c = 0; c < numChannels; ++c)
            channels[(size_t) (firstChannel + c)]->process (samples[c], numSamples, position, events);
    }

    const std::vector<float*>& LiveMonitor::deinterleave (const float* frames, int numFrames)
    {
        const auto numChannels = (size_t) settings.numChannels;
        deinterleaved.resize ((size_t) numFrames * numChannels);
        channelPointers.resize (numChannels);

        for (size_t c = 0; c < numChannels; ++c)
            channelPointers[c] = deinterleaved.data() + c * (size_t) numFrames;

        using Samples = juce::AudioData::Format<juce::AudioData::Float32, juce::AudioData::NativeEndian>;
        juce::AudioData::deinterleaveSamples (juce::AudioData::InterleavedSource<Samples> { frames, (int) numChannels },
                                              juce::AudioData::NonInterleavedDest<Samples> { channelPointers.data(), (int) numChannels }, numFrames);
        return channelPointers;
    }

    void LiveMonitor::processInterleaved (const float* frames, int numFrames, EventSink& events)
    {
        process (deinterleave (frames, numFrames).data(), numFrames, events);
    }

    void LiveMonitor::skip (juce::uint64 numSamples, EventSink& events)
    {
        for (auto& channel : channels)
            channel->restartAfterGap (events);

        events.eventFound ({ 0, position, numSamples, EventType::overrun, (double) numSamples });
        position += numSamples;
    }

    void LiveMonitor::finish (EventSink& events)
    {
        for (auto& channel : channels)
            channel->finish (events);
    }

    LiveMonitor::ChannelState LiveMonitor::getChannelState (int channel) const
    {
        return channels[(size_t) channel]->getState();
    }
}
