/*
 * Gathers what a live run reports and turns it into metric families on request. begin() seeds the
 * zero counts and the channel states, eventFound() raises the counts, measured() overwrites the
 * position and the states, and families() reads them all without changing them. Counts sit in maps
 * keyed by channel and type, where channel 0 stands for the whole stream.
 */
#include "LiveMetrics.h"

#include "Engine/Core/ResultFormats.h"

namespace korvex
{
    namespace
    {
        /** What a channel of a live stream can report; an overrun belongs to all of them. */
        constexpr EventType channelEventTypes[] = { EventType::drop, EventType::repeat, EventType::lostSamples,
                                                    EventType::dropout, EventType::gainStep, EventType::click,
                                                    EventType::burst, EventType::toneLost, EventType::toneBack };

        // As the monitor's summary shows a level: silence reads as -240 dBFS.
        constexpr double levelFloorDb = -240.0;
    }

    LiveMetrics::LiveMetrics (juce::String rigName) : rig (rigName.toStdString())
    {
    }

    void LiveMetrics::begin (double rate, int numChannels, juce::Time runStart)
    {
        sampleRate = rate;
        startSeconds = (double) runStart.toMilliseconds() / 1000.0;
        // Gives families() an entry for each channel before measured() first replaces them.
        channelStates.assign ((size_t) numChannels, {});
        begun = true;
        // try_emplace leaves a count that is already there, so a second begin() sets no counter
        // back.
        eventCounts.try_emplace ({ 0, EventType::overrun }, 0);

        for (int channel = 1; channel <= numChannels; ++channel)
        {
            for (const auto type : channelEventTypes)
            {
                eventCounts.try_emplace ({ channel, type }, 0);
                withdrawnCounts.try_emplace ({ channel, type }, 0);
            }
        }
    }

    void LiveMetrics::eventFound (const Event& event)
    {
        // Counted ahead of the return below, so that an event that is both withdrawn and a
        // revision still shows as taken back: a click told once and then withdrawn that way leaves
        // 1 in both maps.
        if (event.withdrawn)
            ++withdrawnCounts[{ event.channel, event.type }];

        // A revision is a glitch counted when it was first told.
        if (event.revision)
            return;

        ++eventCounts[{ event.channel, event.type }];

        // The length is the gap in samples of each channel, told once for all of them: gaps of 512
        // and 256 samples make 2 overruns and 768 samples.
        if (event.type == EventType::overrun)
            overrunSamples += event.length;
    }

    // Takes totals, not increments: the position is exported as a counter, so it must not fall
    // between calls.
    void LiveMetrics::measured (juce::uint64 samples, const std::vector<LiveMonitor::ChannelState>& channels)
    {
        samplesProcessed = samples;
        channelStates = channels;
    }

    std::vector<MetricFamily> LiveMetrics::families() const
    {
        // Without a format, the start time and sample rate would be exported as zeros.
        if (! begun)
            return {};

        const auto run = [this] (double value) { return MetricSeries { { { "rig", rig } }, value }; };

        std::vector<MetricFamily> result {
            { "korvex_start_time_seconds", "When the run started, in seconds since 1970", false, { run (startSeconds) } },
            { "korvex_sample_rate_hz", "Samples per second of each channel of the stream", false, { run (sampleRate) } },
            { "korvex_samples_processed_total", "Samples of each channel watched so far", true, { run ((double) samplesProcessed) } },
            { "korvex_overrun_samples_total", "Samples of each channel lost before they reached the monitor", true, { run ((double) overrunSamples) } },
        };

        // Fills the family it is given by value. The map's order puts the series by channel, then
        // type, with channel 0 first.
        const auto countsByChannelAndType = [this] (MetricFamily family, const std::map<std::pair<int, EventType>, juce::uint64>& counts) {
            for (const auto& [key, count] : counts)
                family.series.push_back ({ { { "rig", rig }, { "channel", std::to_string (key.first) }, { "type", eventTypeName (key.second) } },
                                           (double) count });

            return family;
        };

        // With two channels, begin() seeds 19 series here (9 types each and the overrun) and 18 in
        // the next family.
        result.push_back (countsByChannelAndType ({ "korvex_events_total", "Events found, by channel (0: all channels) and type", true, {} }, eventCounts));
        result.push_back (countsByChannelAndType ({ "korvex_events_withdrawn_total",
                                                    "Events told early that their settled stretch took back, by channel and type",
                                                    true,
                                                    {} },
                                                  withdrawnCounts));

        MetricFamily tone { "korvex_tone_present", "1 while the channel's tone is there, 0 while it is awaited or lost", false, {} };
        MetricFamily frequency { "korvex_frequency_hz", "The channel's latest measured frequency", false, {} };
        MetricFamily level { "korvex_level_dbfs", "The channel's latest measured peak level", false, {} };
        MetricFamily noise { "korvex_noise_floor_dbfs", "The channel's latest measured noise floor", false, {} };
        MetricFamily offset { "korvex_offset_ppm", "The channel's mean frequency against the nominal one, in parts per million", false, {} };

        for (size_t c = 0; c < channelStates.size(); ++c)
        {
            const auto& state = channelStates[c];
            // States are indexed from 0 but events number channels from 1, so the label adds 1 to
            // match the counts.
            const auto series = [this, c] (double value) { return MetricSeries { { { "rig", rig }, { "channel", std::to_string (c + 1) } }, value }; };
            tone.series.push_back (series (state.hasTone ? 1.0 : 0.0));

            // A channel that has never been measured has no readings rather than made-up ones.
            if (state.frequency > 0.0)
            {
                // The monitor keeps its latest measurement after a loss, so these readings stay
                // while the tone gauge shows 0.
                frequency.series.push_back (series (state.frequency));
                level.series.push_back (series (toDecibels (state.amplitude, levelFloorDb)));
                noise.series.push_back (series (toDecibels (state.noiseRms, levelFloorDb)));
            }

            // Set from the first measurement on: a mean of 1000.01 Hz against a nominal 1000 Hz
            // gives 10 ppm.
            if (state.offsetPpm)
                offset.series.push_back (series (*state.offsetPpm));
        }

        // Pointers let the families be moved out. One without series is still listed.
        for (auto* family : { &tone, &frequency, &level, &noise, &offset })
            result.push_back (std::move (*family));

        return result;
    }
}
