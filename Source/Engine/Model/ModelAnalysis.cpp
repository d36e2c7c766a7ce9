#include "ModelAnalysis.h"

#include "Engine/Core/ShrinkWatch.h"
#include "ModelDetector.h"

namespace korvex
{
    namespace
    {
        class EventList final : public EventSink
        {
        public:
            void eventFound (const Event& event) override { events.push_back (event); }

            /** A dropout is told when its run of zeros ends, so after what followed it. */
            std::vector<Event> takeInOrder()
            {
                std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b) { return a.position < b.position; });
                return std::move (events);
            }

        private:
            std::vector<Event> events;
        };
    }

    ChannelModelResult analyseChannelWithModel (const OpenedAudioFile& opened, int channel, AnalysisObserver& caller)
    {
        jassert (opened.reader != nullptr && channel >= 0 && channel < (int) opened.reader->numChannels);
        auto& reader = *opened.reader;
        ShrinkWatch observer (caller, opened.file, opened.sizeAtOpen);

        ChannelModelResult result;
        result.channel = channel + 1;
        result.tone = measureTone (reader, channel, opened.length, observer);

        if (observer.exitRequested())
        {
            result.aborted = true;
            return result;
        }

        if (! result.tone.hasTone())
            return result;

        ModelDetector detector ({ channel, result.tone, reader.sampleRate,
                                  reader.usesFloatingPointData ? 24 : (int) reader.bitsPerSample });
        EventList events;
        result.aborted = runBlockPass (opened, detector, events, observer);

        // A file cut during the last blocks reads as silence: look once more.
        result.fileShrank = observer.hasShrunk();
        result.aborted = result.aborted || result.fileShrank;
        result.events = events.takeInOrder();
        return result;
    }
}
