#include "ToneMeasurement.h"

#include "ModelMaths.h"
#include "ToneFit.h"

#include <fftw3.h>
#include <juce_dsp/juce_dsp.h>
#include <mutex>

namespace korvex
{
    namespace
    {
        constexpr int maximumFftOrder = 18;
        constexpr int minimumFftOrder = 12;
        constexpr int longestLowToneOrder = 20;
        constexpr int scanChunk = 1 << 16;
        constexpr double longestShortBlock = 0.004;   // seconds

        /** A sample that is no number is no silence either. */
        bool isLoud (float sample) noexcept
        {
            return ! (std::abs (sample) <= silenceThreshold);
        }

        std::optional<juce::uint64> firstLoudSample (juce::AudioFormatReader& reader, int channel, juce::uint64 length,
                                                     AnalysisObserver& observer)
        {
            std::vector<float> chunk ((size_t) scanChunk);

            for (juce::uint64 position = 0; position < length && ! observer.exitRequested(); position += scanChunk)
            {
                const auto count = (int) juce::jmin ((juce::uint64) scanChunk, length - position);
                readChannel (reader, channel, position, chunk.data(), count);

                for (int i = 0; i < count; ++i)
                    if (isLoud (chunk[(size_t) i]))
                        return position + (juce::uint64) i;
            }

            return {};
        }

        juce::uint64 endOfLoudSamples (juce::AudioFormatReader& reader, int channel, juce::uint64 length, juce::uint64 start,
                                       AnalysisObserver& observer)
        {
            std::vector<float> chunk ((size_t) scanChunk);

            for (auto end = length; end > start && ! observer.exitRequested();)
            {
                const auto count = (int) juce::jmin ((juce::uint64) scanChunk, end - start);
                const auto position = end - (juce::uint64) count;
                readChannel (reader, channel, position, chunk.data(), count);

                for (int i = count - 1; i >= 0; --i)
                    if (isLoud (chunk[(size_t) i]))
                        return position + (juce::uint64) i + 1;

                end = position;
            }

            return start + 1;
        }

        /** The extreme values of the stretch, where a clipped tone piles up: at least 0.5 %
            of the samples sit on one, four times as many as on the next value inward (an
            unclipped sine has no such pile, however it is quantised). Both ends in one go:
            three passes over the samples. */
        void findRails (const std::vector<float>& samples, ToneMeasurement& tone)
        {
            float highest = 0.0f, lowest = 0.0f;   // of the samples, and of the samples negated

            for (auto s : samples)
            {
                highest = juce::jmax (highest, s);
                lowest = juce::jmax (lowest, -s);
            }

            float nextHighest = 0.0f, nextLowest = 0.0f;
            size_t onHighest = 0, onLowest = 0, onNextHighest = 0, onNextLowest = 0;

            for (auto s : samples)
            {
                if (s == highest)
                    ++onHighest;
                else if (s > nextHighest)
                    nextHighest = s;

                if (-s == lowest)
                    ++onLowest;
                else if (-s > nextLowest)
                    nextLowest = -s;
            }

            for (auto s : samples)
            {
                onNextHighest += s == nextHighest ? 1 : 0;
                onNextLowest += -s == nextLowest ? 1 : 0;
            }

            const auto isRail = [&samples] (float extreme, size_t onExtreme, size_t onNext) {
                return extreme > 0.0f && onExtreme * 200 >= samples.size() && onExtreme >= 4 * onNext;
            };

            if (isRail (highest, onHighest, onNextHighest))
                tone.upperRail = highest;

            if (isRail (lowest, onLowest, onNextLowest))
                tone.lowerRail = -lowest;
        }

        bool onRail (const ToneMeasurement& tone, float sample) noexcept
        {
            return (tone.upperRail && sample == *tone.upperRail) || (tone.lowerRail && sample == *tone.lowerRail);
        }

        /** The frequency of a peak of the spectrum, between bins: a parabola through the
            log magnitudes around it. */
        double peakFrequency (const std::vector<float>& spectrum, size_t peak, int order, double sampleRate)
        {
            const auto logMagnitude = [&] (size_t bin) { return std::log (juce::jmax (1.0e-30, (double) spectrum[bin])); };
            const auto below = logMagnitude (peak - 1), at = logMagnitude (peak), above = logMagnitude (peak + 1);
            const auto curvature = below - 2.0 * at + above;
            const auto offset = curvature < 0.0 ? juce::jlimit (-0.5, 0.5, 0.5 * (below - above) / curvature) : 0.0;

            return ((double) peak + offset) * sampleRate / (double) ((size_t) 1 << order);
        }

        /** The strongest frequency of a spectrum, between bins. */
        double strongestFrequency (const std::vector<float>& spectrum, int order, double sampleRate)
        {
            size_t peak = 2;

            for (size_t bin = 3; bin + 2 < spectrum.size(); ++bin)
                if (spectrum[bin] > spectrum[peak])
                    peak = bin;

            return peakFrequency (spectrum, peak, order, sampleRate);
        }

        /** The largest power of two, at most 2^18, that the stretch holds; 0 when it holds
            fewer than 2^12 samples. */
        int fftOrderFor (size_t samples) noexcept
        {
            int order = 0;

            while (order < maximumFftOrder && ((size_t) 2 << order) <= samples)
                ++order;

            return order < minimumFftOrder ? 0 : order;
        }

        /** Up to maximumToneComponents peaks of the spectrum, strongest first: each a local
            maximum no more than 30 dB below the strongest and, beyond the window's leakage
            and what a level or frequency that changes spreads around a tone, at least 8
            bins and 25 Hz (as close as the tone sum's blocks tell tones apart) from those
            taken before it. */
        std::vector<double> strongestPeaks (const std::vector<float>& spectrum, int order, double sampleRate)
        {
            constexpr float weakestShare = 0.0316f;   // -30 dB
            constexpr double closestHz = 25.0;
            const auto leakageBins = juce::jmax ((size_t) 8, (size_t) std::ceil (closestHz * (double) ((size_t) 1 << order) / sampleRate));
            std::vector<size_t> maxima;

            for (size_t bin = 2; bin + 2 < spectrum.size(); ++bin)
                if (spectrum[bin] > spectrum[bin - 1] && spectrum[bin] >= spectrum[bin + 1])
                    maxima.push_back (bin);

            std::sort (maxima.begin(), maxima.end(), [&] (size_t a, size_t b) { return spectrum[a] > spectrum[b]; });
            std::vector<size_t> taken;

            for (auto bin : maxima)
            {
                if (taken.size() == (size_t) maximumToneComponents || (! taken.empty() && spectrum[bin] < weakestShare * spectrum[taken.front()]))
                    break;

                const auto apart = [bin, leakageBins] (size_t other) { return (bin > other ? bin - other : other - bin) >= leakageBins; };

                if (std::all_of (taken.begin(), taken.end(), apart))
                    taken.push_back (bin);
            }

            std::vector<double> frequencies;

            for (auto bin : taken)
                frequencies.push_back (peakFrequency (spectrum, bin, order, sampleRate));

            return frequencies;
        }

        struct ToneSumFit
        {
            std::vector<ToneComponent> components;   // in the order of the frequencies given
            double noiseRms = 0.0;
        };

        /** Fits the stretch block by block to a sum of tones of these frequencies: each
            tone's median amplitude and its frequency refined by the median phase advance
            between blocks, and the median residual RMS; no components when the tones
            cannot be told apart in blocks of 0.1 s or the stretch holds fewer than three. */
        ToneSumFit fitToneSum (const std::vector<float>& stretch, const std::vector<double>& frequencies, double sampleRate,
                               const ToneMeasurement& rails)
        {
            ToneSumFit result;
            const auto blockSize = toneSumBlockSize (frequencies, sampleRate);
            const auto numBlocks = blockSize > 0 ? (int) stretch.size() / blockSize : 0;

            if (numBlocks < 3)
                return result;

            std::vector<double> omegas;

            for (auto f : frequencies)
                omegas.push_back (twoPi * f / sampleRate);

            const ToneSumFitter fitter (omegas, blockSize);

            if (! fitter.isUsable())
                return result;

            const auto numTones = fitter.getNumTones();
            std::vector<std::vector<double>> amplitudes ((size_t) numTones), advances ((size_t) numTones);
            std::vector<double> noise, previousPhases ((size_t) numTones, 0.0);
            int previousBlock = -2;

            std::vector<bool> use ((size_t) blockSize);

            for (int b = 0; b < numBlocks; ++b)
            {
                // A clipped sum is fitted on what lies between the rails.
                const auto* block = stretch.data() + (size_t) b * (size_t) blockSize;
                int used = 0;

                for (int k = 0; k < blockSize; ++k)
                    used += (use[(size_t) k] = ! onRail (rails, block[k])) ? 1 : 0;

                auto fit = fitter.fitBlock (block);

                if (used < blockSize && ! fitter.fitSubset (block, use, fit))
                    continue;

                const auto centre = b * blockSize + fitter.getCentre();
                noise.push_back (std::sqrt (fit.residualSquares / juce::jmax (1, used - fitter.getNumTerms())));

                for (int i = 0; i < numTones; ++i)
                {
                    const auto phase = ToneSumFitter::centrePhase (fit.coefficients, i) - omegas[(size_t) i] * centre;

                    if (previousBlock == b - 1)
                        advances[(size_t) i].push_back (wrapPhase (phase - previousPhases[(size_t) i]));

                    previousPhases[(size_t) i] = phase;
                    amplitudes[(size_t) i].push_back (ToneSumFitter::amplitude (fit.coefficients, i));
                }

                previousBlock = b;
            }

            if (noise.empty() || advances.front().empty())
                return result;

            result.noiseRms = median (noise);

            for (int i = 0; i < numTones; ++i)
                result.components.push_back ({ (omegas[(size_t) i] + median (advances[(size_t) i]) / blockSize) * sampleRate / twoPi,
                                               median (amplitudes[(size_t) i]) });

            return result;
        }
        /** FFTW's planner is not thread-safe; its plans, once made, are. */
        std::mutex& plannerLock()
        {
            static std::mutex lock;
            return lock;
        }
    }

    /** A real transform of one size, planned once, over its own buffers. */
    struct StretchMeasurer::Transform
    {
        explicit Transform (int order)
            : size ((size_t) 1 << order),
              input (fftwf_alloc_real (size)),
              output (fftwf_alloc_complex (size / 2 + 1))
        {
            const std::lock_guard<std::mutex> planning (plannerLock());
            plan = fftwf_plan_dft_r2c_1d ((int) size, input, output, FFTW_ESTIMATE);
        }

        ~Transform()
        {
            const std::lock_guard<std::mutex> planning (plannerLock());
            fftwf_destroy_plan (plan);
            fftwf_free (input);
            fftwf_free (output);
        }

        /** The magnitudes of the Hann-windowed transform of the first samples (their mean
            taken out): bins 0 to size / 2. */
        const std::vector<float>& magnitudes (const std::vector<float>& samples, const std::vector<float>& hann)
        {
            double mean = 0.0;

            for (size_t i = 0; i < size; ++i)
                mean += samples[i];

            mean /= (double) size;

            for (size_t i = 0; i < size; ++i)
                input[i] = hann[i] * (float) (samples[i] - mean);

            fftwf_execute (plan);
            spectrum.resize (size / 2 + 1);

            for (size_t bin = 0; bin < spectrum.size(); ++bin)
                spectrum[bin] = std::sqrt (output[bin][0] * output[bin][0] + output[bin][1] * output[bin][1]);

            return spectrum;
        }

        const size_t size;
        float* const input;
        fftwf_complex* const output;
        fftwf_plan plan = nullptr;
        std::vector<float> spectrum;

        JUCE_DECLARE_NON_COPYABLE (Transform)
    };

    int modelBlockSize (double frequency, double sampleRate) noexcept
    {
        const auto period = sampleRate / frequency;
        const auto periods = juce::jmax (1.0, std::floor (longestShortBlock * sampleRate / period));
        return juce::jmax ((int) std::lround (periods * period), 8);
    }

    bool readChannel (juce::AudioFormatReader& reader, int channel, juce::uint64 position, float* destination, int numSamples)
    {
        // The reader skips every channel whose destination is null.
        std::vector<float*> destinations ((size_t) channel + 1, nullptr);
        destinations[(size_t) channel] = destination;
        return reader.read (destinations.data(), channel + 1, (juce::int64) position, numSamples);
    }

    ToneMeasurement measureTone (juce::AudioFormatReader& reader, int channel, juce::uint64 length, AnalysisObserver& observer,
                                 std::vector<float>* measuredStretch)
    {
        ToneMeasurement tone;
        const auto first = firstLoudSample (reader, channel, length, observer);

        if (! first || observer.exitRequested())
            return tone;

        tone.start = *first;
        tone.end = endOfLoudSamples (reader, channel, length, tone.start, observer);

        const auto span = tone.end - tone.start;
        int order = maximumFftOrder;

        while (order >= minimumFftOrder && ((juce::uint64) 1 << order) > span)
            --order;

        if (order < minimumFftOrder || observer.exitRequested())
            return tone;

        const auto size = (size_t) 1 << order;
        std::vector<float> stretch (size);
        readChannel (reader, channel, tone.start + (span - size) / 2, stretch.data(), (int) size);

        // A tone that turns into samples that are no numbers is measured where it was still a tone.
        const auto isNumber = [] (float sample) { return std::isfinite (sample); };

        if (2 * (size_t) std::count_if (stretch.begin(), stretch.end(), isNumber) < size)
        {
            readChannel (reader, channel, tone.start, stretch.data(), (int) size);
            stretch.erase (std::find_if_not (stretch.begin(), stretch.end(), isNumber), stretch.end());
        }

        auto measured = measureToneInStretch (stretch, reader.sampleRate);

        // A tone of a few hertz at a high rate has too few periods in that stretch for its
        // blocks of whole periods: it gets a longer one.
        if (! measured.hasTone() && stretch.size() == size && span > size)
        {
            stretch.resize ((size_t) juce::jmin (span, (juce::uint64) 1 << longestLowToneOrder));
            readChannel (reader, channel, tone.start + (span - stretch.size()) / 2, stretch.data(), (int) stretch.size());
            measured = measureToneInStretch (stretch, reader.sampleRate);
        }

        if (measuredStretch != nullptr)
            *measuredStretch = std::move (stretch);

        tone.frequency = measured.frequency;
        tone.amplitude = measured.amplitude;
        tone.noiseRms = measured.noiseRms;
        tone.upperRail = measured.upperRail;
        tone.lowerRail = measured.lowerRail;
        return tone;
    }

    ToneMeasurement measureToneInStretch (std::vector<float> stretch, double sampleRate)
    {
        return StretchMeasurer().measure (stretch, sampleRate);
    }

    StretchMeasurer::StretchMeasurer() = default;
    StretchMeasurer::~StretchMeasurer() = default;

    const std::vector<float>& StretchMeasurer::spectrum (const std::vector<float>& samples)
    {
        const auto order = fftOrderFor (samples.size());
        const auto size = (size_t) 1 << order;

        static_assert (std::tuple_size_v<decltype (transforms)> == maximumFftOrder + 1);
        auto& sized = transforms[(size_t) order];

        if (sized.transform == nullptr)
        {
            sized.transform = std::make_unique<Transform> (order);
            sized.window.resize (size);
            juce::dsp::WindowingFunction<float>::fillWindowingTables (sized.window.data(), size, juce::dsp::WindowingFunction<float>::hann, false);
        }

        return sized.transform->magnitudes (samples, sized.window);
    }

    ToneMeasurement StretchMeasurer::measure (const std::vector<float>& samples, double sampleRate)
    {
        ToneMeasurement tone;
        const auto order = fftOrderFor (samples.size());

        if (order == 0)
            return tone;

        stretch = samples;
        tone.end = stretch.size();

        for (auto& s : stretch)
            if (! std::isfinite (s))
                s = 0.0f;

        findRails (stretch, tone);

        const auto coarse = strongestFrequency (spectrum (stretch), order, sampleRate);

        if (! (coarse > 0.0 && coarse < 0.5 * sampleRate))
            return tone;

        const auto coarseOmega = twoPi * coarse / sampleRate;
        const auto blockSize = modelBlockSize (coarse, sampleRate);
        const ToneFitter fitter (coarseOmega, blockSize);
        const auto numBlocks = (int) (stretch.size() / (size_t) blockSize);

        if (! fitter.isUsable() || numBlocks < 3)
            return tone;

        std::vector<float> block ((size_t) fitter.getPaddedSize(), 0.0f);
        std::vector<bool> use ((size_t) blockSize);
        std::vector<double> amplitudes, noise, advances;

        const auto fitBlocks = [&] {
            amplitudes.clear();
            noise.clear();
            advances.clear();
            double previousPhase = 0.0;

            for (int b = 0; b < numBlocks; ++b)
            {
                std::copy_n (stretch.begin() + (std::ptrdiff_t) b * blockSize, blockSize, block.begin());
                auto fit = fitter.fitBlock (block.data());
                bool railed = false;

                for (int k = 0; k < blockSize && (tone.upperRail || tone.lowerRail); ++k)
                {
                    use[(size_t) k] = ! onRail (tone, block[(size_t) k]);
                    railed = railed || ! use[(size_t) k];
                }

                if (railed && ! fitter.fitSubset (block.data(), use, fit.coefficients))
                    continue;

                const auto centre = b * blockSize + fitter.getCentre();
                const auto phase = fit.coefficients.centrePhase() - coarseOmega * centre;

                if (b > 0)
                    advances.push_back (wrapPhase (phase - previousPhase));

                previousPhase = phase;
                amplitudes.push_back (fit.coefficients.amplitude());

                if (! railed)
                {
                    noise.push_back (std::sqrt (fit.residualSquares / (blockSize - (int) numFitTerms)));
                    continue;
                }

                // What lies between the rails must be the tone too: a clipped sum of tones is not one.
                double squares = 0.0;
                int used = 0;

                for (int k = 0; k < blockSize; ++k)
                {
                    if (! use[(size_t) k])
                        continue;

                    const auto residual = block[(size_t) k] - fitter.evaluate (fit.coefficients, k);
                    squares += residual * residual;
                    ++used;
                }

                noise.push_back (std::sqrt (squares / juce::jmax (1, used - (int) numFitTerms)));
            }

            tone.amplitude = median (amplitudes);
            tone.noiseRms = median (noise);
        };

        fitBlocks();

        // A clipped tone, fitted without its rails, reaches past them. A tone whose period
        // is a few samples repeats a few values only, and its extremes pile up as if
        // clipped: when the fit does not reach past them, they were no rails.
        if (tone.upperRail || tone.lowerRail)
        {
            const auto rail = juce::jmax (tone.upperRail ? (double) *tone.upperRail : 0.0, tone.lowerRail ? -(double) *tone.lowerRail : 0.0);

            if (! (tone.amplitude > rail * 1.001 + 4.0 * tone.noiseRms))
            {
                tone.upperRail.reset();
                tone.lowerRail.reset();
                fitBlocks();
            }
        }

        if (! (tone.amplitude > silenceThreshold && tone.amplitude >= 10.0 * tone.noiseRms))
            return tone;

        tone.frequency = (coarseOmega + median (advances) / blockSize) * sampleRate / twoPi;
        return tone;
    }

    ToneMeasurement measureToneSumInStretch (std::vector<float> stretch, double sampleRate)
    {
        ToneMeasurement tone;
        const auto order = fftOrderFor (stretch.size());

        if (order == 0)
            return tone;

        const auto size = (size_t) 1 << order;
        stretch.resize (size);
        tone.end = size;

        for (auto& s : stretch)
            if (! std::isfinite (s))
                s = 0.0f;

        // Peaks that are the window's leakage, or noise, fit as weak tones: those are left
        // out, and the rest fitted again.
        findRails (stretch, tone);
        StretchMeasurer measurer;
        auto frequencies = strongestPeaks (measurer.spectrum (stretch), order, sampleRate);

        while (frequencies.size() >= 2)
        {
            const auto measured = fitToneSum (stretch, frequencies, sampleRate, tone);

            if (measured.components.empty())
                return tone;

            std::vector<double> strong;

            for (const auto& component : measured.components)
                if (component.amplitude > silenceThreshold && component.amplitude >= 10.0 * measured.noiseRms)
                    strong.push_back (component.frequency);

            if (strong.size() == frequencies.size())
            {
                tone.components = measured.components;
                tone.noiseRms = measured.noiseRms;
                break;
            }

            frequencies = strong;
        }

        if (tone.components.empty())
            return tone;

        std::sort (tone.components.begin(), tone.components.end(),
                   [] (const ToneComponent& a, const ToneComponent& b) { return a.frequency < b.frequency; });

        const auto strongest = std::max_element (tone.components.begin(), tone.components.end(),
                                                 [] (const ToneComponent& a, const ToneComponent& b) { return a.amplitude < b.amplitude; });
        tone.frequency = strongest->frequency;
        tone.amplitude = strongest->amplitude;
        return tone;
    }
}
