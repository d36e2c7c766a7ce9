#pragma once

#include "Engine/Core/Detector.h"
#include "ToneMeasurement.h"

#include <memory>

namespace korvex
{
    /** Finds glitches in a channel that holds a sum of tones (a two-tone test signal):
        - each block (long enough to tell the tones apart, at least 4 ms) is fitted to all
          of them at once, each with a slow change of level and frequency, and an offset;
        - a block whose largest residual exceeds eight times the noise (the median residual
          RMS of the last clean blocks, never below half an LSB or 90 dB under the tones) is disturbed; a disturbance
          ends two clean blocks after its last disturbed one;
        - the clean blocks on either side of it are continued over it: samples off both are
          hits, grouped 0.25 ms apart into clicks (up to 3 samples), bursts and, where the
          tone is gone (no sample reaches a tenth of it), dropouts (toneLost and toneBack
          past 0.2 s); when the two sides differ, the tones' phase changes tell the samples
          lost (drop, repeat, lostSamples) or their level a gainStep, at the sample that
          splits the stretch best between them;
        - runs of eight or more digital zeros are dropouts, samples that are no numbers
          nonFinite runs, as for one tone; a disturbance at the start or the end where the
          tone is gone is the tone starting late or ending early.
        Its memory does not grow with the file: a disturbance longer than the blocks it
        keeps (about half a second) is told from its ends. */
    class ToneSumDetector final : public Detector
    {
    public:
        struct Settings
        {
            int channel = 0;        // from 0
            ToneMeasurement tone;   // must hold a sum of tones
            double sampleRate = 44100.0;
            int bitsPerSample = 16;   // of the file's samples; the noise is never taken below half an LSB
        };

        explicit ToneSumDetector (const Settings& settings);
        ~ToneSumDetector() override;

        Plan getPlan() const override;
        void processBlock (const SampleBlock& block, EventSink& events) override;
        void finish (EventSink& events) override;

        /** Samples on a rail of a clipped sum (or within two LSBs of it): left out of the
            fits and never hits, counted instead. */
        juce::uint64 getClippedSamples() const noexcept;

    private:
        struct State;
        std::unique_ptr<State> state;

        JUCE_DECLARE_NON_COPYABLE (ToneSumDetector)
    };
}
