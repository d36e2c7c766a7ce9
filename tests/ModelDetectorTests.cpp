/*
 * Checks the model-based detector against recordings whose defects are known, because the tests
 * make them. Samples are synthesised, damaged at a chosen place and written to a temporary file;
 * analyseWithModel() then opens that file, analyses its channels one after the other, and the
 * events found are compared with what was planted. Clean material is tested just as hard, since an
 * event there is a false alarm. One test feeds ModelDetector block by block as a live stream and
 * holds it to the file's result, and the last compares two ways of reading the same samples.
 * Random generators have fixed seeds, so a failure can be repeated.
 */
#include "TestSupport.h"
#include "ToneCorpus.h"

#include "Engine/Core/ResultFormats.h"
#include "Engine/Model/ModelAnalysis.h"
#include "Engine/Model/ModelDetector.h"
#include "Engine/Tone/ToneWriter.h"

#include <cstdio>
#include <cstring>
#include <map>

using namespace korvex;
using namespace korvex::test;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // True when a sanitizer is compiled in. Such a build runs many times slower, so the large
    // tests below use it to take fewer or shorter recordings.
    constexpr bool instrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // The test for the features is nested because a compiler without __has_feature could not even
    // parse the call in the same condition that asks whether it is defined.
    constexpr bool instrumented = true;
#else
    constexpr bool instrumented = false;
#endif
#else
    constexpr bool instrumented = false;
#endif

    // Analyses the channels of a file in order, so entry 0 is the first channel. A file that does
    // not open is recorded as a failure and gives an empty list instead of stopping the test;
    // callers that index the result therefore check its size first.
    std::vector<ChannelModelResult> analyseWithModel (const juce::File& file)
    {
        const auto opened = openFile (file);
        std::vector<ChannelModelResult> channels;

        if (opened.reader == nullptr)
        {
            ADD_FAILURE() << file.getFullPathName() << ": " << opened.problem;
            return channels;
        }

        UninterruptedAnalysis observer;

        for (int channel = 0; channel < (int) opened.reader->numChannels; ++channel)
            channels.push_back (analyseChannelWithModel (opened, channel, observer));

        return channels;
    }

    // Joins the lists channel by channel. The positions of the result may thus jump back where the
    // next channel begins, and a caller has to look at the channel as well as the position.
    std::vector<Event> allEvents (const std::vector<ChannelModelResult>& channels)
    {
        std::vector<Event> events;

        for (const auto& channel : channels)
            events.insert (events.end(), channel.events.begin(), channel.events.end());

        return events;
    }

    juce::String describe (const Event& event)
    {
        return "channel " + juce::String (event.channel) + " at " + juce::String (event.position) + ", type "
             + juce::String ((int) event.type) + ", size " + juce::String (event.size);
    }

    struct EventList final : EventSink
    {
        void eventFound (const Event& event) override { events.push_back (event); }
        std::vector<Event> events;
    };

    /** Events, each with the samples received when it was told. */
    struct TimedEvents final : EventSink
    {
        // Keeps both lists the same length: receivedThen[i] belongs to events[i].
        void eventFound (const Event& event) override
        {
            events.push_back (event);
            receivedThen.push_back (received);
        }

        std::vector<Event> events;
        std::vector<juce::uint64> receivedThen;
        // Set by the caller before it hands over a block, as the sink cannot see the stream
        // itself. It is the position just past the last sample delivered.
        juce::uint64 received = 0;
    };

    // Counts for one kind of glitch. A glitch is counted as found before its type is looked at, so
    // rightType <= found <= planted.
    struct Tally
    {
        int planted = 0, found = 0, rightType = 0;
    };
}

/* The corpus: every kind of glitch on tones of every kind, and clean recordings with
   what a real chain adds. Every glitch must be found within 1 ms of where it was planted,
   once; at least 95 % of each kind with the right type; nothing on clean recordings. */
TEST (ModelCorpus, FindsEveryGlitchOnceWithItsTypeAndNothingOnCleanRecordings)
{
    // A full run makes 8 x 30 glitched and 7 x 16 clean recordings; under a sanitizer a few of
    // each kind still pass through the same code.
    const int glitchedPerKind = instrumented ? 3 : 30;
    const int cleanPerVariant = instrumented ? 2 : 16;
    const GlitchKind kinds[] = { GlitchKind::drop, GlitchKind::repeat, GlitchKind::dropout, GlitchKind::lostBlock,
                                 GlitchKind::click, GlitchKind::phaseJump, GlitchKind::gainStep, GlitchKind::burst };
    const CleanVariant variants[] = { CleanVariant::plain, CleanVariant::wowAndFlutter, CleanVariant::drift, CleanVariant::harmonics,
                                      CleanVariant::hum, CleanVariant::dcOffset, CleanVariant::clipped };

    TempFolder temp;
    const auto file = temp.file ("recording.wav");
    std::map<GlitchKind, Tally> tallies;
    std::map<CleanVariant, std::pair<int, int>> cleanTallies;   // recordings, false events
    int extraEvents = 0;

    for (size_t k = 0; k < std::size (kinds); ++k)
    {
        for (int i = 0; i < glitchedPerKind; ++i)
        {
            // Each kind has a range of seeds of its own: kind 3 with i = 5 gives 3005. The seed is
            // printed with a failure, and together with the kind it makes the same recording
            // again.
            const auto seed = 1000 * (std::uint64_t) k + (std::uint64_t) i;
            const auto recording = makeRecording (seed, kinds[k], CleanVariant::plain);
            writeRecording (file, recording);
            auto events = allEvents (analyseWithModel (file));
            // One millisecond in samples, rounded up: 45 at 44.1 kHz.
            const auto tolerance = (juce::int64) std::ceil (0.001 * recording.sampleRate);

            for (const auto& glitch : recording.glitches)
            {
                // Of the events in the glitch's own channel and within the tolerance, the closest
                // one is taken. Positions are cast to signed numbers first, as the difference of
                // unsigned ones would wrap when the event lies before the glitch.
                auto nearest = events.end();

                for (auto e = events.begin(); e != events.end(); ++e)
                    if (e->channel == glitch.channel && std::abs ((juce::int64) e->position - (juce::int64) glitch.position) <= tolerance
                        && (nearest == events.end()
                            || std::abs ((juce::int64) e->position - (juce::int64) glitch.position)
                                   < std::abs ((juce::int64) nearest->position - (juce::int64) glitch.position)))
                        nearest = e;

                // A loss of whole periods leaves nothing to find; what is found there is no false alarm.
                if (glitch.acceptedTypes.empty())
                {
                    if (nearest != events.end())
                        events.erase (nearest);

                    continue;
                }

                auto& tally = tallies[glitch.kind];
                ++tally.planted;

                if (nearest == events.end())
                {
                    ADD_FAILURE() << "seed " << seed << ": " << nameOf (glitch.kind) << " at " << glitch.position << " in channel "
                                  << glitch.channel << " not found; " << recording.describe();
                    continue;
                }

                ++tally.found;
                const auto& accepted = glitch.acceptedTypes;

                // A glitch may accept several types. One wrong type is only printed, not failed:
                // the share of right types is judged per kind at the end.
                if (std::find (accepted.begin(), accepted.end(), nearest->type) != accepted.end())
                    ++tally.rightType;
                else
                    std::printf ("seed %llu: %s found as %s; %s\n", (unsigned long long) seed, nameOf (glitch.kind),
                                 describe (*nearest).toRawUTF8(), recording.describe().toRawUTF8());

                // An event that has been matched is taken out, so that it cannot stand for a
                // second glitch. A glitch told twice leaves its second event in the list, and the
                // loop below reports it.
                events.erase (nearest);
            }

            for (const auto& e : events)
                ADD_FAILURE() << "seed " << seed << ": an event beside the planted " << nameOf (kinds[k]) << "s: " << describe (e)
                              << "; " << recording.describe();

            extraEvents += (int) events.size();
        }
    }

    for (size_t v = 0; v < std::size (variants); ++v)
    {
        for (int i = 0; i < cleanPerVariant; ++i)
        {
            // Starting at 100000 keeps these seeds clear of the glitched recordings, whose highest
            // is 7029.
            const auto seed = 100000 + 1000 * (std::uint64_t) v + (std::uint64_t) i;
            const auto recording = makeRecording (seed, {}, variants[v]);
            writeRecording (file, recording);
            const auto events = allEvents (analyseWithModel (file));
            auto& tally = cleanTallies[variants[v]];
            ++tally.first;
            tally.second += (int) events.size();

            for (const auto& e : events)
                ADD_FAILURE() << "seed " << seed << ": a false event on a clean recording (" << nameOf (variants[v]) << "): "
                              << describe (e) << "; " << recording.describe();
        }
    }

    std::printf ("%-12s %8s %8s %10s\n", "glitch", "planted", "found", "right type");

    for (const auto kind : kinds)
    {
        const auto& t = tallies[kind];
        std::printf ("%-12s %8d %8d %10d\n", nameOf (kind), t.planted, t.found, t.rightType);
        EXPECT_EQ (t.found, t.planted) << nameOf (kind);
        // The 95 % in whole numbers, without rounding: of 30 found, 29 with the right type pass
        // (2900 against 2850), 28 do not (2800).
        EXPECT_GE (t.rightType * 100, t.found * 95) << nameOf (kind);
    }

    std::printf ("events beside the planted glitches: %d\n%-16s %10s %12s\n", extraEvents, "clean variant", "recordings", "false events");

    for (const auto variant : variants)
        std::printf ("%-16s %10d %12d\n", nameOf (variant), cleanTallies[variant].first, cleanTallies[variant].second);
}

TEST (ModelDetector, TellsALiveStreamsEventsEarlyAndSettlesThemAsAFileIsAnalysed)
{
    // A live stream's events are told from the fresh blocks; where the second or two around
    // an event measure it otherwise, its settled form follows as a revision. Revisions
    // applied, and those that the settled look took back withdrawn, the events are those
    // of the same samples analysed as a file.
    struct Case
    {
        // Each case is one generated recording; a kind of nullopt asks for a clean one.
        std::uint64_t seed;
        std::optional<GlitchKind> kind;
        double frequency = 0.0;   // 0: the seed's
    };
    const Case cases[] = {
        { 0, GlitchKind::drop },
        { 1, GlitchKind::drop },
        { 1001, GlitchKind::repeat },
        { 2002, GlitchKind::dropout },
        { 3005, GlitchKind::lostBlock },
        { 4003, GlitchKind::click },
        { 5001, GlitchKind::phaseJump },
        { 6002, GlitchKind::gainStep },
        { 7004, GlitchKind::burst },
        { 50000, std::nullopt },
        { 50101, std::nullopt },
        { 50203, std::nullopt },
        { 0, GlitchKind::drop, 50.0 },
        { 1001, GlitchKind::repeat, 100.0 },
        { 2002, GlitchKind::dropout, 20.0 },
        { 4003, GlitchKind::click, 50.0 },
        { 5001, GlitchKind::phaseJump, 100.0 },
        { 6002, GlitchKind::gainStep, 50.0 },
        { 7004, GlitchKind::burst, 100.0 },
        { 50000, std::nullopt, 50.0 },
        { 50101, std::nullopt, 20.0 },
        { 1, GlitchKind::drop, 20.0 },
        { 3005, GlitchKind::lostBlock, 30.0 },
    };
    const CleanVariant variants[] = { CleanVariant::plain, CleanVariant::wowAndFlutter, CleanVariant::drift };
    TempFolder temp;
    const auto file = temp.file ("recording.wav");
    int revisions = 0;

    for (const auto& [seed, kind, frequency] : cases)
    {
        // A clean recording takes its variant from the seed: 50000 % 3 = 2 gives drift, 50101 % 3
        // = 1 gives wow and flutter. Recordings with a glitch stay plain.
        const auto recording = makeRecording (seed, kind, kind ? CleanVariant::plain : variants[seed % 3], frequency);
        writeRecording (file, recording);
        const auto opened = openFile (file);
        ASSERT_NE (opened.reader, nullptr);

        // The analysis of the whole file supplies two things: the measured tone the live detector
        // is started with, and the events it must arrive at.
        for (const auto& channel : analyseWithModel (file))
        {
            if (channel.noTone)
                continue;

            const auto& tone = channel.tone;
            // The result numbers channels from 1, the detector and the reader from 0, hence the -
            // 1 here and in readChannel().
            ModelDetector detector ({ channel.channel - 1, tone, recording.sampleRate, recording.bitsPerSample, 2.0, true });
            TimedEvents told;
            std::vector<float> samples (256);

            // Feeds the stretch that holds the tone, from tone.start up to but not including
            // tone.end, in blocks of 256. The last block is cut to what is left.
            for (auto position = tone.start; position < tone.end; position += samples.size())
            {
                const auto count = (int) juce::jmin ((juce::uint64) samples.size(), tone.end - position);
                readChannel (*opened.reader, channel.channel - 1, position, samples.data(), count);
                const float* pointer = samples.data();
                // Must be set before processBlock(), which may tell events at once. It counts the
                // whole block as received, as the detector has it all by then.
                told.received = position + (juce::uint64) count;
                detector.processBlock ({ position, &pointer, nullptr, 1, count }, told);
            }

            // Lets the detector tell what it still holds back at the end of the stream. Without
            // it, events near the end could be missing from the comparison.
            detector.finish (told);
            std::vector<Event> settled;

            // Replays what was told, in the order it was told, into the list a listener would hold
            // afterwards: a new event is added, a withdrawal removes one, a revision replaces one.
            for (size_t i = 0; i < told.events.size(); ++i)
            {
                const auto& event = told.events[i];

                if (! event.revision)
                {
                    // Told within a quarter of a second of its last sample's arrival, or,
                    // for a tone below 24 Hz, 6 of its periods (a block each: the one it
                    // is in and the 5 that place it). In a tone's first 16 periods its
                    // blocks before a glitch are too few to test a step from few blocks
                    // after it; more of them tell it.
                    const auto lastSample = event.position + juce::jmax ((juce::uint64) 1, event.length) - 1;
                    const auto periods = [&] (double count) { return count / recording.frequency * recording.sampleRate; };
                    // At 20 Hz, 6 periods last 0.3 s and take the place of the quarter second; at
                    // 50 Hz they last 0.12 s and the quarter second holds. Within the first 16
                    // periods the 50 Hz tone is allowed 16 / 50 = 0.32 s.
                    const auto within = juce::jmax (0.25 * recording.sampleRate, periods ((double) (event.position - tone.start) < periods (16.0) ? 16.0 : 6.0));
                    // The difference is unsigned: an event told before its last sample had arrived
                    // would wrap to a huge number and fail here as well.
                    EXPECT_LE ((double) (told.receivedThen[i] - lastSample), within) << recording.describe() << ": " << describe (event);
                    settled.push_back (event);
                    continue;
                }

                ++revisions;

                if (event.withdrawn)
                {
                    // A withdrawal has to name an event as it stands now, with the same position
                    // and type, so one that was revised earlier is looked for in its revised form.
                    const auto same = std::find_if (settled.begin(), settled.end(), [&event] (const Event& e) {
                        return e.position == event.position && e.type == event.type;
                    });
                    ASSERT_NE (same, settled.end()) << recording.describe() << ": withdrawn " << describe (event) << " was never told";
                    settled.erase (same);
                    continue;
                }

                // A revision carries no link to the event it replaces, and position, type and size
                // may all have changed. The nearest event in the list is therefore taken to be the
                // one meant.
                const auto distance = [&event] (const Event& e) { return std::abs ((juce::int64) e.position - (juce::int64) event.position); };
                auto revised = std::min_element (settled.begin(), settled.end(), [&] (const Event& a, const Event& b) { return distance (a) < distance (b); });
                ASSERT_NE (revised, settled.end()) << recording.describe();
                *revised = event;
            }

            // A revision may move an event past its neighbour, and the order of telling need not
            // be that of the positions, so the list is sorted before it is compared entry by
            // entry.
            std::stable_sort (settled.begin(), settled.end(), [] (const Event& a, const Event& b) { return a.position < b.position; });
            ASSERT_EQ (settled.size(), channel.events.size()) << recording.describe();

            for (size_t i = 0; i < settled.size(); ++i)
            {
                EXPECT_EQ (settled[i].position, channel.events[i].position) << recording.describe();
                EXPECT_EQ (settled[i].type, channel.events[i].type) << recording.describe();
                // Sizes are compared as they are shown to the user; differences too small to
                // appear in the text are accepted.
                EXPECT_EQ (formatEventSize (settled[i]), formatEventSize (channel.events[i])) << recording.describe();
            }
        }
    }

    // Guards the test itself: if no revision ever came, the code above that applies them would not
    // be exercised, and the comparison would prove less than it claims.
    EXPECT_GT (revisions, 0) << "seed 0's first drop is measured a hundredth of a sample otherwise once settled";
}

/* What the generator writes is as clean as a tone gets: quantised without dither (or
   exact in floating point), so whatever is left beside the tone is rounding, with
   nothing random to hide its patterns. None of it may read as a glitch, at any rate,
   depth, level or frequency up to 0.45 of the rate. */
TEST (ModelDetector, FindsNothingInAnyToneTheGeneratorWrites)
{
    TempFolder temp;
    const auto file = temp.file ("generated.wav");

    // Runs through the full grid of rates, depths, frequencies and two levels. The divisions are
    // in whole numbers: at 44100 Hz the rate gives 5512, 11025, 14700 and 19845 Hz.
    for (const auto rate : ToneSettings::sampleRates)
        for (const auto bits : ToneSettings::bitDepths)
            // A quarter, third or eighth of the rate repeats a few values only.
            for (const auto frequency : { 10, 50, 200, 997, 1000, 1234, 3000, rate / 8, rate / 4, rate / 3, rate * 45 / 100 })
                for (const auto gainDb : { 0.0, -20.0 })
                {
                    const ToneSettings settings { rate, frequency, 2, gainDb, bits };
                    {
                        // The same path is used for each combination, and JUCE's FileOutputStream
                        // appends to a file that exists, so the old one has to go first. The inner
                        // braces close the stream before the file is analysed; otherwise part of
                        // it might still be unwritten.
                        file.deleteFile();
                        juce::FileOutputStream stream (file);
                        ToneWriter writer (stream, settings, settings.getGainFactor(), 0.0);

                        // ASSERT, not EXPECT: should a write fail, the writer might never be
                        // complete and the loop would not end.
                        while (! writer.isComplete())
                            ASSERT_TRUE (writer.writeNextBlock());
                    }

                    for (const auto& channel : analyseWithModel (file))
                    {
                        // An empty list of events proves nothing if the tone was not recognised,
                        // so that is checked first.
                        EXPECT_TRUE (channel.tone.hasTone()) << frequency << " Hz at " << rate << " Hz, " << bits << " bits, " << gainDb << " dBFS";

                        for (const auto& e : channel.events)
                            ADD_FAILURE() << frequency << " Hz at " << rate << " Hz, " << bits << " bits, " << gainDb << " dBFS: " << describe (e);
                    }
                }
}

/* The tone is measured in blocks of whole periods: at 96 kHz the usual stretch holds
   fewer than three periods of 1 Hz. */
TEST (ModelDetector, MeasuresAToneOfAFewHertzAtAHighRate)
{
    TempFolder temp;
    const auto file = temp.file ("slow.wav");
    // Six seconds of 1 Hz: six periods of 96000 samples each, at -1 dBFS.
    const ToneSettings settings { 96000, 1, 6, -1.0, 24 };
    {
        juce::FileOutputStream stream (file);
        ToneWriter writer (stream, settings, settings.getGainFactor(), 0.0);

        while (! writer.isComplete())
            ASSERT_TRUE (writer.writeNextBlock());
    }

    const auto opened = openFile (file);
    ASSERT_NE (opened.reader, nullptr);
    UninterruptedAnalysis observer;
    // Calls the measurement alone, without the search for glitches, so that a failure here points
    // at the measurement.
    const auto tone = measureTone (*opened.reader, 0, opened.length, observer);
    EXPECT_NEAR (tone.frequency, 1.0, 1.0e-3);
    EXPECT_NEAR (tone.amplitude, settings.getGainFactor(), 1.0e-3);
}

/* A tone driven into clipping is told as clipped samples, not as the steps its few
   samples between the rails would otherwise seem to make. */
TEST (ModelDetector, CountsTheClippedSamplesOfAToneDrivenIntoClipping)
{
    TempFolder temp;
    const auto file = temp.file ("clipped.wav");

    // One frequency divides 44100 poorly and one lies high enough to leave few samples between the
    // rails, both at two depths.
    for (const auto frequency : { 200, 997 })
        for (const auto bits : { 16, 24 })
        {
            // At +6 dB the tone is clipped wherever |sin| > 1/2: two thirds of the time.
            const ToneSettings settings { 44100, frequency, 4, 6.0, bits };
            {
                file.deleteFile();
                juce::FileOutputStream stream (file);
                ToneWriter writer (stream, settings, settings.getGainFactor(), 0.0);

                while (! writer.isComplete())
                    ASSERT_TRUE (writer.writeNextBlock());
            }

            const auto channels = analyseWithModel (file);
            ASSERT_EQ (channels.size(), 1u);
            // +6 dB is a factor of 1.995, so the tone passes full scale where |sin| > 0.501. Over
            // 4 s at 44.1 kHz, 176400 samples, about 117600 are clipped; 1 % of the total is
            // allowed either way.
            EXPECT_NEAR ((double) channels[0].clippedSamples / (4.0 * 44100.0), 2.0 / 3.0, 0.01) << frequency << " Hz, " << bits << " bits";

            for (const auto& e : channels[0].events)
                ADD_FAILURE() << frequency << " Hz, " << bits << " bits: " << describe (e);
        }
}

/* Clean tones at high resolution with any noise from none to -60 dBFS, at rates up to
   192 kHz: where the noise is far below the rounding of the fits, the rounding sets what
   a step must be. */
TEST (ModelDetector, FindsNothingInCleanHighResolutionTones)
{
    TempFolder temp;
    const auto file = temp.file ("clean.wav");
    // One generator runs on through all combinations, so the noise a combination gets depends on
    // those before it. Leaving some out of the loops changes the noise of the rest.
    std::mt19937_64 engine (11);

    for (const auto rate : { 44100.0, 96000.0, 192000.0 })
        for (const auto bits : { 24, 32 })
            for (const auto frequency : { 100.0, 1100.0, 1234.0, 0.45 * rate })
                for (const auto noiseDb : { -400.0, -140.0, -120.0, -90.0, -60.0 })
                {
                    // The level is turned into an RMS value: -60 dBFS is 0.001, while -400 dBFS is
                    // 1e-20, lost in the rounding of the samples and so as good as no noise.
                    std::normal_distribution<double> noise (0.0, std::pow (10.0, noiseDb / 20.0));
                    auto samples = makeSine ((size_t) (3.0 * rate), frequency, rate, 0.891, 0.3);

                    for (auto& s : samples)
                        s = (float) (s + noise (engine));

                    writeAudioFile (file, { samples }, rate, bits);

                    for (const auto& e : allEvents (analyseWithModel (file)))
                        ADD_FAILURE() << frequency << " Hz at " << rate << " Hz, " << bits << " bits, noise " << noiseDb << " dBFS: " << describe (e);
                }
}

/* The floor on what counts keeps the small glitches of an ordinary recording: a 16-bit
   tone with TPDF dither. */
TEST (ModelDetector, FindsTheSmallestGlitchesOfADitheredRecording)
{
    // 0.891 is -1 dBFS.
    constexpr double rate = 44100.0, frequency = 1000.0, amplitude = 0.891;
    constexpr size_t at = 50000;

    struct Case
    {
        const char* name;
        // An empty function means that this part of the signal is left alone; the sum below tests
        // for it before calling.
        std::function<double (size_t)> phaseShift, gain, added;   // from the glitch on
        EventType type;
    };

    // In numbers: the click is 0.891 x 10^-3.5 = 2.8e-4, about 9 steps of 16 bits; the gain
    // changes by a factor of 1.00115; the phase jump is 0.001 x 2 pi x 1000 / 44100 = 1.4e-4
    // radians. The last is expected as lostSamples, as a jump that is not a whole sample is
    // neither a drop nor a repeat.
    const Case cases[] = {
        { "a click 70 dB below the tone", {}, {}, [] (size_t n) { return n == at ? amplitude * std::pow (10.0, -70.0 / 20.0) : 0.0; }, EventType::click },
        { "a gain step of 0.01 dB", {}, [] (size_t n) { return n >= at ? std::pow (10.0, 0.01 / 20.0) : 1.0; }, {}, EventType::gainStep },
        { "a phase jump of 0.001 samples", [] (size_t n) { return n >= at ? 0.001 * twoPi * frequency / rate : 0.0; }, {}, {}, EventType::lostSamples },
    };

    TempFolder temp;
    const auto file = temp.file ("dithered.wav");

    for (const auto& c : cases)
    {
        // Seeded again for each case, so the three glitches meet the same dither.
        std::mt19937_64 engine (12);
        std::uniform_real_distribution<double> dither (-0.5, 0.5);
        std::vector<float> samples (100000);

        for (size_t n = 0; n < samples.size(); ++n)
        {
            const auto phase = twoPi * frequency / rate * (double) n + 0.4 + (c.phaseShift ? c.phaseShift (n) : 0.0);
            const auto value = amplitude * std::sin (phase) * (c.gain ? c.gain (n) : 1.0) + (c.added ? c.added (n) : 0.0);
            // Two uniform values of half a step either way add up to triangular dither of one step
            // either way. It is added before rounding, which is what makes the rounding error
            // independent of the tone.
            samples[n] = (float) (std::round (value * 32768.0 + dither (engine) + dither (engine)) / 32768.0);
        }

        writeAudioFile (file, { samples }, rate, 16);
        const auto events = allEvents (analyseWithModel (file));

        // ASSERT, because the lines below read the first event.
        ASSERT_EQ (events.size(), 1u) << c.name;
        EXPECT_EQ (events[0].type, c.type) << c.name << ": " << describe (events[0]);
        EXPECT_NEAR ((double) events[0].position, (double) at, 3.0) << c.name;
    }
}

/* A channel that should hold a tone and does not is never a pass: it says why, and
   samples that are no numbers are told where they are, as many as there are. */
TEST (ModelDetector, TellsWhyAChannelHoldsNoTone)
{
    constexpr double rate = 48000.0;
    // 240000 samples in all; where a tone breaks off, it does so after 96000, at 2 s.
    constexpr size_t length = 5 * 48000, toneEnd = 2 * 48000;
    const auto infinity = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        std::function<float (size_t)> sample;
        // Empty where the channel does hold a tone and merely goes wrong later.
        std::optional<NoToneReason> reason;
        std::vector<std::pair<size_t, size_t>> nonFinite;   // first and last sample of each run
    };

    const auto tone = makeSine (length, 997.0, rate, 0.5, 0.2);
    std::mt19937_64 engine (13);
    std::normal_distribution<double> hiss (0.0, 1.0e-3);
    std::vector<float> noise (length);

    for (auto& s : noise)
        s = (float) hiss (engine);

    // In the last case the samples ending in 3 stay finite. The 50 samples from 100000 to 100049
    // are still one run, of which 45 are NaN: the event has length 50 and size 45. The denormals
    // alternate in sign but are so small that they count as silence, and clicks 48 samples apart
    // repeat at 1 kHz without being a tone.
    const Case cases[] = {
        { "digital silence", [] (size_t) { return 0.0f; }, NoToneReason::silence, {} },
        { "denormals", [] (size_t n) { return (n % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::denorm_min() * (float) (1 + n % 7); }, NoToneReason::silence, {} },
        { "a dead capture's hiss", [&] (size_t n) { return noise[n]; }, NoToneReason::notATone, {} },
        { "a click every millisecond", [] (size_t n) { return n % 48 == 0 ? 0.5f : 0.0f; }, NoToneReason::notATone, {} },
        { "NaN all through", [] (size_t) { return std::numeric_limits<float>::quiet_NaN(); }, NoToneReason::nonFinite, { { 0, length - 1 } } },
        { "a tone that turns infinite", [&] (size_t n) { return n < toneEnd ? tone[n] : infinity; }, {}, { { toneEnd, length - 1 } } },
        { "a tone that turns to NaN", [&] (size_t n) { return n < toneEnd ? tone[n] : std::numeric_limits<float>::quiet_NaN(); }, {}, { { toneEnd, length - 1 } } },
        { "a tone with NaN in it", [&] (size_t n) { return n >= 100000 && n < 100050 && n % 10 != 3 ? std::numeric_limits<float>::quiet_NaN() : tone[n]; }, {}, { { 100000, 100049 } } },
    };

    TempFolder temp;
    const auto file = temp.file ("missing.wav");

    for (const auto& c : cases)
    {
        std::vector<float> samples (length);

        for (size_t n = 0; n < length; ++n)
            samples[n] = c.sample (n);

        // 32 bits carry NaN, infinity and denormals into the file unchanged; fewer bits would
        // replace them.
        writeAudioFile (file, { samples }, rate, 32);
        const auto channels = analyseWithModel (file);
        ASSERT_EQ (channels.size(), 1u);
        const auto& channel = channels[0];

        EXPECT_EQ (channel.noTone, c.reason) << c.name;
        // Holds for each case by one of two ways: either there is no tone, or there is one with an
        // event.
        EXPECT_FALSE (channel.passes()) << c.name;
        ASSERT_EQ (channel.events.size(), c.nonFinite.size()) << c.name << ": " << (channel.events.empty() ? juce::String() : describe (channel.events[0]));

        for (size_t i = 0; i < c.nonFinite.size(); ++i)
        {
            const auto& e = channel.events[i];
            const auto [first, last] = c.nonFinite[i];
            size_t count = 0;

            // Counts from the samples themselves, so the expected size follows the case above if
            // its pattern is changed.
            for (auto n = first; n <= last; ++n)
                count += std::isfinite (samples[n]) ? 0u : 1u;

            EXPECT_EQ (e.type, EventType::nonFinite) << c.name;
            EXPECT_EQ (e.position, first) << c.name;
            EXPECT_EQ (e.length, last - first + 1) << c.name;
            EXPECT_EQ (e.size, (double) count) << c.name;
        }
    }
}

/* Where the tone is gone, whatever fills its place, is one event: a dropout, or when it
   lasts, toneLost and toneBack with the levels; noise before the tone starts or after it
   ends is no glitch. */
TEST (ModelDetector, TellsWhereTheToneIsGoneAsOneEventWhateverFillsIt)
{
    constexpr double rate = 44100.0;
    // The gap begins well inside the 132300 samples, so that there is tone on both sides even of
    // the longest one, which ends at 85578.
    constexpr size_t length = 3 * 44100, gapStart = 60000;

    struct Case
    {
        const char* name;
        double frequency, levelDb;
        size_t gapLength;
        // Receives the dither of the sample in question and returns the sample itself: passing it
        // on leaves dither alone, returning 0 leaves digital silence.
        std::function<double (double noise)> fill;   // of the gap, from the noise that is there anyway
        std::vector<EventType> expected;             // at the gap's start and, for toneBack, its end
        size_t leadIn = 0;                           // of louder noise before the tone and after it
    };

    const auto ditherOnly = [] (double noise) { return noise; };
    // 25578 samples are 0.58 s at 44.1 kHz and must be told as a pair, toneLost and toneBack; 1323
    // samples, 30 ms, are still a single dropout. The last case has no gap but 20000 samples of
    // noise at either end, and expects no event.
    const Case cases[] = {
        { "0.58 s of dither", 1000.0, -1.0, 25578, ditherOnly, { EventType::toneLost, EventType::toneBack } },
        { "0.58 s of digital zero", 137.0, -20.0, 25578, [] (double) { return 0.0; }, { EventType::toneLost, EventType::toneBack } },
        { "20 ms of -70 dBFS noise", 1000.0, -1.0, 882, [] (double noise) { return noise * 100.0; }, { EventType::dropout } },
        { "30 ms of dither on a low tone", 137.0, -20.0, 1323, ditherOnly, { EventType::dropout } },
        { "10 ms of a small constant", 1000.0, -1.0, 441, [] (double) { return 0.002; }, { EventType::dropout } },
        { "a tone that starts late and ends early", 1000.0, -1.0, 0, ditherOnly, {}, 20000 },
    };

    TempFolder temp;
    const auto file = temp.file ("gone.wav");

    for (const auto& c : cases)
    {
        std::mt19937_64 engine (14);
        std::uniform_real_distribution<double> dither (-0.5 / 32768.0, 0.5 / 32768.0);
        std::normal_distribution<double> hiss (0.0, 3.0e-4);
        const auto amplitude = std::pow (10.0, c.levelDb / 20.0);
        std::vector<float> samples (length);

        for (size_t n = 0; n < length; ++n)
        {
            // Drawn for each sample, even where it is not used, so the dither does not shift when
            // only the length of the gap is changed.
            const auto noise = dither (engine) + dither (engine);
            const auto inGap = n >= gapStart && n < gapStart + c.gapLength;
            // With leadIn 0 neither condition can hold, and the tone fills the whole file.
            const auto outside = n < c.leadIn || n >= length - c.leadIn;
            const auto value = outside ? hiss (engine) : inGap ? c.fill (noise)
                                                               : amplitude * std::sin (twoPi * c.frequency / rate * (double) n) + noise;
            samples[n] = (float) (std::round (value * 32768.0) / 32768.0);
        }

        writeAudioFile (file, { samples }, rate, 16);
        const auto events = allEvents (analyseWithModel (file));

        ASSERT_EQ (events.size(), c.expected.size()) << c.name << (events.empty() ? juce::String() : ": " + describe (events[0]));

        for (size_t i = 0; i < events.size(); ++i)
        {
            const auto& e = events[i];
            // toneBack belongs to the first sample after the gap; the other types stand at its
            // start.
            const auto place = e.type == EventType::toneBack ? gapStart + c.gapLength : gapStart;
            EXPECT_EQ (e.type, c.expected[i]) << c.name << ": " << describe (e);
            EXPECT_NEAR ((double) e.position, (double) place, 2.0) << c.name << ": " << describe (e);

            // A dropout is checked by its length. For toneLost and toneBack, size holds the level
            // of the tone in dB, which must be the same before and after the gap.
            if (e.type == EventType::dropout)
                EXPECT_NEAR ((double) e.length, (double) c.gapLength, 4.0) << c.name;
            else
                EXPECT_NEAR (e.size, c.levelDb, 0.2) << c.name << ": " << describe (e);
        }
    }
}

namespace
{
    /** A 24-bit tone with a noise floor of about -90 dBFS, the same for the same seed. */
    std::vector<float> noisyTone (size_t length, double frequency, double sampleRate, double amplitude, std::uint64_t seed)
    {
        // The seed fixes the noise, so a test can rely on the same samples each time. An RMS of
        // 3.0e-5 is -90.5 dBFS.
        std::mt19937_64 engine (seed);
        std::normal_distribution<double> noise (0.0, 3.0e-5);
        auto samples = makeSine (length, frequency, sampleRate, amplitude, 0.7);

        for (auto& s : samples)
            s = (float) (std::round ((s + noise (engine)) * 8388608.0) / 8388608.0);

        return samples;
    }

    // Writes the channels to the given file, analyses them and returns the events of all channels
    // in one list. An existing file is written again.
    std::vector<Event> eventsOf (const juce::File& file, const std::vector<std::vector<float>>& channels, double sampleRate)
    {
        writeAudioFile (file, channels, sampleRate, 24);
        return allEvents (analyseWithModel (file));
    }
}

namespace
{
    /** What a recording chain does after the glitch was made: each takes the samples as
        the source made them, in floating point. */
    void dcBlocker (std::vector<double>& x, double rate)   // a one-pole high-pass at 10 Hz
    {
        // At 48 kHz the pole is 0.9987, so what the filter stores fades with a time constant of
        // about 16 ms. That is the slow return after a glitch which the detector must not take for
        // a second event.
        const auto pole = std::exp (-twoPi * 10.0 / rate);
        double previousIn = 0.0, previousOut = 0.0;

        for (auto& sample : x)
        {
            // The factor (1 + pole) / 2 gives a gain of exactly 1 at half the rate, so the tone
            // passes nearly unchanged.
            const auto out = (1.0 + pole) / 2.0 * (sample - previousIn) + pole * previousOut;
            // The input has to be kept before sample is overwritten with the output, as the filter
            // works in place.
            previousIn = sample;
            previousOut = out;
            sample = out;
        }
    }

    /** A stage that distorts: second and third harmonics of h2 and h3 of a tone of the
        given amplitude, and an offset. */
    std::function<void (std::vector<double>&)> distortion (double h2, double h3, double offset, double amplitude)
    {
        // Captures by value, as the function returned is called after the parameters are gone. For
        // x = A sin the square term gives h2 A (1 - cos 2wt), the second harmonic plus an offset,
        // and the cubic term h3 A (3 sin wt - sin 3wt), the third harmonic plus a little more of
        // the tone itself.
        return [=] (std::vector<double>& x) {
            for (auto& sample : x)
                sample += 2.0 * h2 * sample * sample / amplitude + 4.0 * h3 * sample * sample * sample / (amplitude * amplitude) + offset;
        };
    }

    void steepLowPass (std::vector<double>& x)   // a 101-tap windowed sinc at 0.45 of the rate: it rings
    {
        constexpr int half = 50;
        // The taps are symmetric around the middle one, and the sum below is centred on n, so the
        // filter adds no delay and a glitch keeps its place.
        std::vector<double> taps (2 * half + 1);

        for (int k = -half; k <= half; ++k)
        {
            // The middle tap is set to 1 before scaling, as sin (x) / x would divide zero by zero
            // there. The window reaches zero at both ends.
            const auto t = 0.9 * k;
            taps[(size_t) (k + half)] = 0.9 * (k == 0 ? 1.0 : std::sin (juce::MathConstants<double>::pi * t) / (juce::MathConstants<double>::pi * t))
                                      * (0.42 + 0.5 * std::cos (juce::MathConstants<double>::pi * k / half) + 0.08 * std::cos (twoPi * k / half));
        }

        // The filter reads 50 samples on either side of n, of which the earlier ones are already
        // overwritten in x, so it needs a copy of the input.
        const auto input = x;

        for (size_t n = 0; n < x.size(); ++n)
        {
            double sum = 0.0;

            // Samples beyond either end count as zero. A negative k cast to size_t wraps round,
            // and so does the subtraction, which lands on n + |k| as it should.
            for (int k = -half; k <= half; ++k)
                if ((juce::int64) n - k >= 0 && (juce::int64) n - k < (juce::int64) input.size())
                    sum += taps[(size_t) (k + half)] * input[n - (size_t) k];

            x[n] = sum;
        }
    }
}

/* Glitches made at the source and passed through what a recording chain does after them:
   each is one event of its own type, at its place, however the chain answers it (a DC
   blocker's slow return, a steep filter ringing into a gap, dither filling it), and a
   smooth gain ramp is none. */
TEST (ModelDetector, FindsEachGlitchOnceThroughARecordingChain)
{
    constexpr double rate = 48000.0;
    // The chain also runs over a stretch of tone on either side, cut off after it: a
    // filter's start is no part of the recording.
    constexpr size_t length = 3 * 48000, at = 70000, pad = 24000, source = at + pad;

    struct Case
    {
        const char* name;
        double frequency, levelDb;
        std::function<void (std::vector<double>&)> glitch, chain;
        int bits;
        // The type wanted of the one event allowed.
        std::optional<EventType> expected;   // none: no event at all
        double placeTolerance;
    };

    // Sets count samples to zero from source on; 480 of them are 10 ms at 48 kHz.
    const auto zeros = [] (std::ptrdiff_t count) {
        return [count] (std::vector<double>& x) { std::fill (x.begin() + (std::ptrdiff_t) source, x.begin() + (std::ptrdiff_t) source + count, 0.0); };
    };
    const auto nothing = [] (std::vector<double>&) {};
    const auto blocker = [] (std::vector<double>& x) { dcBlocker (x, rate); };
    const auto rampFrom = [] (size_t start) {   // 0.5 dB down over a second, smoothly
        return [start] (std::vector<double>& x) {
            // The cosine runs from 1 to -1 within a second, so the gain falls from 0 to -0.25 x 2
            // = -0.5 dB without a corner at either end, and jmin holds it there for the rest of
            // the signal.
            for (size_t n = start; n < x.size(); ++n)
                x[n] *= std::pow (10.0, -0.25 * (1.0 - std::cos (juce::MathConstants<double>::pi * juce::jmin (1.0, (double) (n - start) / rate))) / 20.0);
        };
    };
    const auto gainRamp = rampFrom (source);
    // A drop shortens the signal by one sample and a repeat lengthens it by one. The padding at
    // the end takes up the difference, so the recording is full either way.
    const auto drop = [] (std::vector<double>& x) { x.erase (x.begin() + (std::ptrdiff_t) source); };
    const auto repeat = [] (std::vector<double>& x) { x.insert (x.begin() + (std::ptrdiff_t) source, x[source - 1]); };
    const auto noiseBurst = [] (double rms) {   // 10 ms
        return [rms] (std::vector<double>& x) {
            // Seeded apart from the steady noise below, so that a burst is not a copy of the noise
            // it is added to.
            std::mt19937_64 engine (7);
            std::normal_distribution<double> noise (0.0, rms);

            for (size_t n = source; n < source + 480; ++n)
                x[n] += noise (engine);
        };
    };
    const auto whiteNoise = [] (double rms) {
        return [rms] (std::vector<double>& x) {
            std::mt19937_64 engine (11);
            std::normal_distribution<double> noise (0.0, rms);

            for (auto& sample : x)
                sample += noise (engine);
        };
    };
    // A quarter of the tone's period in samples: at 50.05 Hz 48000 / 50.05 / 4, about 240. This is
    // the tolerance for jumps of one sample on a low tone, whose exact place can hardly be told.
    const auto quarterPeriod = [] (double frequency) { return rate / frequency / 4.0; };
    const auto level = [] (double db) { return std::pow (10.0, db / 20.0); };

    const Case cases[] = {
        { "3 ms of zeros dithered to 16 bits", 1000.0, -1.0, zeros (144), nothing, 16, EventType::dropout, 2.0 },
        { "15 ms of zeros dithered to 16 bits on a low tone", 120.0, -20.0, zeros (720), nothing, 16, EventType::dropout, 2.0 },
        { "10 ms of zeros through a ringing low-pass", 997.0, -1.0, zeros (480), steepLowPass, 24, EventType::dropout, 8.0 },
        { "10 ms of zeros through a DC blocker", 1000.0, -1.0, zeros (480), blocker, 24, EventType::dropout, 2.0 },
        { "a 0.12 FS click through a DC blocker", 127.0, -20.0, [] (std::vector<double>& x) { x[source] += 0.12; }, blocker, 24, EventType::click, 0.0 },
        { "a 0.12 FS click through a DC blocker on a loud tone", 3100.0, -1.0, [] (std::vector<double>& x) { x[source] -= 0.12; }, blocker, 24, EventType::click, 0.0 },
        { "a smooth 0.5 dB gain ramp on a low tone", 50.0, -1.0, gainRamp, nothing, 24, std::nullopt, 0.0 },
        { "a smooth 0.5 dB gain ramp", 884.0, -20.0, gainRamp, nothing, 24, std::nullopt, 0.0 },
        { "a gain step into dithered clipping", 956.0, -1.0, [] (std::vector<double>& x) {
             // The tone at -1 dBFS raised by 1.5 dB would peak at 1.06, so it is cut off at the
             // rails of 16 bits from the glitch on.
             for (auto n = source; n < x.size(); ++n)
                 x[n] = juce::jlimit (-1.0, 32767.0 / 32768.0, x[n] * std::pow (10.0, 1.5 / 20.0));
         },
          nothing, 16, EventType::gainStep, 3.0 },
        // Only a burst's peaks stand out of a distorted tone's residual, the rest raises it.
        { "a 10 ms burst of noise on a distorted tone", 440.0, -1.0, noiseBurst (0.03), distortion (0.0, 0.01, 0.0, level (-1.0)), 24, EventType::burst, 96.0 },
        { "a 10 ms burst of noise 12 dB over a noisy tone's noise", 1000.0, -1.0, noiseBurst (0.0004), whiteNoise (0.0001), 24, EventType::burst, 96.0 },
        // A one-sample jump of a low tone moves its samples by less than its harmonics do.
        { "a drop on a low distorted tone with an offset", 50.05, -20.0, drop, distortion (0.0063, 0.0093, 0.03, level (-20.0)), 24, EventType::drop, quarterPeriod (50.05) },
        { "a repeat on a low distorted tone", 104.66, -1.0, repeat, distortion (0.0099, 0.0075, 0.0, level (-1.0)), 24, EventType::repeat, quarterPeriod (104.66) },
        { "a repeat on a low tone in a gain ramp", 54.2, -1.0, repeat, rampFrom (source - 24000), 24, EventType::repeat, quarterPeriod (54.2) },
    };

    TempFolder temp;
    const auto file = temp.file ("chain.wav");

    for (const auto& c : cases)
    {
        const auto amplitude = std::pow (10.0, c.levelDb / 20.0);
        // 192000 samples: the recording of 144000 and 24000 on either side.
        std::vector<double> x (length + 2 * pad);

        for (size_t n = 0; n < x.size(); ++n)
            x[n] = amplitude * std::sin (twoPi * c.frequency / rate * (double) n + 0.3);

        // The order is the point of the test: the glitch is made first, and the chain then answers
        // it. The other way round the filters would see a clean tone.
        c.glitch (x);
        c.chain (x);

        std::mt19937_64 engine (24);
        std::uniform_real_distribution<double> dither (-0.5, 0.5);
        const auto scale = std::ldexp (1.0, c.bits - 1);
        std::vector<float> samples (length);

        for (size_t n = 0; n < length; ++n)
        {
            // Reads from pad on, which leaves out the filter's start. Dither is added for 16 bits
            // only, where rounding is coarse.
            const auto value = std::round (x[n + pad] * scale + (c.bits == 16 ? dither (engine) + dither (engine) : 0.0));
            // The highest integer is scale - 1, so +1.0 does not exist in the file while -1.0
            // does.
            samples[n] = (float) (juce::jlimit (-scale, scale - 1.0, value) / scale);
        }

        writeAudioFile (file, { samples }, rate, c.bits);
        const auto events = allEvents (analyseWithModel (file));

        if (! c.expected)
        {
            EXPECT_TRUE (events.empty()) << c.name << ": " << (events.empty() ? juce::String() : describe (events[0]));
            continue;
        }

        // EXPECT lets the other cases run on after a wrong count; the list is then checked for
        // being empty before its first event is read.
        EXPECT_EQ (events.size(), 1u) << c.name << (events.empty() ? juce::String() : ": " + describe (events[0]) + (events.size() > 1 ? ", " + describe (events[1]) : juce::String()));

        if (events.empty())
            continue;

        EXPECT_EQ (events[0].type, *c.expected) << c.name << ": " << describe (events[0]);
        EXPECT_NEAR ((double) events[0].position, (double) at, c.placeTolerance) << c.name << ": " << describe (events[0]);
    }
}

/* A lossy codec's noise is shaped by band and runs frame by frame at levels several times
   apart: its loud frames are no glitches, while what goes wrong with the tone is still
   found (within 25 ms). A noise of one level keeps the full sensitivity: a click a dozen
   times its RMS is found there. */
TEST (ModelDetector, TakesACodecsUnevenNoiseForNoiseAndStillFindsWhatGoesWrong)
{
    constexpr double rate = 48000.0, frequency = 1000.0, noiseRms = 3.0e-4;
    // At 48 kHz a frame of 960 samples lasts 20 ms. The 300 lost samples are 6.25 periods of 48:
    // the quarter left over turns the phase, whereas a loss of whole periods would leave nothing
    // to find.
    constexpr size_t length = 4 * 48000, at = 100000, frame = 960, lostSamples = 300;

    struct Case
    {
        const char* name;
        // Chooses between noise shaped by band with a level that changes by frame, and white noise
        // of one level.
        bool codecNoise;
        std::function<void (std::vector<double>&)> glitch;   // on the tone, before the noise
        std::optional<EventType> expected;                   // none: no event at all
        double placeTolerance;
    };

    const Case cases[] = {
        { "a clean tone", true, [] (std::vector<double>&) {}, std::nullopt, 0.0 },
        { "10 ms of the tone gone", true, [] (std::vector<double>& x) { std::fill (x.begin() + (std::ptrdiff_t) at, x.begin() + (std::ptrdiff_t) at + 480, 0.0); },
          EventType::dropout, 1200.0 },
        { "a lost block", true, [] (std::vector<double>& x) { x.erase (x.begin() + (std::ptrdiff_t) at, x.begin() + (std::ptrdiff_t) (at + lostSamples)); },
          EventType::lostSamples, 1200.0 },
        { "a 1 dB gain step", true, [] (std::vector<double>& x) {
             for (auto n = at; n < x.size(); ++n)
                 x[n] *= std::pow (10.0, 1.0 / 20.0);
         },
          EventType::gainStep, 1200.0 },
        { "a click twelve times a steady noise", false, [] (std::vector<double>& x) { x[at] += 12.0 * noiseRms; }, EventType::click, 0.0 },
    };

    TempFolder temp;
    const auto file = temp.file ("codec.wav");

    for (const auto& c : cases)
    {
        // The signal is made longer by as many samples as the lost block takes out, so that length
        // samples remain to be read.
        std::vector<double> x (length + lostSamples);

        for (size_t n = 0; n < x.size(); ++n)
            x[n] = 0.89 * std::sin (twoPi * frequency / rate * (double) n + 0.3);

        c.glitch (x);

        // Noise in a band around a quarter of the rate, its level drawn afresh for each
        // 20 ms frame (log-normal, a factor of 2.2 either way at one sigma).
        std::mt19937_64 engine (7);
        std::normal_distribution<double> normal;
        // Two more than the recording, as the filter below reaches two samples ahead.
        std::vector<double> white (length + 2);

        for (auto& w : white)
            w = normal (engine);

        std::vector<float> samples (length);
        double frameLevel = 1.0;

        for (size_t n = 0; n < length; ++n)
        {
            // The level is drawn at the first sample of each frame and holds for the whole of it;
            // exp (0.8) is the factor of 2.2 named above.
            if (c.codecNoise && n % frame == 0)
                frameLevel = std::exp (0.8 * normal (engine));

            // Half the difference of two samples two apart cancels at 0 Hz and at half the rate
            // and passes a quarter of the rate in full: there, samples two apart are opposite in
            // sign.
            const auto noise = c.codecNoise ? 0.5 * (white[n + 2] - white[n]) * frameLevel : white[n];
            samples[n] = (float) (x[n] + noiseRms * noise);
        }

        writeWav (file, samples, rate);
        const auto events = allEvents (analyseWithModel (file));

        if (! c.expected)
        {
            EXPECT_TRUE (events.empty()) << c.name << ": " << events.size() << " events, " << (events.empty() ? juce::String() : describe (events[0]));
            continue;
        }

        ASSERT_EQ (events.size(), 1u) << c.name << (events.empty() ? juce::String() : ": " + describe (events[0]) + (events.size() > 1 ? ", " + describe (events[1]) : juce::String()));
        EXPECT_EQ (events[0].type, *c.expected) << c.name << ": " << describe (events[0]);
        EXPECT_NEAR ((double) events[0].position, (double) at, c.placeTolerance) << c.name << ": " << describe (events[0]);
    }
}

// Checks what an event says and not just that it is there: type, channel, place, length and size,
// on a tone with a floor of about -90 dBFS.
TEST (ModelDetector, ReportsEachGlitchWithItsPlaceLengthAndSize)
{
    constexpr double rate = 48000.0;
    constexpr size_t at = 40000;

    struct Case
    {
        const char* name;
        std::function<void (std::vector<float>&)> plant;
        EventType type;
        juce::uint64 length;   // 0: not checked
        // The unit depends on the type: full scale for a click, samples for a drop, repeat or loss
        // (lost is positive, repeated negative), dB for a gain step, milliseconds for a dropout.
        double size, sizeTolerance;
    };

    const auto gainFrom = [] (std::vector<float>& s, size_t from, double db) {
        for (auto n = from; n < s.size(); ++n)
            s[n] = (float) (s[n] * std::pow (10.0, db / 20.0));
    };

    // The dropout of 480 samples at 48 kHz is 480 / 48 = 10.0 ms. The repeat inserts a copy of the
    // sample before it, which puts the tone one sample late, hence -1.0.
    const Case cases[] = {
        { "click", [] (auto& s) { s[at] += 0.2f; }, EventType::click, 1, 0.2, 0.01 },
        { "drop", [] (auto& s) { s.erase (s.begin() + at); }, EventType::drop, 1, 1.0, 0.1 },
        { "repeat", [] (auto& s) { s.insert (s.begin() + at, s[at - 1]); }, EventType::repeat, 1, -1.0, 0.1 },
        { "ten samples lost", [] (auto& s) { s.erase (s.begin() + at, s.begin() + at + 10); }, EventType::lostSamples, 1, 10.0, 0.2 },
        { "gain step", [&] (auto& s) { gainFrom (s, at, 2.0); }, EventType::gainStep, 1, 2.0, 0.05 },
        { "dropout", [] (auto& s) { std::fill (s.begin() + at, s.begin() + at + 480, 0.0f); }, EventType::dropout, 480, 10.0, 1.0e-9 },
    };

    TempFolder temp;

    for (const auto& c : cases)
    {
        auto samples = noisyTone (100000, 1000.0, rate, 0.5, 1);
        c.plant (samples);
        const auto events = eventsOf (temp.file ("tone.wav"), { samples }, rate);

        ASSERT_EQ (events.size(), 1u) << c.name;
        const auto& e = events[0];
        EXPECT_EQ (e.type, c.type) << c.name;
        EXPECT_EQ (e.channel, 1) << c.name;
        // Clicks and dropouts show at a definite sample and must be placed exactly. A jump or a
        // gain step is known from the tone on either side, so up to 3 samples are allowed.
        EXPECT_NEAR ((double) e.position, (double) at, c.type == EventType::click || c.type == EventType::dropout ? 0.0 : 3.0) << c.name;
        EXPECT_NEAR (e.size, c.size, c.sizeTolerance) << c.name;

        if (c.length != 0)
        {
            EXPECT_EQ (e.length, c.length) << c.name;
        }
    }

    // A burst: from its first to its last sample that leaves the tone.
    auto samples = noisyTone (100000, 1000.0, rate, 0.5, 2);
    std::mt19937_64 engine (3);
    std::normal_distribution<double> burst (0.0, 0.01);

    // 96 samples, 2 ms, of noise with an RMS of 0.01, more than 300 times the floor. A random
    // sample at either edge may still be small enough to pass for tone, which is why place and
    // length are given some room.
    for (size_t n = at; n < at + 96; ++n)
        samples[n] += (float) burst (engine);

    const auto events = eventsOf (temp.file ("burst.wav"), { samples }, rate);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].type, EventType::burst);
    EXPECT_NEAR ((double) events[0].position, (double) at, 8.0);
    EXPECT_NEAR ((double) events[0].length, 96.0, 16.0);
}

/* Distinct glitches a millisecond apart are distinct events, each a click. */
TEST (ModelDetector, KeepsGlitchesAMillisecondApartApart)
{
    constexpr double rate = 48000.0;
    const size_t places[] = { 40000, 40000 + 58, 40000 + 58 + 38 };   // 1.2 ms and 0.8 ms apart
    auto samples = noisyTone (100000, 1000.0, rate, 0.5, 8);

    // Each click points towards zero, against the sign of the sample it hits, so it cannot push
    // the tone to full scale.
    for (const auto n : places)
        samples[n] += samples[n] > 0.0f ? -0.05f : 0.05f;

    TempFolder temp;
    const auto events = eventsOf (temp.file ("three.wav"), { samples }, rate);

    ASSERT_EQ (events.size(), std::size (places));

    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ (events[i].type, EventType::click) << describe (events[i]);
        EXPECT_EQ (events[i].position, places[i]);
    }

    // The gaps are 58 and 38 samples. Unequal distances must not be reported as a period.
    EXPECT_FALSE (findPeriodicEvents (events).has_value());
}

TEST (ModelDetector, MeasuresEveryChannelOnItsOwn)
{
    constexpr double rate = 44100.0;
    auto first = noisyTone (120000, 439.98, rate, 0.3, 4);
    const auto second = noisyTone (120000, 1000.0, rate, 0.8, 5);
    const std::vector<float> silence (120000, 0.0f);
    // The click is in the first channel alone, so an event in the second would mean that the
    // channels influence each other.
    first[70000] -= 0.1f;

    TempFolder temp;
    const auto file = temp.file ("three.wav");
    writeAudioFile (file, { first, second, silence }, rate, 24);
    const auto channels = analyseWithModel (file);

    ASSERT_EQ (channels.size(), 3u);
    EXPECT_NEAR (channels[0].tone.frequency, 439.98, 0.01);
    // Compared in dB, so the tolerance of 0.05 means the same at any level.
    EXPECT_NEAR (20.0 * std::log10 (channels[0].tone.amplitude), 20.0 * std::log10 (0.3), 0.05);
    ASSERT_EQ (channels[0].events.size(), 1u);
    EXPECT_EQ (channels[0].events[0].channel, 1);
    EXPECT_EQ (channels[0].events[0].position, 70000u);
    EXPECT_EQ (channels[0].events[0].type, EventType::click);

    EXPECT_NEAR (channels[1].tone.frequency, 1000.0, 0.01);
    EXPECT_TRUE (channels[1].events.empty());

    // A silent channel has no tone and no events either: its fault is told by the missing tone.
    EXPECT_FALSE (channels[2].tone.hasTone());
    EXPECT_TRUE (channels[2].events.empty());
}

TEST (ModelDetector, TakesTheToneBetweenSilencesAsItIs)
{
    constexpr double rate = 48000.0;
    // 20000 zeros, 96000 samples of tone, then 20000 zeros again. The tone runs from 20000 up to
    // 116000, the end being the first sample after it.
    std::vector<float> samples (20000, 0.0f);
    const auto tone = noisyTone (96000, 997.0, rate, 0.5, 6);
    samples.insert (samples.end(), tone.begin(), tone.end());
    samples.resize (samples.size() + 20000, 0.0f);

    TempFolder temp;
    const auto file = temp.file ("framed.wav");
    writeAudioFile (file, { samples }, rate, 24);
    const auto channels = analyseWithModel (file);

    ASSERT_EQ (channels.size(), 1u);
    EXPECT_NEAR ((double) channels[0].tone.start, 20000.0, 2.0);
    EXPECT_NEAR ((double) channels[0].tone.end, 116000.0, 2.0);
    // The edges towards the silence are where the recording's tone begins and ends, not a dropout.
    EXPECT_TRUE (channels[0].events.empty()) << describe (channels[0].events.front());
}

/* A long recording is analysed in stretches with some overlap; a glitch must be told
   once wherever it falls, and clicks every 2003 samples fall everywhere. */
/* A generator that makes its tone through a filter rings for a few milliseconds where
   the tone starts and ends; a click just past that ringing is still one. */
TEST (ModelDetector, TakesTheRingingWhereAToneStartsAndEndsAsItsOnset)
{
    constexpr double rate = 8000.0;
    const int length = 40000;
    std::vector<float> samples ((size_t) length);

    for (int n = 0; n < length; ++n)
    {
        // The ringing changes sign at each sample and fades with distance: 0.075 at the very first
        // sample, 0.075 / 161 = 0.0005 at sample 160. The end mirrors the start.
        const auto fromStart = 0.075 / (1.0 + n), fromEnd = 0.075 / (double) (length - n);
        samples[(size_t) n] = (float) (0.89 * std::sin (twoPi * 997.0 / rate * n) + (n % 2 == 0 ? 1.0 : -1.0) * (fromStart - fromEnd));
    }

    // 160 samples at 8 kHz are 20 ms. There the click of 0.05 is about a hundred times the ringing
    // left, and the second click lies as far from the end.
    for (const auto at : { 160, length - 161 })
        samples[(size_t) at] += 0.05f;

    TempFolder temp;
    const auto file = temp.file ("ringing.wav");
    writeWav (file, samples, rate, 24);
    const auto channels = analyseWithModel (file);

    ASSERT_EQ (channels.size(), 1u);
    // Exactly two: one more would be the ringing taken for a glitch, one fewer a click swallowed
    // with the onset.
    ASSERT_EQ (channels[0].events.size(), 2u);

    for (const auto& e : channels[0].events)
        EXPECT_EQ (e.type, EventType::click) << describe (e);

    EXPECT_EQ (channels[0].events[0].position, 160u);
    EXPECT_EQ (channels[0].events[1].position, (juce::uint64) length - 161);
}

TEST (ModelDetector, FindsEachGlitchOnceAlongALongRecording)
{
    constexpr double rate = 44100.0;
    // About 79 s, or 34 s under a sanitizer.
    const size_t length = instrumented ? 1500000 : 3500000;
    auto samples = noisyTone (length, 1000.0, rate, 0.5, 7);
    std::vector<size_t> clicks;

    // From 30000 to 30000 before the end in steps of 2003, which makes 1718 clicks at full length.
    // A step is 45.4 periods of the tone, so the clicks also fall on changing phases of it.
    for (size_t n = 30000; n + 30000 < length; n += 2003)
    {
        samples[n] += samples[n] > 0.0f ? -0.3f : 0.3f;
        clicks.push_back (n);
    }

    TempFolder temp;
    const auto events = eventsOf (temp.file ("long.wav"), { samples }, rate);

    // One comparison covers both errors: a click told twice where stretches overlap makes the list
    // longer, a missed one makes it shorter. It also keeps the indices below in range.
    ASSERT_EQ (events.size(), clicks.size());

    // The counterpart to the three uneven clicks above: equal distances must be recognised, with
    // the exact interval and with the whole number of clicks.
    const auto periodic = findPeriodicEvents (events);
    ASSERT_TRUE (periodic.has_value());
    EXPECT_EQ (periodic->interval, 2003u);
    EXPECT_EQ (periodic->count, (int) clicks.size());

    for (size_t i = 0; i < clicks.size(); ++i)
    {
        EXPECT_EQ (events[i].position, clicks[i]);
        EXPECT_EQ (events[i].type, EventType::click);
    }
}

/* The model's pass reads plain WAV frames itself; the samples must be the reader's. */
TEST (ModelPass, ReadsPlainWavFramesAsTheReaderDoes)
{
    // A detector that detects nothing: it keeps the samples it is given, which shows what a pass
    // delivers.
    struct Recorder final : public Detector
    {
        explicit Recorder (int channelToRead) : channel (channelToRead) {}

        // Starts at sample 3 instead of 0 and asks for samples up to 70000, beyond the file's
        // 66000, so that an odd start and an end past the file are both covered.
        Plan getPlan() const override { return { 3, 70000, 4096, 1, channel }; }

        void processBlock (const SampleBlock& block, EventSink&) override
        {
            // The plan asks for one channel, so channels[0] of the block is that channel, whatever
            // its number in the file.
            samples.insert (samples.end(), block.channels[0], block.channels[0] + block.numSamples);
        }

        int channel;
        std::vector<float> samples;
    };

    struct Ignore final : public EventSink
    {
        void eventFound (const Event&) override {}
    };

    TempFolder temp;

    for (const auto bits : { 16, 24 })
    {
        const auto file = temp.file ("stereo" + juce::String (bits) + ".wav");
        auto right = makeSine (66000, 997.0, 48000.0, 1.2);   // clipped at both rails
        // Exactly negative full scale, the one value that has no positive counterpart in integers.
        right[1000] = -1.0f;
        writeAudioFile (file, { makeSine (66000, 440.0, 48000.0, 0.5), right }, 48000.0, bits);

        const auto opened = openFile (file);
        // The direct pass depends on the layout of the frames being known. Without this check both
        // passes might take the same way, and the comparison would say nothing.
        ASSERT_TRUE (opened.layout.has_value());
        Recorder direct (1), throughReader (1);
        Ignore events;
        UninterruptedAnalysis observer;
        // Given the opened file, the pass can read the frames itself; given the reader and a
        // length, as in the next line, it goes through the reader.
        runBlockPass (opened, direct, events, observer);
        runBlockPass (*opened.reader, opened.length, throughReader, events, observer);

        ASSERT_EQ (direct.samples.size(), throughReader.samples.size());
        // Compares bits, not values: even 0.0 against -0.0 would count as a difference. The sizes
        // are asserted first, as memcmp reads the same number of bytes from both.
        EXPECT_EQ (0, std::memcmp (direct.samples.data(), throughReader.samples.data(), direct.samples.size() * sizeof (float))) << bits;
        // The recording starts at sample 3, so index 66000 - 3 is the first sample past the end,
        // which must be delivered as silence.
        EXPECT_EQ (direct.samples[66000 - 3], 0.0f);   // past the end of the file
    }
}
