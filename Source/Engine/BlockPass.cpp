/*
 * Walks a detector through a file block by block, reading the blocks it asks for and passing over
 * the others. The detector's plan sets where the pass starts, how large its blocks are and where
 * it ends. Between blocks the pass carries the last sample of each channel, so that a step across
 * the boundary can be seen. The answer is true when the observer stopped the pass.
 */
#include "Detector.h"

namespace korvex
{
    namespace
    {
        void readBlock (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer, juce::int64 position, int numSamples)
        {
            // The first channel alone is read as the analysis always has; more go through
            // the general read, which converts samples the same way.
            if (buffer.getNumChannels() == 1)
                reader.read (&buffer, 0, numSamples, position, true, false);
            else
                reader.read (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), position, numSamples);
        }
    }

    bool runBlockPass (juce::AudioFormatReader& reader, juce::uint64 fileLength, Detector& detector,
                       EventSink& events, AnalysisObserver& observer)
    {
        const auto plan = detector.getPlan();

        if (plan.start >= plan.end || plan.numChannels <= 0 || plan.blockSize <= 0)
            return false;

        juce::AudioBuffer<float> buffer (plan.numChannels, plan.blockSize);
        juce::AudioBuffer<float> sampleBefore (plan.numChannels, 1);
        std::vector<float> previous ((size_t) plan.numChannels, 0.0f);
        bool previousIsCurrent = true;   // false after a block passed over unread

        for (auto position = plan.start;;)
        {
            const bool read = detector.needsBlock (position);

            if (read)
            {
                // The carried samples are stale after an unread block, so the one just before this
                // block is fetched. The flag starts true, so a whole block has gone by before this
                // runs and position - 1 cannot wrap below zero.
                if (! previousIsCurrent)
                {
                    readBlock (reader, sampleBefore, (juce::int64) position - 1, 1);

                    for (int channel = 0; channel < plan.numChannels; ++channel)
                        previous[(size_t) channel] = sampleBefore.getSample (channel, 0);
                }

                readBlock (reader, buffer, (juce::int64) position, plan.blockSize);
                detector.processBlock ({ position, buffer.getArrayOfReadPointers(), previous.data(), plan.numChannels, plan.blockSize },
                                       events);

                for (int channel = 0; channel < plan.numChannels; ++channel)
                    previous[(size_t) channel] = buffer.getSample (channel, plan.blockSize - 1);
            }

            previousIsCurrent = read;
            position += (juce::uint64) plan.blockSize;
            // The last block may reach past the file's end, hence the cap: 25000 samples in blocks
            // of 10000 from 0 give 40, 80, then 120 held at 100.
            observer.progressChanged ((int) juce::jmin ((juce::uint64) 100, (position * 100) / fileLength));

            if (observer.shouldAbort())
                return true;

            if (position >= plan.end)
                return false;
        }
    }
}
