/*
 * Checks the model detector end to end on signals made of two to four sine tones. Signals are
 * computed in double precision, altered where a test needs it, brought to the file's resolution,
 * written to a temporary file and read back for analysis, so writer, reader and detector are all
 * exercised. Clean and clipped sums must come back tone by tone without events, planted glitches
 * must come back with type, place and size, and signals that no such sum fits must be refused.
 * Noise and dither come from fixed seeds, so runs on one standard library repeat exactly.
 */
#include "TestSupport.h"

#include "Engine/Core/ResultFormats.h"
#include "Engine/Model/ModelAnalysis.h"

#include <random>

using namespace korvex;
using namespace korvex::test;

namespace
{
    // Frequency is in Hz, amplitude is the peak as a fraction of full scale, and phase is in
    // radians at sample 0.
    struct Tone
    {
        double frequency, amplitude, phase;
    };

    /** A sum of tones, in double precision. */
    std::vector<double> sumOfTones (size_t length, double rate, const std::vector<Tone>& tones)
    {
        std::vector<double> samples (length, 0.0);

        for (size_t n = 0; n < length; ++n)
            for (const auto& tone : tones)
                samples[n] += tone.amplitude * std::sin (twoPi * tone.frequency * (double) n / rate + tone.phase);

        return samples;
    }

    /** Rounded to 16 bits with TPDF dither, as a recorder writes them. */
    std::vector<float> dithered16 (const std::vector<double>& samples, std::uint64_t seed)
    {
        // Two draws of ±0.5 LSB add up to triangular dither of ±1 LSB. An amplitude of 0.35 is
        // 11468.8 steps and so lands on 11468, 11469 or 11470. Nothing is limited here: a sample
        // at 32767 steps can be pushed to 32768, which is 1.0, so a caller near full scale has to
        // clamp the result itself.
        std::mt19937_64 engine (seed);
        std::uniform_real_distribution<double> uniform (-0.5, 0.5);
        std::vector<float> rounded;

        for (auto s : samples)
            rounded.push_back ((float) (std::round (s * 32768.0 + uniform (engine) + uniform (engine)) / 32768.0));

        return rounded;
    }

    // Cases of a test pass the same file name in turn, so each result belongs to the samples just
    // written and the cases can't run side by side.
    ChannelModelResult analyseMono (const juce::File& file, const std::vector<float>& samples, double rate, int bits)
    {
        writeAudioFile (file, { samples }, rate, bits);
        const auto opened = openFile (file);
        UninterruptedAnalysis observer;
        return analyseChannelWithModel (opened, 0, observer);
    }

    // Lists position, then length and size in brackets, so that a failed expectation shows what
    // was detected instead.
    juce::String describe (const std::vector<Event>& events)
    {
        juce::String text;

        for (const auto& e : events)
            text << eventTypeName (e.type) << " at " << juce::String (e.position) << " (" << juce::String (e.length) << ", " << e.size << "); ";

        return text;
    }

    // Both tones peak together at 0.7 at most, which leaves room for dither and clicks below full
    // scale. They share a 200 Hz fundamental, so at 48 kHz the sum repeats every 240 samples:
    // losing exactly 240 would leave no trace, while losing 100 does.
    const std::vector<Tone> twoTone { { 1000.0, 0.35, 0.0 }, { 1200.0, 0.35, 0.3 } };
}

/* Two-, three- and four-tone test signals of every resolution are measured tone by tone and
   hold no glitch. */
TEST (ToneSum, MeasuresCleanSumsOfTonesAndFindsNothingInThem)
{
    struct Case
    {
        const char* name;
        double rate;
        int bits;   // 16: dithered; 24 and 32 (float): exact
        std::vector<Tone> tones;
    };

    // Tones are listed by rising frequency because the results are compared index by index; a new
    // case has to keep that order.
    const Case cases[] = {
        { "two tones, 16 bits", 48000.0, 16, twoTone },
        { "two tones, 24 bits", 44100.0, 24, twoTone },
        { "SMPTE-like 60 Hz and 7 kHz, 4:1", 48000.0, 16, { { 60.0, 0.6, 0.0 }, { 7000.0, 0.15, 1.0 } } },
        { "high two-tone 19 and 20 kHz", 44100.0, 16, { { 19000.0, 0.35, 0.0 }, { 20000.0, 0.35, 2.0 } } },
        { "three tones, float", 96000.0, 32, { { 400.0, 0.25, 0.0 }, { 1000.0, 0.2, 1.0 }, { 3150.0, 0.25, 2.0 } } },
        { "four tones", 44100.0, 16, { { 250.0, 0.2, 0.0 }, { 700.0, 0.2, 0.7 }, { 1900.0, 0.2, 1.4 }, { 5000.0, 0.2, 2.1 } } },
    };

    TempFolder temp;

    for (const auto& c : cases)
    {
        const auto exact = sumOfTones ((size_t) (3 * c.rate), c.rate, c.tones);
        const auto samples = c.bits == 16 ? dithered16 (exact, 5) : std::vector<float> (exact.begin(), exact.end());
        const auto channel = analyseMono (temp.file ("sum.wav"), samples, c.rate, c.bits);

        EXPECT_TRUE (channel.passes()) << c.name << ": " << describe (channel.events);
        ASSERT_TRUE (channel.tone.isToneSum()) << c.name;
        // An ASSERT ends the whole test, not just this case. It has to come before the loop below,
        // which indexes both lists by the same count.
        ASSERT_EQ (channel.tone.components.size(), c.tones.size()) << c.name;

        for (size_t i = 0; i < c.tones.size(); ++i)
        {
            // The amplitude may be off by 0.002 of full scale, about 0.05 dB for a tone of 0.35.
            // Phases are not compared.
            EXPECT_NEAR (channel.tone.components[i].frequency, c.tones[i].frequency, 0.01) << c.name;
            EXPECT_NEAR (channel.tone.components[i].amplitude, c.tones[i].amplitude, 0.002) << c.name;
        }
    }
}

/* A sum of tones driven past full scale is that sum with its clipped samples counted, as a
   clipped tone is: no glitch where it sits on the rails, and a glitch in it still found. */
TEST (ToneSum, CountsTheClippedSamplesOfASumDrivenIntoClipping)
{
    constexpr double rate = 48000.0;
    constexpr size_t length = 3 * 48000, at = 70001;

    struct Case
    {
        const char* name;
        int bits;
        std::vector<Tone> tones;
        bool dropout;   // 5 ms of zeros at `at`
    };

    // The peaks in the names are the amplitudes added up: 0.6 + 0.6 = 1.2 is +1.6 dB, 0.75 + 0.75
    // = 1.5 is +3.5 dB, and 0.5 + 0.4 + 0.4 = 1.3 is +2.3 dB.
    const Case cases[] = {
        { "two tones peaking at +1.6 dB, 16 bits", 16, { { 1000.0, 0.6, 0.2 }, { 1200.0, 0.6, 1.1 } }, false },
        { "two tones peaking at +3.5 dB, 24 bits", 24, { { 1000.0, 0.75, 0.0 }, { 1200.0, 0.75, 0.3 } }, false },
        { "three tones peaking at +2.3 dB, 24 bits", 24, { { 400.0, 0.5, 0.0 }, { 1000.0, 0.4, 1.0 }, { 3150.0, 0.4, 2.0 } }, false },
        { "a dropout in a clipped two-tone signal", 16, { { 1000.0, 0.6, 0.2 }, { 1200.0, 0.6, 1.1 } }, true },
    };

    TempFolder temp;

    for (const auto& c : cases)
    {
        auto exact = sumOfTones (length, rate, c.tones);
        // Signed samples reach -1.0 exactly but stop one step short of +1.0, so the two rails
        // differ.
        const auto top = c.bits == 16 ? 32767.0 / 32768.0 : 8388607.0 / 8388608.0;
        juce::uint64 clipped = 0;

        for (auto& s : exact)
        {
            clipped += s >= top || s <= -1.0 ? 1 : 0;
            s = juce::jlimit (-1.0, top, s);
        }

        // The gap is cut after the count, so the count still includes the clipped samples it
        // removes. It spans one 240-sample period out of 600, about 0.17 % of them, well within
        // the 2 % allowed below. Dither is added later, so the gap ends up holding -1, 0 or 1 LSB.
        if (c.dropout)
            std::fill (exact.begin() + (std::ptrdiff_t) at, exact.begin() + (std::ptrdiff_t) at + 240, 0.0);

        auto samples = c.bits == 16 ? dithered16 (exact, 9) : std::vector<float> (exact.begin(), exact.end());

        // Dither can lift a sample off the rail: 32767 + 0.6 rounds to 32768, one step too high.
        // Limiting again keeps the flat tops flat.
        for (auto& s : samples)
            s = juce::jlimit (-1.0f, (float) top, s);

        const auto channel = analyseMono (temp.file ("clipped.wav"), samples, rate, c.bits);

        ASSERT_TRUE (channel.tone.isToneSum()) << c.name;
        ASSERT_EQ (channel.tone.components.size(), c.tones.size()) << c.name;
        // Dither reaches the rails from within two LSBs of them.
        EXPECT_NEAR ((double) channel.clippedSamples, (double) clipped, 0.02 * (double) clipped) << c.name;

        if (! c.dropout)
        {
            EXPECT_TRUE (channel.events.empty()) << c.name << ": " << describe (channel.events);
            continue;
        }

        ASSERT_EQ (channel.events.size(), 1u) << c.name << ": " << describe (channel.events);
        EXPECT_EQ (channel.events[0].type, EventType::dropout) << c.name;
        EXPECT_NEAR ((double) channel.events[0].position, (double) at, 2.0) << c.name;
    }
}

/* A glitch in a two-tone signal is one event of its kind, where it happened: the same kinds
   as in one tone, wherever it falls against the detector's blocks. */
TEST (ToneSum, FindsEachGlitchWithItsTypeAndPlace)
{
    constexpr double rate = 48000.0;
    constexpr size_t length = 4 * 48000;

    // The unit of the size follows the type: samples lost (negative when repeated) for timing
    // glitches, the offset for a click, dB for a gain step, milliseconds for a dropout.
    struct Expected
    {
        EventType type;
        size_t position, tolerance;
        double size, sizeTolerance;   // ignored for a negative tolerance
    };

    struct Case
    {
        std::string name;
        std::function<void (std::vector<double>&)> plant;
        std::vector<Expected> expected;
        bool dithered = true;   // else rounded to 16 bits as they are
    };

    // Each generator owns its engine and distribution, and drawing changes both, so the lambdas
    // that hold one must be mutable too.
    const auto noiseAt = [] (std::uint64_t seed, double rms) {
        return [engine = std::mt19937_64 (seed), normal = std::normal_distribution<double> (0.0, rms)]() mutable { return normal (engine); };
    };

    std::vector<Case> cases;

    // The two places differ by 300 samples, which is no multiple of the 240-sample period, so they
    // also meet the waveform at different points.
    for (const size_t at : { (size_t) 100000, (size_t) 100300 })
    {
        const auto name = [at] (const char* kind) { return std::string (kind) + " at " + std::to_string (at); };

        cases.push_back ({ name ("a lost sample"), [at] (auto& x) { x.erase (x.begin() + (std::ptrdiff_t) at); }, { { EventType::drop, at, 2, 1.0, 0.1 } } });
        cases.push_back ({ name ("a repeated sample"), [at] (auto& x) { x.insert (x.begin() + (std::ptrdiff_t) at, x[at]); }, { { EventType::repeat, at, 2, -1.0, 0.1 } } });
        cases.push_back ({ name ("100 lost samples"), [at] (auto& x) { x.erase (x.begin() + (std::ptrdiff_t) at, x.begin() + (std::ptrdiff_t) at + 100); }, { { EventType::lostSamples, at, 2, 100.0, 0.5 } } });
        cases.push_back ({ name ("a click"), [at] (auto& x) { x[at] += 0.05; }, { { EventType::click, at, 0, 0.05, 0.002 } } });
        // A factor of 10^0.05 is 1 dB. The place is allowed 24 samples, or 0.5 ms, because a step
        // changes next to nothing where the waveform crosses zero.
        cases.push_back ({ name ("a 1 dB gain step"), [at] (auto& x) { for (auto n = at; n < x.size(); ++n) x[n] *= std::pow (10.0, 0.05); }, { { EventType::gainStep, at, 24, 1.0, 0.05 } } });
        cases.push_back ({ name ("5 ms of digital zero"), [at] (auto& x) { std::fill_n (x.begin() + (std::ptrdiff_t) at, 240, 0.0); }, { { EventType::dropout, at, 2, 5.0, 0.1 } } });
        cases.push_back ({ name ("10 ms of noise in place of the tone"), [at, noise = noiseAt (at, 1.0e-3)] (auto& x) mutable { for (size_t n = at; n < at + 480; ++n) x[n] = noise(); }, { { EventType::dropout, at, 4, 10.0, 0.2 } } });
    }

    cases.push_back ({ "three clicks 1 ms apart", [] (auto& x) { x[100000] += 0.05; x[100048] -= 0.05; x[100096] += 0.05; }, { { EventType::click, 100000, 0, 0.05, 0.002 }, { EventType::click, 100048, 0, -0.05, 0.002 }, { EventType::click, 100096, 0, 0.05, 0.002 } } });
    cases.push_back ({ "a burst of 2 ms", [noise = noiseAt (9, 0.05)] (auto& x) mutable { for (size_t n = 100000; n < 100096; ++n) x[n] += noise(); }, { { EventType::burst, 100000, 2, 0.0, -1.0 } } });
    // A gap this long is expected as two events, one at each end, not as a dropout. Their size of
    // -3.1 matches the two amplitudes added up: 20·log10 0.7.
    cases.push_back ({ "the tone gone for 0.6 s", [noise = noiseAt (11, 3.0e-5)] (auto& x) mutable { for (size_t n = 60000; n < 88800; ++n) x[n] = noise(); }, { { EventType::toneLost, 60000, 4, -3.1, 0.1 }, { EventType::toneBack, 88800, 4, -3.1, 0.1 } } });

    // Six glitches of six kinds in one recording, planted from the last one back.
    cases.push_back ({ "six glitches, undithered",
                       [] (auto& x) {
                           // Going backwards lets each edit use plain positions, since erasing or
                           // inserting moves only what follows. The expected places are those in
                           // the finished recording: the click planted at 110000 moves by -100 + 1
                           // - 1 to 109900, and it has no tolerance.
                           for (auto n = (size_t) 150000; n < x.size(); ++n)
                               x[n] *= std::pow (10.0, 0.05);

                           std::fill_n (x.begin() + 130000, 240, 0.0);
                           x[110000] += 0.05;
                           x.erase (x.begin() + 90000, x.begin() + 90100);
                           x.insert (x.begin() + 70000, x[70000]);
                           x.erase (x.begin() + 50000);
                       },
                       { { EventType::drop, 50000, 2, 1.0, 0.1 },
                         { EventType::repeat, 70000, 2, -1.0, 0.1 },
                         { EventType::lostSamples, 90000, 2, 100.0, 0.5 },
                         { EventType::click, 109900, 0, 0.05, 0.002 },
                         { EventType::dropout, 129900, 2, 5.0, 0.1 },
                         { EventType::gainStep, 149900, 24, 1.0, 0.05 } },
                       false });

    TempFolder temp;

    for (auto& c : cases)
    {
        auto exact = sumOfTones (length, rate, twoTone);
        // Planting comes before rounding, so a glitch passes through the same 16-bit step as the
        // tones around it.
        c.plant (exact);
        std::vector<float> rounded;

        for (auto s : exact)
            rounded.push_back ((float) (std::round (s * 32768.0) / 32768.0));

        const auto channel = analyseMono (temp.file ("glitch.wav"), c.dithered ? dithered16 (exact, 3) : rounded, rate, 16);
        ASSERT_TRUE (channel.tone.isToneSum()) << c.name;
        // The exact count makes an extra event fail as surely as a missed one. Events are then
        // matched by index, so expected lists must run in order of position.
        ASSERT_EQ (channel.events.size(), c.expected.size()) << c.name << ": " << describe (channel.events);

        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            const auto& e = channel.events[i];
            const auto& x = c.expected[i];
            EXPECT_EQ (e.type, x.type) << c.name << ": " << describe (channel.events);
            EXPECT_NEAR ((double) e.position, (double) x.position, (double) x.tolerance) << c.name << ": " << describe (channel.events);

            if (x.sizeTolerance >= 0.0)
            {
                EXPECT_NEAR (e.size, x.size, x.sizeTolerance) << c.name << ": " << describe (channel.events);
            }
        }
    }
}

/* What no sum of up to four tones fits is no tone, never a pass. */
TEST (ToneSum, WhatNoSumOfTonesFitsIsNotATone)
{
    constexpr double rate = 44100.0;
    constexpr size_t length = 3 * 44100;
    std::mt19937_64 engine (21);
    std::normal_distribution<double> normal (0.0, 0.1);

    std::vector<double> noise (length), sweep (length), chord (length, 0.0), fiveTones (length, 0.0);
    double sweepPhase = 0.0;

    for (size_t n = 0; n < length; ++n)
    {
        const auto t = (double) n / rate;
        noise[n] = normal (engine);
        // The sweep rises from 100 Hz through 1 kHz at 1.5 s to 10 kHz at 3 s. Its phase is summed
        // step by step, because multiplying the momentary frequency by the time would give a
        // different, faster sweep.
        sweepPhase += twoPi * 100.0 * std::pow (100.0, t / 3.0) / rate;
        sweep[n] = 0.5 * std::sin (sweepPhase);

        // A chord of three notes with their overtones and a vibrato, as music holds them.
        for (const auto note : { 261.6, 329.6, 392.0 })
            for (int k = 1; k <= 5; ++k)
                chord[n] += 0.1 / k * std::sin (twoPi * note * k * t + 0.3 * std::sin (twoPi * 5.0 * t));

        // One tone more than the four a sum may have, with a joint peak of at most 0.7, so
        // clipping plays no part in the refusal.
        for (const auto f : { 200.0, 500.0, 1100.0, 2300.0, 4700.0 })
            fiveTones[n] += 0.14 * std::sin (twoPi * f * t);
    }

    TempFolder temp;

    for (const auto& [name, samples] : { std::pair { "noise", noise }, std::pair { "a sweep", sweep }, std::pair { "a chord", chord },
                                         std::pair { "five tones", fiveTones } })
    {
        const auto channel = analyseMono (temp.file ("other.wav"), dithered16 (samples, 1), rate, 16);
        // The reason is checked as well as the verdict, since a channel could also fail to pass
        // because of events in a tone that was recognised.
        EXPECT_EQ (channel.noTone, NoToneReason::notATone) << name;
        EXPECT_FALSE (channel.passes()) << name;
    }
}
