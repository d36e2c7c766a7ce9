/*
 * Counts jumps between neighbouring samples and samples without a finite value, and logs them up
 * to a limit. For each block the loop decides whether it needs reading, fetches the sample before
 * it if the last block was skipped, compares sample by sample and then reports progress. The
 * previous sample is carried from block to block, so a step across a boundary is measured too.
 */
#include "GlitchScan.h"

#include "SignalParameters.h"

#include <cmath>

namespace korvex
{
    ScanOutcome scanForGlitches (juce::AudioFormatReader& reader,
                                 juce::AudioBuffer<float>& buffer,
                                 juce::uint64 signalStart,
                                 juce::uint64 signalEnd,
                                 juce::uint64 fileLength,
                                 double sampleRate,
                                 double allowedDifference,
                                 LogTarget& log,
                                 AnalysisObserver& observer,
                                 const BlockStepSummary* steps)
    {
        ScanOutcome outcome;

        if (signalStart >= signalEnd)
            return outcome;

        const auto recordGlitch = [&] (juce::uint64 position, double difference)
        {
            ++outcome.errorCount;

            // The count keeps rising past the limit; testing for exactly one more logs the closing
            // message a single time.
            if (outcome.errorCount <= maxLoggedErrors)
            {
                outcome.listedGlitches.add ({ position, difference });
                logError (log, position, difference, sampleRate);
            }
            else if (outcome.errorCount == maxLoggedErrors + 1)
            {
                logLine (log, moreErrorsMessage);
            }
        };

        auto blockPosition = signalStart;
        double previous = 0.0;
        bool previousIsCurrent = true;   // false after a block passed over unread
        juce::AudioBuffer<float> lastOfPreviousBlock (1, 1);

        do
        {
            // The first block only primes the previous sample.
            const bool compare = blockPosition > signalStart;
            // The first block is read even with a summary, because later steps need its last
            // sample.
            const bool readBlock = ! compare || steps == nullptr || steps->mayHoldGlitch (blockPosition, allowedDifference);

            if (readBlock && ! previousIsCurrent)
            {
                // Fetches just the sample before this block, so that the step into it is measured.
                // The first block is never skipped, so the position is at least signalStart here.
                reader.read (&lastOfPreviousBlock, 0, 1, (juce::int64) blockPosition - 1, true, false);
                previous = lastOfPreviousBlock.getSample (0, 0);
            }

            previousIsCurrent = readBlock;

            if (readBlock)
            {
                readAnalysisBlock (reader, buffer, (juce::int64) blockPosition);
                const auto* samples = buffer.getReadPointer (0);
                const bool reachesPastEnd = blockPosition + analysisBlockSize > fileLength;

                for (int k = 0; k < analysisBlockSize; ++k)
                {
                    const double current = samples[k];

                    // Stopping at the padding keeps the drop from the last real sample to silence
                    // from counting: with 0.5 followed by zeros, no step is recorded. The index
                    // test comes first so that samples[k + 1] stays inside the block.
                    if (reachesPastEnd && current == 0.0
                        && (k == analysisBlockSize - 1 || samples[k + 1] == 0.0f))
                        break;

                    // A sample with no value (NaN or infinite) is a glitch of its own,
                    // and the step out of it is no measure of anything.
                    if (! std::isfinite (current))
                    {
                        // This applies in the first block as well, where steps are not compared.
                        recordGlitch (blockPosition + (juce::uint64) k, current - previous);
                    }
                    else if (compare && std::isfinite (previous))
                    {
                        const double difference = current - previous;

                        if (std::abs (difference) > allowedDifference)
                            recordGlitch (blockPosition + (juce::uint64) k, difference);
                    }

                    // Kept even when not finite, which is how the next step gets skipped: 0.1,
                    // NaN, 0.9 records one glitch, at the NaN.
                    previous = current;
                }
            }

            blockPosition += analysisBlockSize;
            // The last block can end beyond the file, so the percentage is capped at 100.
            // fileLength must not be zero.
            observer.progressChanged ((int) juce::jmin ((juce::uint64) 100, (blockPosition * 100) / fileLength));

            if (observer.shouldAbort())
            {
                // What was found so far is still returned.
                outcome.aborted = true;
                logLine (log, abortedMessage);
                break;
            }
        }
        while (blockPosition < signalEnd);

        return outcome;
    }
}
