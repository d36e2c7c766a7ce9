#include "LiveSession.h"

namespace korvex
{
    LiveSession::LiveSession (LiveSessionListener& sessionListener, double nominal)
        : listener (sessionListener), nominalFrequency (nominal)
    {}

    void LiveSession::begin (double sampleRate, int numChannels, int bitsPerSample)
    {
        monitor = std::make_unique<LiveMonitor> (LiveMonitor::Settings { sampleRate, numChannels, bitsPerSample, nominalFrequency });
        listener.sessionBegan (*monitor);
    }

    void LiveSession::process (const std::vector<float>& frames)
    {
        auto numFrames = (juce::uint64) (frames.size() / (size_t) monitor->getSettings().numChannels);

        if (lengthLimit)
            numFrames = juce::jmin (numFrames, *lengthLimit - juce::jmin (*lengthLimit, monitor->getPosition()));

        if (numFrames > 0)
            monitor->processInterleaved (frames.data(), (int) numFrames, listener);

        listener.blockProcessed (*monitor);
    }

    bool LiveSession::reachedLimit() const noexcept
    {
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
            const auto got = read (buffer.data(), buffer.size(), control.waitMilliseconds (100));

            if (! got)
            {
                streamEnded = true;
                break;
            }

            frames.clear();

            if (! decoder.addBytes (buffer.data(), *got, frames))
                return { decoder.getProblem(), 0 };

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
