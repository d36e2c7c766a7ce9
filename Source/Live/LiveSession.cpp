/*
 * Runs a live monitor over blocks of interleaved frames, on one thread or with the channels shared
 * among several, and feeds it from a byte stream. A session makes its monitor when it begins;
 * before that it must not be given frames, gaps or its finish. Each block is cut at the length
 * limit, watched, and followed by the listener's turn. With several threads, the session's thread
 * publishes the block, watches the first group itself, waits for the workers and only then passes
 * the collected events on. The stream loop starts the session once the decoder knows the format,
 * and leaves finishing it to the caller.
 */
#include "LiveSession.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvex
{
    /** Watches groups of a monitor's channels on threads of their own, a block at a time:
        the first group on the session's thread, each other on a worker that waits for the
        next block. Each group keeps its events until every group is through the block. */
    class LiveSession::ChannelGroups
    {
    public:
        ChannelGroups (LiveMonitor& liveMonitor, int numGroups) : monitor (liveMonitor)
        {
            const auto numChannels = monitor.getSettings().numChannels;
            // Rounds up so that no channel is left over, which can make fewer groups than asked
            // for: 10 channels in 4 groups give 3, 3, 3 and 1, but 5 channels in 4 groups give 2,
            // 2 and 1.
            const auto perGroup = (numChannels + numGroups - 1) / numGroups;

            for (int first = 0; first < numChannels; first += perGroup)
                groups.push_back ({ first, juce::jmin (perGroup, numChannels - first), {} });

            // Started only when the list of groups is complete, since workers index into it and
            // growing it would move its elements. Group 0 has no worker because process watches
            // it.
            for (size_t g = 1; g < groups.size(); ++g)
                workers.emplace_back ([this, g] { work (g); });
        }

        ~ChannelGroups()
        {
            {
                // Set under the lock so that a worker between testing its condition and going to
                // sleep cannot miss the wake-up, which would leave the join waiting forever.
                const std::lock_guard<std::mutex> lock (mutex);
                stopping = true;
            }

            blockReady.notify_all();

            for (auto& worker : workers)
                worker.join();
        }

        void process (const float* const* channels, int numSamples, EventSink& events)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                // The block's pointers, its length and the number of workers still to report are
                // all in place before the generation changes, which is what releases the workers.
                samples = channels;
                count = numSamples;
                unfinished = groups.size() - 1;
                ++generation;
            }

            blockReady.notify_all();
            watch (groups.front());

            std::unique_lock<std::mutex> lock (mutex);
            // The caller's samples and the groups' event lists are in use until the last worker
            // has reported, so neither may be touched or released before this.
            blockDone.wait (lock, [this] { return unfinished == 0; });

            // Going through the groups in order gives the same channel order whichever thread was
            // done first, and the listener is called from the session's thread alone.
            for (auto& group : groups)
            {
                for (const auto& event : group.events.events)
                    events.eventFound (event);

                group.events.events.clear();
            }
        }

    private:
        struct EventList final : EventSink
        {
            void eventFound (const Event& event) override { events.push_back (event); }
            std::vector<Event> events;
        };

        struct Group
        {
            int firstChannel, numChannels;
            EventList events;
        };

        void watch (Group& group)
        {
            // The channel pointers are shifted to the group's first channel, so the monitor finds
            // that channel at index 0 of what it is given.
            monitor.processChannels (group.firstChannel, group.numChannels, samples + group.firstChannel, count, group.events);
        }

        void work (size_t g)
        {
            juce::uint64 done = 0;

            for (;;)
            {
                {
                    std::unique_lock<std::mutex> lock (mutex);
                    // Comparing generations ignores stray wake-ups and also catches a block
                    // published before this thread began to wait. No generation can be skipped,
                    // because process does not return until every worker has reported.
                    blockReady.wait (lock, [this, done] { return stopping || generation != done; });

                    if (stopping)
                        return;

                    done = generation;
                }

                watch (groups[g]);

                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    --unfinished;
                }

                // One wake-up is enough, as only the session's thread waits on this condition.
                blockDone.notify_one();
            }
        }

        LiveMonitor& monitor;
        std::vector<Group> groups;
        std::vector<std::thread> workers;
        std::mutex mutex;
        std::condition_variable blockReady, blockDone;
        const float* const* samples = nullptr;
        int count = 0;
        size_t unfinished = 0;
        juce::uint64 generation = 0;
        bool stopping = false;
    };

    LiveSession::LiveSession (LiveSessionListener& sessionListener, double nominal, int threads)
        : listener (sessionListener), nominalFrequency (nominal), numThreads (juce::jmax (1, threads))
    {}

    LiveSession::~LiveSession() = default;

    void LiveSession::begin (double sampleRate, int numChannels, int bitsPerSample)
    {
        monitor = std::make_unique<LiveMonitor> (LiveMonitor::Settings { sampleRate, numChannels, bitsPerSample, nominalFrequency });

        // There are never more groups than channels. With a single one no workers are made, and
        // process takes the interleaved path.
        if (juce::jmin (numThreads, numChannels) > 1)
            groups = std::make_unique<ChannelGroups> (*monitor, juce::jmin (numThreads, numChannels));

        listener.sessionBegan (*monitor);
    }

    void LiveSession::process (const std::vector<float>& frames)
    {
        auto numFrames = (juce::uint64) (frames.size() / (size_t) monitor->getSettings().numChannels);

        // The inner minimum keeps the unsigned subtraction from wrapping when lost frames have
        // carried the position past the limit. With a limit of 480000 and a position of 479000, a
        // block of 2048 frames is cut to 1000.
        if (lengthLimit)
            numFrames = juce::jmin (numFrames, *lengthLimit - juce::jmin (*lengthLimit, monitor->getPosition()));

        if (numFrames > 0)
        {
            if (groups != nullptr)
            {
                groups->process (monitor->deinterleave (frames.data(), (int) numFrames).data(), (int) numFrames, listener);
                // The position moves on once for the whole block, after all groups are through it.
                monitor->advance ((int) numFrames);
            }
            else
            {
                monitor->processInterleaved (frames.data(), (int) numFrames, listener);
            }
        }

        listener.blockProcessed (*monitor);
    }

    bool LiveSession::reachedLimit() const noexcept
    {
        // Without a limit, or before the session has begun, this is false, so the driving loops
        // may ask at any time.
        return lengthLimit && monitor != nullptr && monitor->getPosition() >= *lengthLimit;
    }

    void LiveSession::skip (juce::uint64 lostFrames)
    {
        monitor->skip (lostFrames, listener);
    }

    void LiveSession::finish()
    {
        monitor->finish (listener);
    }

    StreamSessionEnd runStreamSession (LiveSession& session, PcmStreamDecoder& decoder, const ByteSource& read, SessionControl& control)
    {
        std::vector<char> buffer (1 << 16);
        std::vector<float> frames;
        bool streamEnded = false;

        while (! control.shouldStop() && ! session.reachedLimit())
        {
            // A piece of zero bytes is a timeout and not the end. It still passes through the
            // loop, so the listener gets its turn while the input is silent.
            const auto got = read (buffer.data(), buffer.size(), control.waitMilliseconds (100));

            if (! got)
            {
                streamEnded = true;
                break;
            }

            frames.clear();

            if (! decoder.addBytes (buffer.data(), *got, frames))
                return { decoder.getProblem(), 0 };

            // One piece can hold both the header and the first samples, so the session has to
            // begin before those frames are passed on below.
            if (decoder.hasFormat() && ! session.hasBegun())
            {
                const auto& format = decoder.getFormat();
                session.begin (format.sampleRate, format.numChannels, format.bitsPerSample());
            }

            if (session.hasBegun())
                session.process (frames);

            if (decoder.reachedEndOfData())
                break;
        }

        StreamSessionEnd end;

        // What the decoder held back for a chunk that may follow the samples.
        if (streamEnded && session.hasBegun())
        {
            frames.clear();
            decoder.finish (frames);
            session.process (frames);
            end.leftoverBytes = decoder.getLeftoverBytes();
        }

        return end;
    }
}
