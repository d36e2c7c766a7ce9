#pragma once

#include "CliSupport/CliSupport.h"
#include "MetricsServer.h"

namespace korvex::cli
{
    /** The lines of monitor's and loopback's help for --metrics and --name. */
    extern const char* const metricsOptionsHelp;

    /** --metrics [ADDRESS:]PORT and --name NAME of monitor and loopback: starts the server
        before the run does, so a port that is taken ends the command at once. Without
        --metrics the server stays empty. A listen that fails is told in one line on
        standard error, and the answer is false. */
    bool startMetricsServer (const CommandLine& line, std::shared_ptr<MetricsServer>& server);
}
