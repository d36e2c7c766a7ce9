#pragma once

#include "Runs/FileRun.h"

namespace korvex::cli
{
    /** An event's time from the start, as the lengths are written. */
    juce::String eventTime (const Event& event, double sampleRate);

    /** "Channel 1, 0:00:01.500, sample 66150, drop, 1.00 samples" */
    juce::String formatEvent (const Event& event, double sampleRate);

    /** A measurement in dB, or the bound it lies beyond when what it rests on is below
        measurementFloorDb (a noiseless tone). */
    struct Decibels
    {
        double value = 0.0;
        bool bound = false;   // the true value lies below (a floor, a ratio) or above (SNR) it
    };

    /** What the outputs tell of a channel's tone beside its glitches, in dB: each tone's
        frequency and peak level, the offset in ppm from the nominal frequency (of a sum of
        tones, the offset of the tone nearest to it), the noise floor (RMS of what the tone and its harmonics leave, dBFS),
        the SNR (the tone's RMS over that), THD+N (what the tone alone leaves, over the
        tone's RMS) and THD (its harmonics over it); a sum of tones has no THD+N or THD. */
    struct ToneFigures
    {
        std::vector<ToneComponent> tones;
        std::optional<double> offsetPpm;
        size_t offsetTone = 0;   // the tone the offset is of
        Decibels noiseFloor, snr;
        std::optional<Decibels> thdPlusNoise, thd;
    };

    /** The figures of a channel that holds its tone; nothing for one without. */
    std::optional<ToneFigures> toneFigures (const ChannelModelResult& channel, std::optional<double> nominalFrequency);

    /** "997.00Hz (+2.1ppm) at -1.0dBFS, noise floor -101.1dBFS, SNR 97.1dB, THD+N -97.0dB, THD -118.3dB" */
    juce::String describeToneFigures (const ToneFigures& figures);

    /** Why a channel holds no tone, in words: "silence", "not a tone", ... */
    juce::String describeNoTone (NoToneReason reason);

    /** "Channel 1, periodic: every 6000 samples, 18 times" */
    juce::String describePeriodic (int channel, const PeriodicEvents& periodic);

    /** A file's lines as analyze prints them on standard output, headed by its name as
        shown: for the step rule one summary line, for the model a summary line and one
        indented line per event; nothing for a file without a result. */
    juce::String resultText (const FileOutcome& outcome, const juce::String& name);

    /** What analyze prints about a file on standard error, once: why it has no result, or
        a note on what its result means (not when quiet). */
    juce::StringArray problemsAndNotes (const FileOutcome& outcome, const juce::String& name, bool quiet);
}
