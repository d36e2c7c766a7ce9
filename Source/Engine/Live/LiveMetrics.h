#pragma once

#include "Engine/Live/LiveMonitor.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvex
{
    /** One series of a metric: its labels and its value now. */
    struct MetricSeries
    {
        std::vector<std::pair<std::string, std::string>> labels;
        double value = 0.0;
    };

    /** A metric as a monitoring system collects it: a counter only grows during a run, a
        gauge is a reading that may go either way. */
    struct MetricFamily
    {
        std::string name;
        std::string help;
        bool isCounter = false;
        std::vector<MetricSeries> series;
    };

    /** What a live monitor has seen so far, as metrics that a monitoring system scrapes:
        its events counted by channel and type when told, those it took back once settled
        (a counter never goes down), each channel's latest measurement, the
        samples taken in and lost, and when the run started. Every series carries the rig's
        name, so that one server can tell many monitors apart. Plain data: a caller that
        reads it from another thread guards it. */
    class LiveMetrics
    {
    public:
        explicit LiveMetrics (juce::String rigName);

        /** The stream's format is known. Every event type a channel can report is counted
            from zero on, so that the first event shows as an increase. */
        void begin (double sampleRate, int numChannels, juce::Time runStart);

        void eventFound (const Event& event);

        /** The monitor's position and each channel's state, in channel order. */
        void measured (juce::uint64 samplesProcessed, const std::vector<LiveMonitor::ChannelState>& channels);

        std::vector<MetricFamily> families() const;

    private:
        std::string rig;
        double sampleRate = 0.0;
        double startSeconds = 0.0;   // since 1970
        juce::uint64 samplesProcessed = 0;
        juce::uint64 overrunSamples = 0;
        std::map<std::pair<int, EventType>, juce::uint64> eventCounts;       // by channel (0: all) and type
        std::map<std::pair<int, EventType>, juce::uint64> withdrawnCounts;   // of those, taken back once settled
        std::vector<LiveMonitor::ChannelState> channelStates;
        bool begun = false;
    };
}
