#include "Engine/Core/ResultFormats.h"
#include "Engine/Live/LiveMonitor.h"
#include "TestSupport.h"

#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace korvex;
using namespace korvex::test;

namespace
{
    constexpr double rate = 48000.0;

    class EventList final : public EventSink
    {
    public:
        void eventFound (const Event& event) override { events.push_back (event); }
        std::vector<Event> events;
    };

    /** Pushes the channels through a monitor in blocks of the given size, then ends the stream. */
    std::vector<Event> monitor (const std::vector<std::vector<float>>& channels, int blockSize, LiveMonitor::Settings settings = {},
                                LiveMonitor* kept = nullptr)
    {
        settings.sampleRate = rate;
        settings.numChannels = (int) channels.size();
        settings.bitsPerSample = 16;
        LiveMonitor own (settings);
        auto& live = kept != nullptr ? *kept : own;
        EventList list;
        const auto length = channels.front().size();

        for (size_t start = 0; start < length; start += (size_t) blockSize)
        {
            std::vector<const float*> pointers;

            for (const auto& channel : channels)
                pointers.push_back (channel.data() + start);

            live.process (pointers.data(), (int) std::min ((size_t) blockSize, length - start), list);
        }

        live.finish (list);
        return list.events;
    }

    /** A tone whose phase runs on past a stretch taken out or left silent. */
    std::vector<float> tone (size_t length, double frequency = 1000.0, double phase = 0.0)
    {
        return makeSine (length, frequency, rate, 0.5, phase);
    }

    /** Events as a monitor tells them, each with the samples of the stream in by then. */
    struct TimedList final : EventSink
    {
        void eventFound (const Event& event) override
        {
            events.push_back (event);
            toldBefore.push_back (streamEnd);
        }

        std::vector<Event> events;
        std::vector<juce::uint64> toldBefore;   // the stream's samples in when it was told
        juce::uint64 streamEnd = 0;
    };

    TimedList monitorTimed (const std::vector<float>& samples, int blockSize, LiveMonitor& live)
    {
        TimedList list;

        for (size_t start = 0; start < samples.size(); start += (size_t) blockSize)
        {
            const auto count = (int) std::min ((size_t) blockSize, samples.size() - start);
            const float* pointer = samples.data() + start;
            list.streamEnd = start + (size_t) count;
            live.process (&pointer, count, list);
        }

        live.finish (list);
        return list;
    }

    void expectEvents (const std::vector<Event>& found, const std::vector<std::tuple<int, EventType, juce::uint64>>& expected,
                       juce::uint64 tolerance, const juce::String& label)
    {
        ASSERT_EQ (found.size(), expected.size()) << label;

        auto sorted = found;
        std::stable_sort (sorted.begin(), sorted.end(), [] (const Event& a, const Event& b) { return a.position < b.position; });

        for (size_t i = 0; i < expected.size(); ++i)
        {
            const auto [channel, type, position] = expected[i];
            EXPECT_EQ (sorted[i].channel, channel) << label << " event " << i;
            EXPECT_EQ (sorted[i].type, type) << label << " event " << i;
            EXPECT_NEAR ((double) sorted[i].position, (double) position, (double) tolerance) << label << " event " << i;
        }
    }
}

TEST (LiveMonitor, ReportsEachGlitchOnceAtItsPositionWhateverTheBlockSize)
{
    auto left = tone (8 * 48000 + 1);
    left.erase (left.begin() + 2 * 48000);               // a dropped sample
    std::fill_n (left.begin() + 6 * 48000, 240, 0.0f);   // 5 ms of zeros
    auto right = tone (8 * 48000, 1000.0, 1.0);
    right[5 * 48000] += 0.2f;

    for (const auto blockSize : { 1, 100, 4096, 1 << 22 })
        expectEvents (monitor ({ left, right }, blockSize),
                      { { 1, EventType::drop, 2 * 48000 }, { 2, EventType::click, 5 * 48000 }, { 1, EventType::dropout, 6 * 48000 } }, 0,
                      "blocks of " + juce::String (blockSize));
}

TEST (LiveMonitor, TellsEachGlitchOnceWithinAFifthOfASecondOfStreamAfterIt)
{
    // Glitches of every kind a fresh stretch shows, each measured by the samples that came
    // after it before it was told, whatever the pieces the stream comes in.
    auto samples = tone (12 * 48000 + 13 + 1);
    samples.erase (samples.begin() + 2 * 48000);                                     // drop
    samples.insert (samples.begin() + 3 * 48000, samples[3 * 48000]);                // repeat
    samples[4 * 48000] += 0.2f;                                                      // click
    samples.erase (samples.begin() + 5 * 48000, samples.begin() + 5 * 48000 + 13);   // lostSamples
    std::fill_n (samples.begin() + 6 * 48000, 240, 0.0f);                            // dropout
    for (int k = 0; k < 48; ++k)                                                     // burst
        samples[(size_t) (7 * 48000 + k)] += k % 2 == 0 ? 0.15f : -0.15f;
    samples[8 * 48000 + 7] -= 0.05f;   // click, and another 1 ms on
    samples[8 * 48000 + 55] += 0.05f;

    const std::vector<std::tuple<int, EventType, juce::uint64>> expected {
        { 1, EventType::drop, 2 * 48000 },
        { 1, EventType::repeat, 3 * 48000 + 1 },
        { 1, EventType::click, 4 * 48000 },
        { 1, EventType::lostSamples, 5 * 48000 },
        { 1, EventType::dropout, 6 * 48000 },
        { 1, EventType::burst, 7 * 48000 },
        { 1, EventType::click, 8 * 48000 + 7 },
        { 1, EventType::click, 8 * 48000 + 55 }
    };

    for (const auto blockSize : { 1, 480, 4800 })
    {
        LiveMonitor live ({ rate, 1, 16, 0.0 });
        const auto list = monitorTimed (samples, blockSize, live);
        const auto label = "blocks of " + juce::String (blockSize);
        expectEvents (list.events, expected, 1, label);

        for (size_t i = 0; i < list.events.size(); ++i)
        {
            const auto& event = list.events[i];
            EXPECT_LE (list.toldBefore[i], event.position + event.length + (juce::uint64) (0.2 * rate) + (juce::uint64) blockSize)
                << label << ", " << eventTypeName (event.type) << " at " << event.position;
        }
    }
}

TEST (LiveMonitor, TellsALostToneOnceAndItsReturnInPlaceOfGlitches)
{
    // The tone starts late, drops a sample 0.3 s in, stops for two seconds and comes back
    // with another phase and level, and a click 0.3 s after that. Each event is told within
    // a quarter of a second of stream after its last sample: the return before the stretch
    // that measures the tone again is in, settled by it where it measures otherwise, and
    // the glitches while a new tone is first measured as soon as any other, also when noise
    // in the gap started the measurement before the tone came back.
    const auto early = (size_t) (0.3 * rate);

    for (const auto frequency : { 1000.0, 50.0 })
        for (const auto gapNoise : { 0.0, 0.0003 })
        {
            std::vector<float> samples (48000, 0.0f);
            auto first = tone (3 * 48000 + 1, frequency);
            first.erase (first.begin() + (std::ptrdiff_t) early);
            samples.insert (samples.end(), first.begin(), first.end());
            juce::Random random (7);

            for (int i = 0; i < 2 * 48000; ++i)
                samples.push_back ((float) (gapNoise * (random.nextDouble() * 2.0 - 1.0)));

            auto second = makeSine (3 * 48000, frequency, rate, 0.25, 2.0);
            second[early] -= 0.3f;
            samples.insert (samples.end(), second.begin(), second.end());

            const auto label = juce::String (frequency) + " Hz, noise in the gap " + juce::String (gapNoise);
            LiveMonitor live ({});
            const auto told = monitorTimed (samples, 1000, live);
            std::vector<Event> events;

            for (size_t i = 0; i < told.events.size(); ++i)
            {
                const auto& event = told.events[i];
                const auto settles = std::find_if (events.begin(), events.end(), [&event] (const Event& e) { return e.type == event.type; });

                if (event.revision)
                {
                    ASSERT_NE (settles, events.end()) << label;
                    *settles = event;
                    continue;
                }

                EXPECT_LE (told.toldBefore[i], event.position + juce::jmax ((juce::uint64) 1, event.length) + (juce::uint64) (0.25 * rate) + 1000)
                    << label << ", " << eventTypeName (event.type) << " at " << event.position;
                events.push_back (event);
            }

            expectEvents (events,
                          { { 1, EventType::drop, 48000 + early },
                            { 1, EventType::toneLost, 4 * 48000 },
                            { 1, EventType::toneBack, 6 * 48000 },
                            { 1, EventType::click, 6 * 48000 + early } },
                          48, label);

            if (events.size() == 4)
            {
                EXPECT_NEAR (events[1].size, -6.02, 0.1) << label;    // the level it had
                EXPECT_NEAR (events[2].size, -12.04, 0.1) << label;   // ... and has again
            }

            EXPECT_FALSE (live.getChannelState (0).hasTone) << label;   // the stream ended: nothing left to watch
        }
}

TEST (LiveMonitor, TellsTheLossOfAToneThatStopsWhileItIsFirstMeasured)
{
    // A quiet, noisy tone whose frequency its first look cannot pin down, and a slow one
    // too short for a first look, stop a moment after they start for a second (most of
    // a whole stretch); each comes back and steps down 1 dB 0.4 s later. Told as a file
    // analysis tells them: lost at its end, back at the level it came back with (not the
    // stretch's after the step), the step, and nothing that the loss made.
    struct Case
    {
        double frequency, amplitude, noise, firstSeconds;
    };

    for (const auto& c : { Case { 127.0, 0.014, 1.0e-4, 0.25 }, Case { 33.0, 0.24, 2.6e-4, 0.15 } })
    {
        const auto first = (size_t) (c.firstSeconds * rate), back = first + (size_t) (1.0 * rate), step = back + (size_t) (0.4 * rate);
        auto samples = makeSine (step + 3 * 48000, c.frequency, rate, c.amplitude, 0.5);
        std::fill (samples.begin() + (std::ptrdiff_t) first, samples.begin() + (std::ptrdiff_t) back, 0.0f);

        for (auto i = step; i < samples.size(); ++i)
            samples[i] *= (float) juce::Decibels::decibelsToGain (-1.0);

        juce::Random random (3);

        for (auto& sample : samples)
            sample += (float) (c.noise * (random.nextDouble() * 2.0 - 1.0));

        const auto label = juce::String (c.frequency) + " Hz";
        std::vector<Event> settled;

        for (const auto& event : monitor ({ samples }, 480))
        {
            if (! event.revision)
                settled.push_back (event);
            else
                std::replace_if (
                    settled.begin(), settled.end(), [&event] (const Event& e) { return e.type == event.type; }, event);
        }

        expectEvents (settled, { { 1, EventType::toneLost, first }, { 1, EventType::toneBack, back }, { 1, EventType::gainStep, step } }, 96, label);

        if (settled.size() == 3)
        {
            EXPECT_NEAR (settled[1].size, juce::Decibels::gainToDecibels (c.amplitude), 0.1) << label << ": the level it came back with";
        }
    }
}

TEST (LiveMonitor, FollowsClockDriftWithoutEventsAndReportsTheOffset)
{
    struct Case
    {
        double startPpm, endPpm, expectedLow, expectedHigh;
    };

    for (const auto& c : { Case { 50.0, 50.0, 49.0, 51.0 }, Case { 0.0, 500.0, 150.0, 350.0 }, Case { -1000.0, -3000.0, -2400.0, -1600.0 } })
    {
        const size_t length = 60 * 48000;
        std::vector<float> samples (length);

        for (size_t n = 0; n < length; ++n)
        {
            const auto t = (double) n / rate;
            const auto ppm = c.startPpm + (c.endPpm - c.startPpm) * t / 120.0;   // the phase of a linear frequency ramp
            samples[n] = (float) (0.5 * std::sin (twoPi * 1000.0 * (1.0 + ppm * 1.0e-6) * t));
        }

        LiveMonitor::Settings settings;
        settings.nominalFrequency = 1000.0;
        settings.sampleRate = rate;
        LiveMonitor live (settings);
        const auto events = monitor ({ samples }, 4800, settings, &live);
        const auto label = juce::String (c.startPpm) + " to " + juce::String (c.endPpm) + " ppm";
        EXPECT_TRUE (events.empty()) << label << ": " << events.size() << " events";

        const auto offset = live.getChannelState (0).offsetPpm;
        ASSERT_TRUE (offset.has_value()) << label;
        EXPECT_GT (*offset, c.expectedLow) << label;
        EXPECT_LT (*offset, c.expectedHigh) << label;
    }
}

TEST (LiveMonitor, AnOverrunIsOneEventAndTheToneIsPickedUpAfterIt)
{
    auto samples = tone (10 * 48000);
    samples[7 * 48000] += 0.3f;
    const auto lost = 1234;
    LiveMonitor live ({ rate, 1, 16, 0.0 });
    EventList list;
    const float* pointer = samples.data();
    live.process (&pointer, 3 * 48000, list);
    live.skip (lost, list);
    pointer = samples.data() + 3 * 48000 + lost;
    live.process (&pointer, 7 * 48000 - lost, list);
    live.finish (list);

    expectEvents (list.events, { { 0, EventType::overrun, 3 * 48000 }, { 1, EventType::click, 7 * 48000 } }, 0, "overrun");
    EXPECT_EQ (list.events.front().length, (juce::uint64) lost);
}

namespace
{
    juce::int64 peakResidentKiB()
    {
        std::ifstream status ("/proc/self/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind ("VmHWM:", 0) == 0)
                return std::stoll (line.substr (6));

        return -1;
    }

    /** Hours (a multiple of ten minutes) of a 1 kHz stereo tone at 48 kHz pushed through as fast as it goes, with a
        dropped sample in the left channel and a click in the right one every ten minutes. */
    void monitorForHours (double hours)
    {
        const auto length = (juce::uint64) (hours * 3600.0 * rate);
        constexpr juce::uint64 every = 10 * 60 * 48000;
        constexpr int block = 4096;
        std::array<float, 48> period {};

        for (size_t n = 0; n < period.size(); ++n)
            period[n] = (float) (0.5 * std::sin (twoPi * (double) n / 48.0));

        LiveMonitor live ({ rate, 2, 16, 0.0 });
        EventList list;
        std::vector<float> left (block), right (block);
        juce::uint64 leftPhase = 0;

        for (juce::uint64 start = 0; start < length; start += block)
        {
            for (juce::uint64 k = 0; k < block; ++k)
            {
                const auto n = start + k;

                if (n % every == every / 2)
                    ++leftPhase;   // one sample lost

                left[k] = period[(n + leftPhase) % 48];
                right[k] = period[(n + 12) % 48] + (n % every == every / 3 ? 0.2f : 0.0f);
            }

            const float* pointers[] = { left.data(), right.data() };
            live.process (pointers, block, list);
        }

        live.finish (list);

        EXPECT_EQ (list.events.size(), 2 * (size_t) (length / every));

        for (const auto& event : list.events)
        {
            EXPECT_TRUE ((event.channel == 1 && event.type == EventType::drop && event.position % every == every / 2)
                         || (event.channel == 2 && event.type == EventType::click && event.position % every == every / 3))
                << "channel " << event.channel << " at " << event.position;
        }

        if (! sanitizedBuild)
        {
            EXPECT_LT (peakResidentKiB(), 64 * 1024);
        }
    }
}

namespace
{
    constexpr const char* ownProcessVariable = "KORVEX_MONITOR_IN_OWN_PROCESS";

    /** Runs this test binary again with only the current test and the variable above set,
        so that the peak memory it reads is the monitor's alone, whatever ran before it here.
        Returns the child's exit status. */
    int runCurrentTestInOwnProcess()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto filter = std::string ("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        const auto variable = std::string (ownProcessVariable) + "=1";

        std::vector<char*> environment;

        for (auto** entry = environ; *entry != nullptr; ++entry)
            environment.push_back (*entry);

        environment.push_back (const_cast<char*> (variable.c_str()));
        environment.push_back (nullptr);

        char* arguments[] = { const_cast<char*> ("/proc/self/exe"), const_cast<char*> (filter.c_str()), nullptr };
        pid_t child = 0;

        if (posix_spawn (&child, "/proc/self/exe", nullptr, nullptr, arguments, environment.data()) != 0)
            return -1;

        int status = 0;

        if (waitpid (child, &status, 0) != child)
            return -1;

        return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }
}

TEST (LiveMonitor, MemoryStaysFlatOverHalfAnHour)
{
    if (std::getenv (ownProcessVariable) != nullptr)
        monitorForHours (0.5);
    else
        EXPECT_EQ (runCurrentTestInOwnProcess(), 0) << "the monitor's own run failed; its output is above";
}

// A day takes a quarter of an hour: run on request with KORVEX_LONG_SOAK=1 (ctest -R LongSoak).
TEST (LongSoak, LiveMonitorMemoryStaysFlatOverADay)
{
    if (juce::SystemStats::getEnvironmentVariable ("KORVEX_LONG_SOAK", {}) != "1")
        GTEST_SKIP() << "set KORVEX_LONG_SOAK=1 to run";

    monitorForHours (24.0);
}
