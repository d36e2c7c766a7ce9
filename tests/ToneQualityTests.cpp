#include "TestSupport.h"

#include "Engine/Core/ResultFormats.h"
#include "Engine/Model/ModelAnalysis.h"
#include "Output/EventText.h"

#include <random>

using namespace korvex;
using namespace korvex::test;

/* The figures beside the glitches, against their values in closed form: a tone of peak A
   with harmonics of peaks h_k and white noise of RMS σ has the level 20·log10 A dBFS, the
   noise floor 20·log10 σ dBFS, the SNR 10·log10 ((A²/2) / σ²), the THD+N
   10·log10 ((Σ h_k²/2 + σ²) / (A²/2)) and the THD 10·log10 (Σ h_k² / A²), all in dB. */
TEST (ToneQuality, MatchesTheClosedFormFiguresOfTonesWithKnownDistortionAndNoise)
{
    struct Case
    {
        double rate, frequency, levelDb;
        std::vector<std::pair<int, double>> harmonics;   // number, dB below the tone
        double noiseDb;
        int bits;
    };

    const Case cases[] = {
        { 48000.0, 997.0, -1.0, { { 2, -60.0 }, { 3, -70.0 } }, -90.0, 24 },
        { 44100.0, 1000.0, -6.0, { { 2, -40.0 } }, -80.0, 32 },
        { 96000.0, 100.0, -20.0, { { 3, -50.0 }, { 5, -65.0 } }, -110.0, 32 },
        { 48000.0, 5000.0, -3.0, { { 2, -80.0 } }, -125.0, 32 },
        { 44100.0, 10000.0, -1.0, { { 2, -30.0 } }, -60.0, 24 },   // only the 2nd lies below half the rate
    };

    TempFolder temp;
    std::mt19937_64 engine (17);

    for (const auto& c : cases)
    {
        const auto amplitude = std::pow (10.0, c.levelDb / 20.0), sigma = std::pow (10.0, c.noiseDb / 20.0);
        std::normal_distribution<double> noise (0.0, sigma);
        std::vector<float> samples ((size_t) (4 * c.rate));
        double harmonicPower = 0.0;

        for (const auto& [number, db] : c.harmonics)
            harmonicPower += std::pow (amplitude * std::pow (10.0, db / 20.0), 2.0);

        for (size_t n = 0; n < samples.size(); ++n)
        {
            const auto phase = twoPi * c.frequency * (double) n / c.rate;
            auto value = amplitude * std::sin (phase + 0.4) + noise (engine);

            for (const auto& [number, db] : c.harmonics)
                value += amplitude * std::pow (10.0, db / 20.0) * std::sin (number * phase + number);

            samples[n] = (float) value;
        }

        writeAudioFile (temp.file ("tone.wav"), { samples }, c.rate, c.bits);
        const auto opened = openFile (temp.file ("tone.wav"));
        UninterruptedAnalysis observer;
        const auto channel = analyseChannelWithModel (opened, 0, observer);
        const auto figures = cli::toneFigures (channel, std::nullopt);
        const auto what = juce::String (c.frequency) + " Hz at " + juce::String (c.rate);
        ASSERT_TRUE (figures.has_value()) << what;

        const auto tonePower = amplitude * amplitude / 2.0;
        EXPECT_NEAR (toDecibels (figures->tones[0].amplitude), c.levelDb, 0.5) << what;
        EXPECT_NEAR (figures->noiseFloor.value, c.noiseDb, 0.5) << what;
        EXPECT_NEAR (figures->snr.value, 10.0 * std::log10 (tonePower / (sigma * sigma)), 0.5) << what;
        ASSERT_TRUE (figures->thdPlusNoise && figures->thd) << what;
        EXPECT_NEAR (figures->thdPlusNoise->value, 10.0 * std::log10 ((harmonicPower / 2.0 + sigma * sigma) / tonePower), 0.5) << what;
        EXPECT_NEAR (figures->thd->value, 10.0 * std::log10 (harmonicPower / (amplitude * amplitude)), 0.5) << what;
        EXPECT_FALSE (figures->noiseFloor.bound || figures->snr.bound || figures->thdPlusNoise->bound || figures->thd->bound) << what;
    }
}

/* A tone with no noise at all has a floor that says so, never minus infinity. */
TEST (ToneQuality, ANoiselessToneHasAFloorNotMinusInfinity)
{
    TempFolder temp;
    writeAudioFile (temp.file ("exact.wav"), { makeSine (96000, 997.0, 48000.0, 0.5) }, 48000.0, 32);
    const auto opened = openFile (temp.file ("exact.wav"));
    UninterruptedAnalysis observer;
    const auto channel = analyseChannelWithModel (opened, 0, observer);
    const auto figures = cli::toneFigures (channel, std::nullopt);
    ASSERT_TRUE (figures.has_value());

    EXPECT_TRUE (figures->noiseFloor.bound);
    EXPECT_EQ (figures->noiseFloor.value, measurementFloorDb);
    EXPECT_TRUE (figures->snr.bound);
    EXPECT_NEAR (figures->snr.value, -6.02 - 3.01 - measurementFloorDb, 0.05);

    const auto text = cli::describeToneFigures (*figures);
    EXPECT_TRUE (text.contains ("noise floor below -150.0 dBFS, SNR above 141.0 dB")) << text;
    EXPECT_FALSE (text.containsIgnoreCase ("inf")) << text;
}
