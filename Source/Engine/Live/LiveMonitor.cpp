#include "LiveMonitor.h"

#include "Engine/Model/ModelDetector.h"
#include "Engine/Model/ToneMeasurement.h"

#include <deque>

namespace korvex
{
    namespace
    {
        constexpr size_t measuredStretch = 1 << 16;
        constexpr double lossSeconds = 0.05;
        constexpr double lossLevel = 0.1;        // of the tone's amplitude: 20 dB down
        constexpr double retunePpm = 20.0;       // a detector this far off the tone starts again on the new frequency
        constexpr double sameToneShare = 0.01;   // a measurement further off is another tone
        constexpr double reportWithinSeconds = 2.0;
        constexpr double lossGuardSeconds = 0.005;   // what the detector makes of the loss itself is no glitch

        double toDecibels (double value)
        {
            return 20.0 * std::log10 (juce::jmax (value, 1.0e-12));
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
            lossSpan = (juce::uint64) std::ceil (lossSeconds * s.sampleRate);
            guard = (juce::uint64) std::ceil (lossGuardSeconds * s.sampleRate);
        }

        void process (const float* samples, int numSamples, juce::uint64 firstPosition, EventSink& events)
        {
            for (int k = 0; k < numSamples;)
            {
                const auto at = firstPosition + (juce::uint64) k;

                switch (phase)
                {
                    case Phase::waiting: k += waitForTone (samples + k, numSamples - k, at); break;
                    case Phase::measuring: k += collectStretch (samples + k, numSamples - k, at, events); break;
                    case Phase::running: k += runDetector (samples + k, numSamples - k, at, events); break;
                }
            }
        }

        void restartAfterGap (EventSink& events)
        {
            if (phase == Phase::running)
                stopDetector (events, std::numeric_limits<juce::uint64>::max());

            phase = Phase::waiting;
            stretch.clear();
            tellReturn = false;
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
                    return k;
                }
            }

            return count;
        }

        int collectStretch (const float* samples, int count, juce::uint64, EventSink& events)
        {
            const auto taken = (int) juce::jmin ((size_t) count, measuredStretch - stretch.size());
            stretch.insert (stretch.end(), samples, samples + taken);

            if (stretch.size() < measuredStretch)
                return taken;

            auto tone = measurer.measure (stretch, settings.sampleRate);

            if (! tone.hasTone())
            {
                phase = Phase::waiting;
                return taken;
            }

            // What came before the tone (noise that woke the wait) is left out, and the tone measured again.
            const auto strong = (float) (lossLevel * tone.amplitude);
            const auto isStrong = [strong] (float sample) { return std::abs (sample) > strong; };
            const auto firstStrong = (size_t) (std::find_if (stretch.begin(), stretch.end(), isStrong) - stretch.begin());

            if (firstStrong > measuredStretch / 16)
            {
                stretch.erase (stretch.begin(), stretch.begin() + (std::ptrdiff_t) firstStrong);
                stretchStart += firstStrong;
                return taken;
            }

            if (tellReturn)
                events.eventFound ({ index + 1, stretchStart + firstStrong, 1, EventType::toneBack, toDecibels (tone.amplitude) });

            tellReturn = true;
            addMeasurement (tone);
            startDetector (tone, stretchStart);
            const auto lastStrongInStretch = (size_t) (std::find_if (stretch.rbegin(), stretch.rend(), isStrong) - stretch.rbegin());
            lastStrong = stretchStart + stretch.size() - 1 - lastStrongInStretch;
            feedDetector (stretch.data(), (int) stretch.size(), stretchStart, events);
            stretch.clear();
            phase = Phase::running;
            return taken;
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
                    stopDetector (events, lostAt - juce::jmin (guard, lostAt - detectorStart));
                    events.eventFound ({ index + 1, lostAt, at - lostAt, EventType::toneLost, toDecibels (latest.amplitude) });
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
                stretch.clear();

                if (! tone.hasTone() || std::abs (tone.frequency - detectorTone.frequency) > sameToneShare * detectorTone.frequency)
                    continue;

                addMeasurement (tone);

                if (std::abs (tone.frequency - detectorTone.frequency) > retunePpm * 1.0e-6 * detectorTone.frequency)
                {
                    stopDetector (events, std::numeric_limits<juce::uint64>::max());
                    startDetector (tone, firstPosition + (juce::uint64) k);
                }
            }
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
        juce::uint64 lossSpan = 0, guard = 0;
        std::deque<Event> held;   // in the order the detector told them
        Phase phase = Phase::waiting;
        std::vector<float> stretch;   // being measured: while measuring, from stretchStart on
        StretchMeasurer measurer;
        juce::uint64 stretchStart = 0;
        bool tellReturn = false;   // a tone seen before comes back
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
