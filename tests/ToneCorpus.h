#pragma once

#include "Engine/Core/Detector.h"

#include <cstdint>
#include <random>
#include <vector>

namespace korvex::test
{
    /** Glitches a recording chain makes, each planted at a known place. */
    enum class GlitchKind
    {
        drop,        // one sample lost
        repeat,      // one sample played twice
        dropout,     // 1-100 ms of digital zeros in place of the tone
        lostBlock,   // 64-1024 samples lost
        click,       // one sample off by 0.05-0.5 of full scale
        phaseJump,   // the tone's phase jumps by 10-180 degrees
        gainStep,    // the level steps by 0.5-3 dB
        burst        // 1-20 ms of noise 25-50 dB above the floor
    };

    /** What a clean recording may hold besides its tone and noise. */
    enum class CleanVariant
    {
        plain,
        wowAndFlutter,   // 0.1 % frequency modulation at 0.5-10 Hz
        drift,           // the frequency drifts by up to 0.1 % and the level by up to 0.5 dB
        harmonics,       // second to fourth harmonics at -50 dB
        hum,             // 50 or 60 Hz hum with two harmonics, -70 to -40 dBFS
        dcOffset,        // up to 5 % of full scale
        clipped          // a tone 0.05-1 dB louder than full scale, clipped
    };

    struct PlantedGlitch
    {
        GlitchKind kind;
        int channel = 1;                        // the first channel is 1
        juce::uint64 position = 0;              // where the recording changes
        std::vector<EventType> acceptedTypes;   // none: it leaves no trace (a lost block of whole periods)
    };

    /** A recording of a tone: 1.5-2.5 s, 44.1, 48 or 96 kHz, 16 bits with TPDF dither or 24
        bits, 100 Hz-10 kHz, -1 or -20 dBFS, a noise floor of -100 to -60 dBFS, mono or
        stereo. A glitched recording holds one to three glitches of one kind, at least
        250 ms apart, in one channel only. */
    struct Recording
    {
        double sampleRate = 44100.0;
        int bitsPerSample = 16;
        double frequency = 1000.0;
        double levelDb = -1.0;
        double noiseDb = -90.0;
        std::vector<std::vector<int>> channels;   // sample values at the bit depth
        std::vector<PlantedGlitch> glitches;

        juce::String describe() const;
    };

    /** The same seed always makes the same recording; a frequency above 0 takes the place
        of the one drawn, the rest drawn as without it. */
    Recording makeRecording (std::uint64_t seed, std::optional<GlitchKind> glitch, CleanVariant variant, double frequency = 0.0);

    void writeRecording (const juce::File& file, const Recording& recording);

    const char* nameOf (GlitchKind kind);
    const char* nameOf (CleanVariant variant);
}
