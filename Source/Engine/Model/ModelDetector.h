#pragma once

#include "Engine/Core/Detector.h"
#include "ToneMeasurement.h"

#include <memory>

namespace korvex
{
    /** Finds glitches in one channel by fitting the tone block by block and reporting
        where the samples leave the fit or the tone's phase or level jumps:
        - each block of whole periods (as many as fit in 4 ms, at least one) is fitted by
          least squares;
        - a sample is a hit when it leaves its block's fit by more than eight times the
          local noise (the residual RMS over about 125 ms, never below half an LSB), times
          how far the noise's level runs above its median by itself where it jumps from
          block to block (a lossy codec's, frame by frame); a block with hits is
          fitted again without its largest ones;
        - the phase and the level of the blocks are tested for steps over spans of 2 to
          16 blocks, against the larger of what the noise allows (never less than the
          rounding of the single-precision fits) and what the stretch around shows (robust
          spreads over chunks of 32 blocks); a step that moves no sample by more than two
          LSBs is none (rounding alone makes that much of an undithered tone);
        - a run of eight or more samples at digital zero (more where a quiet, slow tone
          rounds to zero at its crossings) is a dropout;
        - a stretch where no sample of a whole block reaches a tenth of the tone's amplitude
          is one dropout whatever fills it, toneLost and toneBack past 0.2 s, and nothing at
          the start or the end (a tone starting late or ending early);
        - samples that are no numbers are told as nonFinite runs with their count;
        - samples off the tone within 0.25 ms of each other, and steps within 2 ms, are one
          event, classified by the step it leaves.
        The detector looks ahead a bounded number of blocks, so its memory does not grow
        with the file, and lets events out in runs as the blocks behind them are settled;
        a dropout is told when its run of zeros ends. A live stream may have the events of
        a disturbed stretch told as soon as the blocks of the 120 ms after it are in (5 to
        36 blocks), from the blocks so far, and a slow tone's again from 12 blocks after it
        (what its first few blocks missed); the settled run then tells only what it finds
        beyond them, again what it measures otherwise, and withdraws what it does not find. */
    class ModelDetector final : public Detector
    {
    public:
        struct Settings
        {
            int channel = 0;        // from 0
            ToneMeasurement tone;   // must hold a tone
            double sampleRate = 44100.0;
            int bitsPerSample = 16;             // of the file's samples; the noise is never taken below half an LSB
            double reportWithinSeconds = 0.0;   // 0: long batches, cheapest for files; a live stream asks for its events sooner
            bool tellEarly = false;             // a live stream: events told from the fresh blocks, settled later
        };

        explicit ModelDetector (const Settings& settings);
        ~ModelDetector() override;

        Plan getPlan() const override;
        void processBlock (const SampleBlock& block, EventSink& events) override;
        void finish (EventSink& events) override;

        /** Samples so far on the rails a clipped tone piles up at. */
        juce::uint64 getClippedSamples() const noexcept;

        /** The tone's amplitude before the quiet that follows its latest whole blocks, as a
            toneLost tells it; 0 before two whole blocks. */
        double getLevelBeforeQuiet() const noexcept;

        /** The amplitude of its first whole block of tone, as a toneBack tells it; 0 before. */
        double getFirstLevel() const noexcept;

    private:
        struct State;
        std::unique_ptr<State> state;

        JUCE_DECLARE_NON_COPYABLE (ModelDetector)
    };
}
