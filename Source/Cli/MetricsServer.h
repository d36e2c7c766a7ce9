#pragma once

#include "Engine/Live/LiveMetrics.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace prometheus
{
    class Exposer;
}

namespace korvex::cli
{
    /** Where the metrics are served: a numeric IPv4 address, or an IPv6 one in brackets. */
    struct MetricsEndpoint
    {
        juce::String address = "127.0.0.1";
        int port = 0;

        juce::String toString() const { return address + ":" + juce::String (port); }

        /** "PORT" (on 127.0.0.1) or "ADDRESS:PORT"; nothing for anything else. */
        static std::optional<MetricsEndpoint> parse (const juce::String& text);
    };

    /** The metrics in Prometheus's text format, as a scrape receives them. */
    std::string metricsExposition (const LiveMetrics& metrics);

    /** Serves a run's metrics over HTTP at /metrics for a Prometheus server to scrape, from
        the HTTP library's own threads. The run tells it what happens through the calls
        below, each of which takes the lock that a scrape takes. */
    class MetricsServer
    {
    public:
        /** Listens at the endpoint; on failure sets the reason and gives nothing. */
        static std::unique_ptr<MetricsServer> listen (const MetricsEndpoint& endpoint, const juce::String& rig, juce::String& problem);

        ~MetricsServer();

        void begin (double sampleRate, int numChannels, juce::Time runStart);
        void eventFound (const Event& event);
        void measured (const LiveMonitor& monitor);

    private:
        class Collector;

        explicit MetricsServer (const juce::String& rig);

        std::shared_ptr<Collector> collector;
        std::unique_ptr<prometheus::Exposer> exposer;
        MetricsEndpoint endpoint;
    };
}
