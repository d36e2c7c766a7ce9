#pragma once

#include "Engine/Live/LiveMonitor.h"
#include "PcmStream.h"

#include <functional>
#include <memory>
#include <optional>

namespace korvex
{
    /** Follows a live session: the events as the monitor finds them, and the moments
        between blocks, where a driver may show the state. */
    class LiveSessionListener : public EventSink
    {
    public:
        /** The stream's format is known and the monitor made; events follow. */
        virtual void sessionBegan (const LiveMonitor& monitor) = 0;

        /** After each block the session was given, empty or not. */
        virtual void blockProcessed (const LiveMonitor& monitor) = 0;
    };

    /** When a live session stops: asked before each wait for input. */
    class SessionControl
    {
    public:
        virtual ~SessionControl() = default;

        virtual bool shouldStop() = 0;

        /** How long to wait for input at most, longest or less. */
        virtual int waitMilliseconds (int longest) = 0;
    };

    /** One run of the live monitor, whatever feeds it: made once the stream's format is
        known, fed block by block, its events handed to the listener. With more than one
        thread the channels are split into as many groups, each watched on a thread of its
        own; their events reach the listener on the session's thread, in channel order, as
        one thread tells them. */
    class LiveSession
    {
    public:
        LiveSession (LiveSessionListener& listener, double nominalFrequency, int numThreads = 1);
        ~LiveSession();

        void begin (double sampleRate, int numChannels, int bitsPerSample);

        bool hasBegun() const noexcept { return monitor != nullptr; }

        /** Interleaved frames in the session's channel count; then the listener's turn.
            Frames past the length limit are left out. */
        void process (const std::vector<float>& frames);

        /** Takes no more than this many frames of the stream (lost ones counted): a run
            of a set stream time. */
        void limitLength (juce::uint64 frames) noexcept { lengthLimit = frames; }

        /** Whether the stream reached the length limit. */
        bool reachedLimit() const noexcept;

        /** Frames that were lost before those that come next. */
        void skip (juce::uint64 lostFrames);

        /** Ends the events that are still open. */
        void finish();

        /** Only once it has begun. */
        const LiveMonitor& getMonitor() const noexcept { return *monitor; }

    private:
        class ChannelGroups;
        LiveSessionListener& listener;
        double nominalFrequency;
        int numThreads;
        std::unique_ptr<LiveMonitor> monitor;
        std::optional<juce::uint64> lengthLimit;
        std::unique_ptr<ChannelGroups> groups;
    };

    /** The next piece of a byte stream: waits at most timeoutMs and gives an empty piece
        when nothing came; none at the end or on a failure. */
    using ByteSource = std::function<std::optional<size_t> (char* buffer, size_t size, int timeoutMs)>;

    /** How a stream session ended, when not by its control or at the stream's end. */
    struct StreamSessionEnd
    {
        juce::String decodeProblem;   // the stream is not one the decoder reads
        size_t leftoverBytes = 0;     // at its end, too few for a whole frame
    };

    /** Feeds a session from a WAV or raw PCM stream until it ends, its data ends, it
        reaches the session's length limit, or the control stops it; the session begins
        once the decoder knows the format. */
    StreamSessionEnd runStreamSession (LiveSession& session, PcmStreamDecoder& decoder, const ByteSource& read, SessionControl& control);
}
