/*
 * Holds the help lines for --metrics and --name and starts the server they ask for. Wrong text
 * ends the command as a usage error, while a failed listen gives false and leaves the exit status
 * to the caller.
 */
#include "MetricsOptions.h"

#include "Engine/Core/ResultFormats.h"

namespace korvex::cli
{
    const char* const metricsOptionsHelp =
        "  --metrics    serve Prometheus metrics over HTTP at [ADDRESS:]PORT/metrics while it runs (on\n"
        "               127.0.0.1 unless an address is given; 0.0.0.0 for every network): events by\n"
        "               channel and type, each channel's tone, level, noise floor, frequency and offset\n"
        "  --name       the rig label of the metrics; default: this computer's name\n";

    bool startMetricsServer (const CommandLine& line, std::shared_ptr<MetricsServer>& server)
    {
        const auto text = line.value ("--metrics");

        if (! text)
        {
            if (line.has ("--name"))
                failUsage ("--name labels the metrics: give --metrics too");

            // This is success with the server left as the caller passed it, so callers test the
            // pointer before each use.
            return true;
        }

        const auto endpoint = MetricsEndpoint::parse (*text);

        if (! endpoint)
            failUsage ("--metrics takes a port from 1 to 65535, or an address and a port such as 0.0.0.0:9464");

        const auto rig = line.value ("--name").value_or (juce::SystemStats::getComputerName());
        juce::String problem;
        // An empty result marks the failure, and only then does problem hold the reason.
        server = MetricsServer::listen (*endpoint, rig, problem);

        if (server == nullptr)
            printError ("--metrics " + escapeControlCharacters (*text) + ": cannot listen there: " + problem);

        return server != nullptr;
    }
}
