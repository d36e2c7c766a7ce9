/*
 * These tests check how live events and tone readings become a text page of metrics, and how that
 * page is served over HTTP. Events and channel states go into a LiveMetrics object after begin()
 * has given it the stream's format, metricsExposition() renders its state as text, and parse()
 * turns that text into maps the tests can look up by series. The server tests cover the endpoint
 * syntax, then feed a listening MetricsServer the same kind of calls and fetch the page with a
 * real request.
 */
#include "Cli/MetricsServer.h"
#include "Engine/Live/LiveMetrics.h"
#include "TestSupport.h"

using namespace korvex;
using namespace korvex::cli;
using namespace korvex::test;

namespace
{
    /** The exposition's samples, "name{labels}" to value, and each family's type. */
    struct Exposition
    {
        // Keyed by the exact text before the value, so a lookup must give the labels in the order
        // they are written. A series printed twice would leave only its last value here, while
        // sampleLines would hold both lines.
        std::map<std::string, double> samples;
        std::map<std::string, std::string> types;
        juce::StringArray sampleLines;
    };

    // Reads only what the tests need: TYPE lines fill the types, other lines starting with # are
    // skipped, and each remaining non-empty line is taken as a sample.
    Exposition parse (const std::string& text)
    {
        Exposition result;

        for (const auto& line : juce::StringArray::fromLines (juce::String (text)))
        {
            if (line.startsWith ("# TYPE "))
            {
                // The tokens of "# TYPE korvex_tone_present gauge" are "#", "TYPE", the name and
                // the type, hence indexes 2 and 3.
                const auto fields = juce::StringArray::fromTokens (line, " ", "");
                result.types[fields[2].toStdString()] = fields[3].toStdString();
            }
            else if (line.isNotEmpty() && ! line.startsWithChar ('#'))
            {
                // The split is at the last space because a label value may itself contain spaces,
                // as the rig name in a later test does.
                result.samples[line.upToLastOccurrenceOf (" ", false, false).toStdString()] = line.fromLastOccurrenceOf (" ", false, false).getDoubleValue();
                result.sampleLines.add (line);
            }
        }

        return result;
    }

    // Channels count from 1; the tests use 0 for an overrun, which is counted for the stream and
    // not for one channel. The length matters for overruns, whose samples are summed.
    Event event (int channel, EventType type, juce::uint64 length = 1)
    {
        Event e;
        e.channel = channel;
        e.type = type;
        e.length = length;
        return e;
    }

    // Amplitude and noise are linear, with 1.0 as full scale; the exposition turns them into dBFS.
    // A default ChannelState, by contrast, stands for a channel whose tone has not been measured.
    LiveMonitor::ChannelState measuredTone (double frequency, double amplitude, double noiseRms, std::optional<double> offsetPpm)
    {
        LiveMonitor::ChannelState state;
        state.hasTone = true;
        state.frequency = frequency;
        state.amplitude = amplitude;
        state.noiseRms = noiseRms;
        state.offsetPpm = offsetPpm;
        return state;
    }
}

TEST (LiveMetrics, CountsEventsByChannelAndTypeFromZeroAndShowsEachChannelsLatestReadings)
{
    LiveMetrics metrics ("rig-7");
    EXPECT_EQ (metricsExposition (metrics), "") << "nothing to tell before the stream's format is known";

    // The start time is given in milliseconds and exposed in seconds, so 1700000000250 must come
    // out as 1700000000.25 with its fraction kept.
    metrics.begin (48000.0, 2, juce::Time (1700000000250));
    const auto untouched = parse (metricsExposition (metrics));
    // at() throws for a missing key, so these checks prove that the series is already present at
    // zero, not merely that nothing was counted.
    EXPECT_EQ (untouched.samples.at (R"(korvex_events_total{rig="rig-7",channel="2",type="drop"})"), 0.0);
    EXPECT_EQ (untouched.samples.at (R"(korvex_events_total{rig="rig-7",channel="0",type="overrun"})"), 0.0);
    EXPECT_EQ (untouched.samples.at (R"(korvex_tone_present{rig="rig-7",channel="1"})"), 0.0);

    // The settled form of a click told before is the same glitch: counted once. A drop taken
    // back stays counted as told (a counter never goes down), and is counted as withdrawn.
    auto revisedClick = event (2, EventType::click);
    revisedClick.revision = true;
    auto withdrawnDrop = event (1, EventType::drop);
    withdrawnDrop.revision = true;
    withdrawnDrop.withdrawn = true;

    // Channel 1 gets two drops and one withdrawal: its drop total stays 2 and its withdrawn total
    // becomes 1. The click and its revision on channel 2 count as 1. The two overruns count as 2
    // events and 480 + 20 = 500 lost samples.
    for (const auto& e : { event (1, EventType::drop), event (1, EventType::drop), event (2, EventType::click), revisedClick, withdrawnDrop,
                           event (1, EventType::toneLost), event (0, EventType::overrun, 480), event (0, EventType::overrun, 20) })
        metrics.eventFound (e);

    // Channel 2 waits for its tone, never measured: it has no readings, only its absence.
    metrics.measured (96000, { measuredTone (1000.25, 0.5, 1.0e-5, 2.5), LiveMonitor::ChannelState {} });

    const auto text = parse (metricsExposition (metrics));
    const std::map<std::string, double> expected {
        { R"(korvex_events_total{rig="rig-7",channel="1",type="drop"})", 2.0 },
        { R"(korvex_events_total{rig="rig-7",channel="1",type="repeat"})", 0.0 },
        { R"(korvex_events_withdrawn_total{rig="rig-7",channel="1",type="drop"})", 1.0 },
        { R"(korvex_events_withdrawn_total{rig="rig-7",channel="2",type="click"})", 0.0 },
        { R"(korvex_events_total{rig="rig-7",channel="1",type="toneLost"})", 1.0 },
        { R"(korvex_events_total{rig="rig-7",channel="2",type="click"})", 1.0 },
        { R"(korvex_events_total{rig="rig-7",channel="2",type="drop"})", 0.0 },
        { R"(korvex_events_total{rig="rig-7",channel="0",type="overrun"})", 2.0 },
        { R"(korvex_overrun_samples_total{rig="rig-7"})", 500.0 },
        { R"(korvex_samples_processed_total{rig="rig-7"})", 96000.0 },
        { R"(korvex_sample_rate_hz{rig="rig-7"})", 48000.0 },
        { R"(korvex_start_time_seconds{rig="rig-7"})", 1700000000.25 },
        { R"(korvex_tone_present{rig="rig-7",channel="1"})", 1.0 },
        { R"(korvex_tone_present{rig="rig-7",channel="2"})", 0.0 },
        { R"(korvex_frequency_hz{rig="rig-7",channel="1"})", 1000.25 },
        { R"(korvex_offset_ppm{rig="rig-7",channel="1"})", 2.5 },
    };

    // Presence is asserted first, so a missing series is reported by name and ends the test before
    // at() can throw.
    for (const auto& [series, value] : expected)
    {
        ASSERT_EQ (text.samples.count (series), 1u) << series;
        EXPECT_DOUBLE_EQ (text.samples.at (series), value) << series;
    }

    // Levels are 20 * log10 of the linear value: 0.5 gives about -6.0206 dBFS, and a noise RMS of
    // 1.0e-5 gives -100 dBFS.
    EXPECT_NEAR (text.samples.at (R"(korvex_level_dbfs{rig="rig-7",channel="1"})"), -6.0206, 1.0e-3);
    EXPECT_NEAR (text.samples.at (R"(korvex_noise_floor_dbfs{rig="rig-7",channel="1"})"), -100.0, 1.0e-9);

    // A channel without readings must leave these series out altogether, since a zero would read
    // as a real measurement, such as 0 dBFS for full scale.
    for (const auto* name : { "korvex_frequency_hz", "korvex_level_dbfs", "korvex_noise_floor_dbfs", "korvex_offset_ppm" })
        EXPECT_EQ (text.samples.count (std::string (name) + R"({rig="rig-7",channel="2"})"), 0u) << name;

    // Counters for rates and increases, gauges for readings.
    for (const auto* name : { "korvex_events_total", "korvex_events_withdrawn_total", "korvex_samples_processed_total", "korvex_overrun_samples_total" })
        EXPECT_EQ (text.types.at (name), "counter") << name;

    for (const auto* name : { "korvex_tone_present", "korvex_frequency_hz", "korvex_level_dbfs", "korvex_noise_floor_dbfs",
                              "korvex_offset_ppm", "korvex_start_time_seconds", "korvex_sample_rate_hz" })
        EXPECT_EQ (text.types.at (name), "gauge") << name;

    // A tone lost after it was measured keeps its last readings beside its absence.
    auto lost = measuredTone (1000.25, 0.5, 1.0e-5, 2.5);
    // Only the flag changes; the readings passed in are the same as before, so the frequency must
    // still be shown while the presence gauge falls to 0.
    lost.hasTone = false;
    metrics.measured (144000, { lost, LiveMonitor::ChannelState {} });
    const auto later = parse (metricsExposition (metrics));
    EXPECT_EQ (later.samples.at (R"(korvex_tone_present{rig="rig-7",channel="1"})"), 0.0);
    EXPECT_DOUBLE_EQ (later.samples.at (R"(korvex_frequency_hz{rig="rig-7",channel="1"})"), 1000.25);
}

// Quotes, backslashes and line breaks in the rig name must be escaped, while the UTF-8 bytes of
// the accented letter pass through unchanged. An unescaped line break would cut a sample in two,
// and the second half would fail the check for the korvex_ prefix.
TEST (LiveMetrics, ARigNameOfAnyCharactersStaysInsideItsLabel)
{
    LiveMetrics metrics (juce::String::fromUTF8 ("lab \"B\"\\\nbench \xc3\xa9"));
    metrics.begin (44100.0, 1, juce::Time (0));
    const auto text = parse (metricsExposition (metrics));

    for (const auto& line : text.sampleLines)
        EXPECT_TRUE (line.startsWith ("korvex_") && line.contains (R"(rig="lab \"B\"\\\nbench )"
                                                                   "\xc3\xa9"
                                                                   "\""))
            << line;

    // Four run series, the events of 9 channel types and the overrun, the withdrawn of the
    // 9, and the channel's tone.
    EXPECT_EQ (text.sampleLines.size(), 4 + 10 + 9 + 1);
}

TEST (MetricsServer, ParsesAPortOrAnAddressWithAPort)
{
    const std::vector<std::pair<const char*, const char*>> good { { "9464", "127.0.0.1:9464" },
                                                                  { "0.0.0.0:80", "0.0.0.0:80" },
                                                                  { "192.168.1.20:65535", "192.168.1.20:65535" },
                                                                  { "[::1]:9464", "[::1]:9464" },
                                                                  { "1", "127.0.0.1:1" } };

    for (const auto& [text, endpoint] : good)
    {
        const auto parsed = MetricsEndpoint::parse (text);
        ASSERT_TRUE (parsed.has_value()) << text;
        EXPECT_EQ (parsed->toString(), endpoint);
    }

    // Ports must lie within 1 to 65535 with nothing after the digits. Host names are refused, an
    // IPv6 address needs its brackets, and brackets around an IPv4 address are refused too.
    for (const auto* text : { "0", "65536", "99999999999", "-1", "9464x", "127.0.0.1:", ":9464", "localhost:9464",
                              "1.2.3:9464", "::1:9464", "[::1]", "[127.0.0.1]:9464", "127.0.0.1:94 64" })
        EXPECT_FALSE (MetricsEndpoint::parse (text).has_value()) << text;
}

TEST (MetricsServer, ServesTheMetricsOverHttpAndRefusesAPortInUse)
{
    const MetricsEndpoint endpoint { "127.0.0.1", freeLoopbackPort() };
    juce::String problem;
    // The server has to live until the end of the test, because the last check relies on its port
    // still being taken.
    const auto server = MetricsServer::listen (endpoint, "bench", problem);
    ASSERT_NE (server, nullptr) << problem;

    server->begin (48000.0, 1, juce::Time::getCurrentTime());
    server->eventFound (event (1, EventType::repeat));

    int status = 0;
    const auto stream = juce::URL ("http://" + endpoint.toString() + "/metrics")
                            .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                    .withConnectionTimeoutMs (60000)
                                                    .withStatusCode (&status));
    ASSERT_NE (stream, nullptr);
    const auto body = stream->readEntireStreamAsString();
    EXPECT_EQ (status, 200);
    // The line break is part of the expected text, so a value such as 10 would not pass for 1.
    EXPECT_TRUE (body.contains ("korvex_events_total{rig=\"bench\",channel=\"1\",type=\"repeat\"} 1\n")) << body;

    juce::String secondProblem;
    // A second listen on the occupied endpoint returns null and puts the system's own error text
    // in the problem string.
    EXPECT_EQ (MetricsServer::listen (endpoint, "other", secondProblem), nullptr);
    EXPECT_EQ (secondProblem, std::strerror (EADDRINUSE));
}
