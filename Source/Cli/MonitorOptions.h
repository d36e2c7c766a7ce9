#pragma once

#include "CliSupport/CliSupport.h"
#include "Live/DeviceStream.h"
#include "MetricsServer.h"

#include <memory>
#include <optional>

namespace korvex::cli
{
    /** The text of monitor --help after its usage line. */
    juce::String monitorHelp();

    /** The text of loopback --help after its usage line. */
    juce::String loopbackHelp();

    /** --rate, --channels and --format of a --raw stream: a usage error unless all three
        are given and in range. */
    StreamFormat parseRawFormat (const CommandLine& line);

    /** What monitor and loopback share of their command line. */
    struct MonitorOptions
    {
        bool json = false;
        std::optional<double> durationSeconds;
        double nominalFrequency = 0.0;
        int threads = 1;
        std::shared_ptr<MetricsServer> metrics;
    };

    /** --json, --duration, --frequency and --threads of monitor and loopback: a usage
        error for a value out of range. */
    MonitorOptions parseMonitorOptions (const CommandLine& line);

    /** --rate and --channels of a device, with their defaults. */
    void parseDeviceFormat (const CommandLine& line, DeviceStream::Settings& settings);
}
