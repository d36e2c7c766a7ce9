/*
 * Takes one channel from its first measurement to a finished list of events. The channel is
 * measured as one tone, then, failing that, as a sum of tones; what is found decides which
 * detector makes the pass, or whether the channel is only searched for samples that are no
 * numbers. An EventList gathers what the pass tells, and the list is then sorted, freed of the
 * tone's edges and searched for a regular interval, in that order. A ShrinkWatch around the
 * caller's observer stands in for it throughout, so that a shrinking file is noticed too.
 */
#include "ModelAnalysis.h"

#include "Engine/Core/ShrinkWatch.h"
#include "ModelDetector.h"
#include "ToneSumDetector.h"

namespace korvex
{
    namespace
    {
        // Gathers a pass's events in the order they are told. takeInOrder moves the list out, so
        // it is called once, after the pass.
        class EventList final : public EventSink
        {
        public:
            void eventFound (const Event& event) override { events.push_back (event); }

            /** A dropout is told when its run of zeros ends, so after what followed it. An
                event told twice (the same type at the same place) is one. */
            std::vector<Event> takeInOrder()
            {
                std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b) {
                    return a.position != b.position ? a.position < b.position : a.type < b.type;
                });
                // The sort is stable and unique keeps the first of equals, so of an event told
                // twice the one told first stays, with its length and size.
                const auto same = [] (const Event& a, const Event& b) { return a.position == b.position && a.type == b.type; };
                events.erase (std::unique (events.begin(), events.end(), same), events.end());
                return std::move (events);
            }

        private:
            std::vector<Event> events;
        };

        /** A tone's first and last 10 ms are its onset and its end: a generator's or a
            converter's start-up transient rings there, and a recording starts and stops
            there. What is found in them, but for samples that are no numbers, is no
            glitch. */
        void dropToneEdges (std::vector<Event>& events, const ToneMeasurement& tone, double sampleRate)
        {
            // At 48000 Hz the edge is 480 samples: a tone over 0..48000 keeps events within
            // 480..47520, and one at 47500 of length 30 goes, as it ends at 47530.
            const auto edge = (juce::uint64) std::ceil (0.01 * sampleRate);
            const auto onset = tone.start + edge;
            // A tone of 20 ms or less has no middle: end falls back to onset, which also keeps the
            // unsigned subtraction from wrapping when the tone ends before sample edge.
            const auto end = tone.end > onset + edge ? tone.end - edge : onset;

            events.erase (std::remove_if (events.begin(), events.end(),
                                          [&] (const Event& e) {
                                              return e.type != EventType::nonFinite && (e.position < onset || e.position + e.length > end);
                                          }),
                          events.end());
        }

        /** Every run of samples that are no numbers, as the detector tells them: those within
            2 ms of each other are one run. */
        std::vector<Event> findNonFiniteSamples (juce::AudioFormatReader& reader, int channel, juce::uint64 length,
                                                 AnalysisObserver& observer)
        {
            constexpr int chunk = 1 << 16;
            const auto grouping = (juce::uint64) std::ceil (0.002 * reader.sampleRate);
            std::vector<float> samples ((size_t) chunk);
            std::vector<Event> runs;

            // Positions are absolute and runs outlives the chunks, so a run goes on across a
            // chunk's border. A request to exit is seen between chunks and leaves the runs found
            // so far.
            for (juce::uint64 position = 0; position < length && ! observer.exitRequested(); position += chunk)
            {
                const auto count = (int) juce::jmin ((juce::uint64) chunk, length - position);
                readChannel (reader, channel, position, samples.data(), count);

                for (int i = 0; i < count; ++i)
                {
                    if (std::isfinite (samples[(size_t) i]))
                        continue;

                    const auto at = position + (juce::uint64) i;

                    // The distance is taken from the run's last bad sample. At 48000 Hz grouping
                    // is 96: bad samples at 100 and 196 make one run of length 97 and size 2,
                    // while one at 197 instead of 196 would start another.
                    if (runs.empty() || at - (runs.back().position + runs.back().length - 1) > grouping)
                        runs.push_back ({ channel + 1, at, 0, EventType::nonFinite, 0.0 });

                    runs.back().length = at - runs.back().position + 1;
                    runs.back().size += 1.0;
                }
            }

            return runs;
        }
    }

    std::optional<PeriodicEvents> findPeriodicEvents (const std::vector<Event>& events)
    {
        constexpr juce::uint64 tolerance = 2;
        constexpr int shortestSeries = 4;

        if (events.size() < (size_t) shortestSeries)
            return {};

        std::vector<juce::uint64> intervals;

        // The differences are unsigned, so events out of order would wrap to huge intervals.
        for (size_t i = 1; i < events.size(); ++i)
            intervals.push_back (events[i].position - events[i - 1].position);

        // The interval with the most others within the tolerance above it.
        auto sorted = intervals;
        std::sort (sorted.begin(), sorted.end());
        size_t bestFrom = 0, bestCount = 0;

        // A window slides over the sorted intervals, and its end never moves back, so this takes
        // linear time after the sort. On a tie the shorter interval wins.
        for (size_t from = 0, to = 0; from < sorted.size(); ++from)
        {
            to = juce::jmax (to, from);

            while (to < sorted.size() && sorted[to] - sorted[from] <= tolerance)
                ++to;

            if (to - from > bestCount)
            {
                bestFrom = from;
                bestCount = to - from;
            }
        }

        const auto low = sorted[bestFrom], high = low + tolerance;

        // Most alike are events at one and the same position, which is no period.
        if (low == 0)
            return {};

        std::vector<char> inSeries (events.size(), 0);

        // An interval in the group marks the events at both its ends, so events are counted, not
        // intervals. Positions 0, 512, 700, 1024, 1536, 2048 give three intervals of 512 and a
        // series of 5: the stray event at 700 is left out, and the series goes on after it.
        for (size_t i = 0; i < intervals.size(); ++i)
            if (intervals[i] >= low && intervals[i] <= high)
                inSeries[i] = inSeries[i + 1] = 1;

        const auto count = (int) std::count (inSeries.begin(), inSeries.end(), 1);

        if (count < shortestSeries)
            return {};

        // The middle interval of the group stands for all, so a sample of jitter either way hardly
        // moves it.
        return PeriodicEvents { sorted[bestFrom + bestCount / 2], count };
    }

    ChannelModelResult analyseChannelWithModel (const OpenedAudioFile& opened, int channel, AnalysisObserver& caller)
    {
        jassert (opened.reader != nullptr && channel >= 0 && channel < (int) opened.reader->numChannels);
        auto& reader = *opened.reader;
        ShrinkWatch observer (caller, opened.file, opened.sizeAtOpen);

        ChannelModelResult result;
        result.channel = channel + 1;
        std::vector<float> stretch;
        result.tone = measureTone (reader, channel, opened.length, observer, &stretch);

        if (observer.exitRequested())
        {
            // Neither noTone nor events is set yet, so passes() would be true here: aborted has to
            // be looked at first.
            result.aborted = true;
            return result;
        }

        // No one tone stands out: perhaps several do, as in a two-tone test signal.
        if (! result.tone.hasTone() && ! stretch.empty())
        {
            // The stretch carries no positions in the file, so the sum takes its start and end
            // from the first measurement. That one stays in place when no sum is found, as its
            // range tells silence from sound below.
            auto sum = measureToneSumInStretch (stretch, reader.sampleRate);
            sum.start = result.tone.start;
            sum.end = result.tone.end;

            if (sum.hasTone())
                result.tone = std::move (sum);
        }

        if (! result.tone.hasTone())
        {
            result.events = findNonFiniteSamples (reader, channel, opened.length, observer);
            result.aborted = observer.exitRequested();
            // Samples that are no numbers come first as the reason, since they can be why no tone
            // was measured; an empty range means that nothing loud was found.
            result.noTone = ! result.events.empty()             ? NoToneReason::nonFinite
                          : result.tone.end > result.tone.start ? NoToneReason::notATone
                                                                : NoToneReason::silence;
            return result;
        }

        result.quality = measureToneQuality (stretch, result.tone, reader.sampleRate);
        // Swapping with an empty vector gives the memory back, which clear() need not do. The
        // quality has to be measured before this.
        std::vector<float>().swap (stretch);   // the pass needs its memory no more
        // ModelDetector takes its noise floor, half an LSB, from these bits: 2^-24 of full scale
        // for 24 bits, 2^-16 for 16.
        const auto bits = reader.usesFloatingPointData ? 24 : (int) reader.bitsPerSample;
        EventList events;

        if (result.tone.isToneSum())
        {
            ToneSumDetector detector ({ channel, result.tone, reader.sampleRate, bits });
            result.aborted = runBlockPass (opened, detector, events, observer);
            result.clippedSamples = detector.getClippedSamples();
        }
        else
        {
            ModelDetector detector ({ channel, result.tone, reader.sampleRate, bits });
            result.aborted = runBlockPass (opened, detector, events, observer);
            result.clippedSamples = detector.getClippedSamples();
        }

        // A file cut during the last blocks reads as silence: look once more.
        result.fileShrank = observer.hasShrunk();
        result.aborted = result.aborted || result.fileShrank;
        result.events = events.takeInOrder();
        // Edges go before the search for a period, so that start-up transients neither join a
        // series nor break one; the search also needs the order takeInOrder made.
        dropToneEdges (result.events, result.tone, reader.sampleRate);
        result.periodic = findPeriodicEvents (result.events);
        return result;
    }
}
