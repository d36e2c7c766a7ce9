// Timings of the engine's hot paths. Speed goals live here, never in the tests.

#include "Engine/Model/ToneFit.h"
#include "Engine/StepRule/FileAnalysis.h"
#include "Engine/StepRule/WholeFilePass.h"

#include <benchmark/benchmark.h>

using namespace korvex;

namespace
{
    constexpr double sampleRate = 44100.0;
    constexpr double toneFrequency = 1000.0;

    /** A minute of a 16-bit mono 1 kHz tone in a temporary WAV file, made once and
        deleted at the end. */
    const juce::File& toneFile()
    {
        static const juce::TemporaryFile wav (".wav");
        // Runs on the first call only. The writer now owns the stream, and its destruction at the
        // end of the lambda completes the WAV header, so the file is whole before a caller can
        // open it.
        static const bool written = [] {
            auto stream = wav.getFile().createOutputStream();
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.release(), sampleRate, 1, 16, {}, 0));
            // 44100 * 60 gives 2,646,000 samples, all held in one float buffer before they are
            // written.
            const int length = (int) sampleRate * 60;
            juce::AudioBuffer<float> tone (1, length);

            for (int i = 0; i < length; ++i)
                tone.setSample (0, i, (float) (0.9 * std::sin (twoPi * toneFrequency * i / sampleRate)));

            return writer->writeFromAudioSampleBuffer (tone, 0, length);
        }();

        jassert (written);
        juce::ignoreUnused (written);
        return wav.getFile();
    }

    OpenedAudioFile openTone (juce::AudioFormatManager& formats)
    {
        UninterruptedAnalysis observer;
        return openAudioFile (formats, toneFile(), observer);
    }

    void fitOneBlock (benchmark::State& state)
    {
        const auto blockSize = (int) state.range (0);
        // The fitter takes the frequency in radians per sample: 2 pi * 1000 / 44100 is about
        // 0.1425.
        const ToneFitter fitter (twoPi * toneFrequency / sampleRate, blockSize);
        // The buffer has the fitter's padded size, and the loop below fills only the first
        // blockSize samples, so the padding stays zero.
        std::vector<float> block ((size_t) fitter.getPaddedSize(), 0.0f);

        for (int i = 0; i < blockSize; ++i)
            block[(size_t) i] = (float) (0.5 * std::cos (twoPi * toneFrequency * i / sampleRate + 0.3));

        for (auto _ : state)
            benchmark::DoNotOptimize (fitter.fitBlock (block.data()));

        state.SetItemsProcessed (state.iterations() * blockSize);
    }

    void wholeFilePass (benchmark::State& state)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        // Opened outside the timed loop, so neither making the tone file nor opening it counts in
        // the result.
        const auto opened = openTone (formats);
        UninterruptedAnalysis observer;

        for (auto _ : state)
            benchmark::DoNotOptimize (runWholeFilePass (opened, 0, observer));

        // Items are samples, so the reported rate is samples per second and does not depend on the
        // file's length.
        state.SetItemsProcessed (state.iterations() * (juce::int64) opened.length);
    }

    void stepRuleAnalysis (benchmark::State& state)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        const auto opened = openTone (formats);
        UninterruptedAnalysis observer;

        for (auto _ : state)
        {
            // A new log for each pass keeps the blocks of earlier passes from piling up; making it
            // is part of the measured time.
            MemoryLogTarget log;
            benchmark::DoNotOptimize (analyseFile (opened, {}, log, observer));
        }

        state.SetItemsProcessed (state.iterations() * (juce::int64) opened.length);
    }
}

// 441 samples hold exactly ten periods of 1 kHz at 44.1 kHz, while 1024 hold about 23.2, so both
// whole and broken periods are timed.
BENCHMARK (fitOneBlock)->Arg (441)->Arg (1024);
BENCHMARK (wholeFilePass)->Unit (benchmark::kMillisecond);
BENCHMARK (stepRuleAnalysis)->Unit (benchmark::kMillisecond);
