/*
 * Builds reproducible test recordings of a sine tone with known glitches, and writes them as WAV
 * files without altering a sample. For each channel, makeRecording lays out phase and level,
 * applies the clean variant, adds glitches that belong to the signal, quantises, and finally edits
 * the integer stream for glitches that belong to transport. Each planted glitch is noted with its
 * channel, its position in the finished output and the event types a detector may report for it.
 * All random values come from one seeded generator, so the order of the draws is part of the
 * result.
 */
#include "ToneCorpus.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace korvex::test
{
    namespace
    {
        constexpr double pi = juce::MathConstants<double>::pi;

        double fromDecibels (double db) { return std::pow (10.0, db / 20.0); }

        // Every draw advances the same engine, so adding, removing or moving one changes all later
        // values for a given seed. The distributions are made anew for each call and carry nothing
        // over from one draw to the next.
        class Dice
        {
        public:
            explicit Dice (std::uint64_t seed) : engine (seed) {}

            double uniform (double low, double high) { return std::uniform_real_distribution<double> (low, high) (engine); }
            int whole (int low, int high) { return std::uniform_int_distribution<int> (low, high) (engine); }
            bool coin() { return whole (0, 1) == 1; }
            double sign() { return coin() ? 1.0 : -1.0; }
            double normal (double sigma) { return std::normal_distribution<double> (0.0, sigma) (engine); }

            template <typename T>
            T pick (std::initializer_list<T> choices)
            {
                // whole() includes both bounds, hence the minus one. The list must not be empty.
                return choices.begin()[whole (0, (int) choices.size() - 1)];
            }

        private:
            std::mt19937_64 engine;
        };

        /** A change of the tone's phase or level from a sample on. */
        struct Change
        {
            size_t position;
            // Radians to add in a list of phase changes, a linear factor to multiply by in a list
            // of level changes.
            double value;
        };

        // These kinds act on the quantised integers in the second glitch stage of makeRecording;
        // all others act on the signal before quantisation.
        bool isEditOfSamples (GlitchKind kind)
        {
            return kind == GlitchKind::drop || kind == GlitchKind::repeat || kind == GlitchKind::dropout || kind == GlitchKind::lostBlock;
        }

        /** What a phase jump of this many samples looks like: one sample either way reads as
            a drop or a repeat as well. */
        std::vector<EventType> phaseJumpTypes (double samples)
        {
            // Positive values mean that the tone jumped ahead. So 0.7 samples also passes as a
            // drop, -1.2 also passes as a repeat, and 12 counts as lost samples only.
            if (std::abs (samples - 1.0) < 0.5)
                return { EventType::lostSamples, EventType::drop };

            if (std::abs (samples + 1.0) < 0.5)
                return { EventType::lostSamples, EventType::repeat };

            return { EventType::lostSamples };
        }
    }

    const char* nameOf (GlitchKind kind)
    {
        // Without a default label, compilers can warn when a new kind has no name here.
        switch (kind)
        {
            case GlitchKind::drop: return "drop";
            case GlitchKind::repeat: return "repeat";
            case GlitchKind::dropout: return "dropout";
            case GlitchKind::lostBlock: return "lost block";
            case GlitchKind::click: return "click";
            case GlitchKind::phaseJump: return "phase jump";
            case GlitchKind::gainStep: return "gain step";
            case GlitchKind::burst: return "burst";
        }

        return "?";
    }

    const char* nameOf (CleanVariant variant)
    {
        switch (variant)
        {
            case CleanVariant::plain: return "plain";
            case CleanVariant::wowAndFlutter: return "wow and flutter";
            case CleanVariant::drift: return "drift";
            case CleanVariant::harmonics: return "harmonics";
            case CleanVariant::hum: return "hum";
            case CleanVariant::dcOffset: return "DC offset";
            case CleanVariant::clipped: return "clipped";
        }

        return "?";
    }

    juce::String Recording::describe() const
    {
        return juce::String (frequency, 1) + " Hz, " + juce::String (sampleRate) + " Hz, " + juce::String (bitsPerSample) + " bits, "
             + juce::String (levelDb) + " dBFS, noise " + juce::String (noiseDb, 1) + " dBFS, "
             + juce::String ((int) channels.size()) + " channels";
    }

    Recording makeRecording (std::uint64_t seed, std::optional<GlitchKind> glitch, CleanVariant variant, double frequency)
    {
        Dice dice (seed);
        Recording r;
        r.sampleRate = dice.pick ({ 44100.0, 48000.0, 96000.0 });
        r.bitsPerSample = dice.pick ({ 16, 24 });
        // Drawing the logarithm evenly gives each octave the same weight: half of the draws fall
        // below 1000 Hz.
        r.frequency = std::exp (dice.uniform (std::log (100.0), std::log (10000.0)));

        // The given frequency replaces the drawn one only after the draw, so the later values for
        // the seed stay the same with or without it.
        if (frequency > 0.0)
            r.frequency = frequency;

        r.levelDb = dice.pick ({ -1.0, -20.0 });
        r.noiseDb = dice.uniform (-100.0, -60.0);
        const auto numChannels = dice.whole (1, 2);
        const auto length = (size_t) (dice.uniform (1.5, 2.5) * r.sampleRate);
        // Drawn even when no glitch is wanted, so a clean and a glitched recording of one seed
        // share all the values up to here.
        const auto glitchedChannel = dice.whole (0, numChannels - 1);

        const auto fs = r.sampleRate;
        const auto omega = 2.0 * pi * r.frequency / fs;
        const auto period = fs / r.frequency;
        // The magnitude of the lowest integer, 32768 for 16 bits.
        const auto fullScale = std::ldexp (1.0, r.bitsPerSample - 1);
        // The most that edits remove is three lost blocks of 1024 samples, or 3072, so reading
        // never passes the end of the source.
        const auto source = length + 4096;   // room for what the edits take out

        for (int channel = 0; channel < numChannels; ++channel)
        {
            const bool glitched = glitch.has_value() && channel == glitchedChannel;
            // The fallback is never acted on, because each use of kind is guarded by glitched.
            const auto kind = glitch.value_or (GlitchKind::drop);

            // Where the glitches go: apart from each other and from the ends.
            std::vector<size_t> places;

            if (glitched)
            {
                const auto count = dice.whole (1, 3);

                // Places too close to an earlier one are drawn again. This must end: the shortest
                // recording offers 1.2 s between the margins, and two earlier places block at most
                // 0.5 s each.
                while ((int) places.size() < count)
                {
                    const auto place = (size_t) dice.uniform (0.15 * fs, (double) length - 0.15 * fs);

                    if (std::all_of (places.begin(), places.end(), [&] (size_t p) { return std::abs ((double) p - (double) place) > 0.25 * fs; }))
                        places.push_back (place);
                }

                // Both glitch stages walk forwards through the samples and need the places in
                // rising order.
                std::sort (places.begin(), places.end());
            }

            auto amplitude = fromDecibels (r.levelDb);
            const auto phase0 = dice.uniform (0.0, 2.0 * pi);
            std::vector<double> tonePhase (source), toneLevel (source, 1.0), extra (source, 0.0);

            for (size_t n = 0; n < source; ++n)
                tonePhase[n] = omega * (double) n + phase0;

            switch (variant)
            {
                case CleanVariant::wowAndFlutter:
                {
                    const auto rate = dice.uniform (0.5, 10.0), offset = dice.uniform (0.0, 2.0 * pi);

                    // Dividing by the rate cancels the factor that differentiation brings in, so
                    // the frequency swings by 0.1 % at every rate: by 1 Hz either way for a 1000
                    // Hz tone.
                    for (size_t n = 0; n < source; ++n)
                        tonePhase[n] += 0.001 * r.frequency / rate * std::sin (2.0 * pi * rate * (double) n / fs + offset);

                    break;
                }
                case CleanVariant::drift:
                {
                    const auto frequencyDrift = dice.uniform (-1.0e-3, 1.0e-3), levelDrift = dice.uniform (-0.5, 0.5);
                    const auto seconds = (double) length / fs;

                    for (size_t n = 0; n < source; ++n)
                    {
                        const auto t = (double) n / fs;
                        // A phase that grows with the square of time is a frequency that changes
                        // linearly. At the end of the recording it is off by frequency *
                        // frequencyDrift, such as 1 Hz for 1000 Hz and 0.001.
                        tonePhase[n] += pi * r.frequency * frequencyDrift * t * t / seconds;
                        // The level moves in a straight line in decibels, by levelDrift over the
                        // whole recording.
                        toneLevel[n] = fromDecibels (levelDrift * t / seconds);
                    }

                    break;
                }
                case CleanVariant::harmonics:
                    for (int harmonic = 2; harmonic <= 4; ++harmonic)
                    {
                        const auto offset = dice.uniform (0.0, 2.0 * pi);

                        // Harmonics at or above half the sample rate would alias. For 10 kHz at
                        // 44.1 kHz the second, at 20 kHz, is kept and the third is left out. The
                        // offset is drawn before this test, so the number of draws doesn't depend
                        // on the frequency.
                        if (harmonic * r.frequency < 0.5 * fs)
                            for (size_t n = 0; n < source; ++n)
                                extra[n] += amplitude * fromDecibels (-50.0) * std::cos (harmonic * tonePhase[n] + offset);
                    }
                    break;

                case CleanVariant::hum:
                {
                    // The hum is set relative to full scale, not to the tone, so it weighs more
                    // against a quiet tone.
                    const auto level = fromDecibels (dice.uniform (-70.0, -40.0));
                    const auto mains = dice.pick ({ 50.0, 60.0 });

                    for (const auto& [harmonic, share] : { std::pair { 1, 1.0 }, { 2, 0.5 }, { 3, 0.3 } })
                    {
                        const auto offset = dice.uniform (0.0, 2.0 * pi);

                        for (size_t n = 0; n < source; ++n)
                            extra[n] += level * share * std::cos (2.0 * pi * mains * harmonic * (double) n / fs + offset);
                    }
                    break;
                }
                case CleanVariant::dcOffset:
                {
                    const auto offset = dice.uniform (-0.05, 0.05);

                    for (auto& e : extra)
                        e += offset;

                    break;
                }
                case CleanVariant::clipped:
                    // A peak above 1.0, up to about 1.12, goes beyond full scale; the limit in the
                    // quantisation step below then flattens the tops.
                    amplitude = fromDecibels (dice.uniform (0.05, 1.0));
                    break;

                case CleanVariant::plain:
                    break;
            }

            // Glitches of the source: changes of phase and level, clicks, bursts.
            std::vector<Change> phaseChanges, levelChanges;
            std::vector<std::pair<size_t, double>> clicks;
            std::vector<std::pair<size_t, size_t>> bursts;
            std::vector<double> burstLevels;

            if (glitched && ! isEditOfSamples (kind))
            {
                // Follows the level through successive gain steps, so that each step is judged
                // from where the last one left it.
                auto levelDb = r.levelDb;

                for (auto place : places)
                {
                    PlantedGlitch planted { kind, channel + 1, place, {} };

                    if (kind == GlitchKind::click)
                    {
                        clicks.emplace_back (place, dice.sign() * dice.uniform (0.05, 0.5));
                        planted.acceptedTypes = { EventType::click };
                    }
                    else if (kind == GlitchKind::phaseJump)
                    {
                        double jump = 0.0;

                        // A jump of one sample's phase is a drop or a repeat, planted as such elsewhere.
                        do
                            jump = dice.sign() * dice.uniform (10.0, 180.0) * pi / 180.0;
                        while (std::abs (std::abs (jump / omega) - 1.0) < 0.5);

                        phaseChanges.push_back ({ place, jump });
                        planted.acceptedTypes = phaseJumpTypes (jump / omega);
                    }
                    else if (kind == GlitchKind::gainStep)
                    {
                        auto step = dice.sign() * dice.uniform (0.5, 3.0);

                        // The tone stays below full scale.
                        if (levelDb + step > -0.5)
                            step = -std::abs (step);

                        levelDb += step;
                        levelChanges.push_back ({ place, fromDecibels (step) });
                        planted.acceptedTypes = { EventType::gainStep };
                    }
                    else
                    {
                        bursts.emplace_back (place, (size_t) (dice.uniform (0.001, 0.02) * fs));
                        // Each level shares its index with the burst added just before it, and the
                        // mixing loop below pairs them by that index.
                        burstLevels.push_back (fromDecibels (juce::jmin (-10.0, r.noiseDb + dice.uniform (25.0, 50.0))));
                        planted.acceptedTypes = { EventType::burst };
                    }

                    r.glitches.push_back (planted);
                }
            }

            const auto noise = fromDecibels (r.noiseDb);
            std::vector<double> x (source);
            // Both accumulate, so a phase jump or gain step lasts to the end of the channel and
            // later ones build on it.
            double phaseShift = 0.0, gain = 1.0;
            size_t nextPhase = 0, nextLevel = 0;

            for (size_t n = 0; n < source; ++n)
            {
                // The cursor waits for an exact match and passes each change once. A position out
                // of order would never match and would hold back all those after it.
                while (nextPhase < phaseChanges.size() && phaseChanges[nextPhase].position == n)
                    phaseShift += phaseChanges[nextPhase++].value;

                while (nextLevel < levelChanges.size() && levelChanges[nextLevel].position == n)
                    gain *= levelChanges[nextLevel++].value;

                // The gain scales the tone, the additions and the noise together, while the phase
                // shift moves the tone alone.
                x[n] = gain * (amplitude * toneLevel[n] * std::cos (tonePhase[n] + phaseShift) + extra[n] + dice.normal (noise));
            }

            // A click that would reach full scale is turned the other way, so that clipping can't
            // shrink it: 0.8 with a height of 0.4 becomes 0.4, not 1.2.
            for (const auto& [place, height] : clicks)
                x[place] += std::abs (x[place] + height) < 0.999 ? height : -height;

            for (size_t b = 0; b < bursts.size(); ++b)
                for (size_t n = bursts[b].first; n < bursts[b].first + bursts[b].second; ++n)
                    x[n] += dice.normal (burstLevels[b]);

            std::vector<int> quantised (source);

            for (size_t n = 0; n < source; ++n)
            {
                // The sum of two even draws is triangular dither of up to one quantisation step
                // either way, which keeps the rounding error from following the tone. At 24 bits
                // the values are only rounded.
                const auto dither = r.bitsPerSample == 16 ? dice.uniform (-0.5, 0.5) + dice.uniform (-0.5, 0.5) : 0.0;
                quantised[n] = (int) juce::jlimit (-fullScale, fullScale - 1.0, std::round (x[n] * fullScale + dither));
            }

            // Glitches of the stream: samples lost, repeated or zeroed on their way.
            std::vector<int> out;
            out.reserve (length + 1);
            // Index of the next source sample to copy, while out.size() is the position in the
            // result. The edits below work by moving the two apart.
            size_t from = 0;

            if (glitched && isEditOfSamples (kind))
            {
                for (auto place : places)
                {
                    // Filling up to place in the output makes the noted position exact, even after
                    // earlier edits have shifted the source index.
                    while (out.size() < place)
                        out.push_back (quantised[from++]);

                    PlantedGlitch planted { kind, channel + 1, place, {} };

                    if (kind == GlitchKind::drop)
                    {
                        ++from;
                        planted.acceptedTypes = { EventType::drop };
                    }
                    else if (kind == GlitchKind::repeat)
                    {
                        // The source index stays where it is, so everything after the repeat comes
                        // one sample late. The margin at the start ensures that there is a sample
                        // to repeat.
                        out.push_back (out.back());
                        planted.acceptedTypes = { EventType::repeat };
                    }
                    else if (kind == GlitchKind::dropout)
                    {
                        const auto zeros = (size_t) (dice.uniform (0.001, 0.1) * fs);
                        out.insert (out.end(), zeros, 0);
                        // The zeros replace as many source samples, so the tone resumes in its
                        // original phase.
                        from += zeros;
                        planted.acceptedTypes = { EventType::dropout };
                    }
                    else
                    {
                        const auto lost = dice.whole (64, 1024);
                        from += (size_t) lost;

                        // Only what the loss leaves of the last period shows.
                        const auto left = lost - period * std::round (lost / period);

                        // A loss that leaves less than one degree, such as 96 samples at a period
                        // of 48, is still recorded as planted but with no accepted types.
                        if (std::abs (left) * 360.0 / period >= 1.0)
                            planted.acceptedTypes = phaseJumpTypes (left);
                    }

                    r.glitches.push_back (planted);
                }
            }

            // Completes the channel to its common length; a channel without edits is copied
            // entirely here.
            while (out.size() < length)
                out.push_back (quantised[from++]);

            r.channels.push_back (std::move (out));
        }

        return r;
    }

    void writeRecording (const juce::File& file, const Recording& recording)
    {
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        ASSERT_TRUE (stream->openedOk()) << file.getFullPathName();

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), recording.sampleRate,
                                                                              (unsigned int) recording.channels.size(),
                                                                              recording.bitsPerSample, {}, 0));
        ASSERT_NE (writer, nullptr);
        // From here on the writer owns the stream. Before the check above, a failed creation would
        // have left it with the unique_ptr.
        stream.release();

        // The writer takes integers left-aligned in 32 bits, which keeps every value exact.
        const auto shift = 32 - recording.bitsPerSample;
        std::vector<std::vector<int>> aligned;
        std::vector<const int*> pointers;

        for (const auto& channel : recording.channels)
        {
            // Growing the outer vector moves the inner ones without moving their samples, so
            // pointers stored in earlier passes remain valid.
            auto& values = aligned.emplace_back (channel.size());

            for (size_t n = 0; n < channel.size(); ++n)
                values[n] = (int) ((unsigned int) channel[n] << shift);

            pointers.push_back (values.data());
        }

        // The writer expects a null pointer after the last channel.
        pointers.push_back (nullptr);
        // The first channel's length stands for all, so there must be at least one channel and
        // none may be shorter.
        ASSERT_TRUE (writer->write (pointers.data(), (int) recording.channels[0].size()));
    }
}
