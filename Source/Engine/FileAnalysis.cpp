#include "FileAnalysis.h"

#include "GlitchScan.h"
#include "SignalParameters.h"
#include "WholeFilePass.h"

namespace korvex
{
    namespace
    {
        /** Passes the caller's observer through and also aborts the scan when the file has
            lost bytes since it was opened: the readers fill what is missing with silence,
            which would pass for a clean stretch of tone. The file's size is looked at a
            few times a second, and whenever the analysis asks for a verdict at its end. */
        class ShrinkWatch final : public AnalysisObserver
        {
        public:
            ShrinkWatch (AnalysisObserver& callerObserver, const juce::File& watchedFile, juce::int64 size)
                : caller (callerObserver), file (watchedFile), sizeAtOpen (size)
            {
            }

            void progressChanged (int percent) override { caller.progressChanged (percent); }
            bool exitRequested() override { return caller.exitRequested(); }

            bool shouldAbort() override
            {
                if (caller.shouldAbort())
                    return true;

                const auto now = juce::Time::getMillisecondCounter();

                if (now - lastLook < lookIntervalMs)
                    return false;

                lastLook = now;
                return hasShrunk();
            }

            bool hasShrunk()
            {
                shrank = shrank || file.getSize() < sizeAtOpen;
                return shrank;
            }

        private:
            static constexpr juce::uint32 lookIntervalMs = 100;

            AnalysisObserver& caller;
            juce::File file;
            juce::int64 sizeAtOpen;
            juce::uint32 lastLook = juce::Time::getMillisecondCounter();
            bool shrank = false;
        };
    }

    FileAnalysisResult analyseFile (const OpenedAudioFile& opened,
                                    const AnalysisSettings& settings,
                                    LogTarget& log,
                                    AnalysisObserver& caller)
    {
        jassert (opened.reader != nullptr);
        auto& reader = *opened.reader;
        ShrinkWatch observer (caller, opened.file, opened.sizeAtOpen);

        FileAnalysisResult result;
        result.lengthInSamples = opened.length;
        result.sampleRate = reader.sampleRate;
        result.lengthMs = samplesToMilliseconds (result.lengthInSamples, result.sampleRate);
        result.sensitivity = settings.sensitivity;

        // An exit request during the measurements ends the analysis before any log line.
        const auto exitRequested = [&] { return result.aborted = observer.exitRequested(); };

        juce::AudioBuffer<float> buffer (1, analysisBlockSize);

        result.signalStart = findSignalStart (reader, buffer, observer);
        result.signalEnd = findSignalEnd (reader, buffer, observer);

        if (exitRequested())
            return result;

        result.sineFrequency = settings.sineFrequency != 0
                                 ? settings.sineFrequency
                                 : detectSineFrequency (reader, buffer, result.signalStart, result.sampleRate);

        // One read of a plain WAV file gives the peak and every block's largest step;
        // other files are measured through the reader.
        auto wholeFile = runWholeFilePass (opened, result.signalStart, observer);
        result.peak = wholeFile ? wholeFile->peak : measurePeak (reader, observer);

        if (exitRequested())
            return result;

        result.allowedDifference = computeAllowedDifference (result.peak, result.sampleRate,
                                                             result.sineFrequency, result.sensitivity);

        writeFileHeader (log, { opened.file.getFileName(),
                                result.lengthInSamples,
                                result.signalStart,
                                result.signalEnd,
                                result.sampleRate,
                                result.sineFrequency,
                                (double) result.peak,
                                result.sensitivity,
                                result.allowedDifference });

        StepRuleDetector::Request request { result.signalStart, result.signalEnd, result.lengthInSamples, result.allowedDifference, {} };

        if (wholeFile)
            request.blockMayHoldGlitch = [&steps = wholeFile->steps, allowed = result.allowedDifference] (juce::uint64 position) {
                return steps.mayHoldGlitch (position, allowed);
            };

        StepRuleDetector detector (std::move (request));
        LoggedGlitches glitches (log, result.sampleRate);
        result.aborted = runBlockPass (reader, result.lengthInSamples, detector, glitches, observer);

        // A file cut during the last blocks still reads as silence: look once more.
        result.fileShrank = observer.hasShrunk();

        if (result.aborted || result.fileShrank)
        {
            result.aborted = true;
            logLine (log, abortedMessage);
        }

        result.errorCount = glitches.getCount();
        result.listedGlitches = glitches.getListed();
        writeFileFooter (log, result.errorCount);
        return result;
    }
}
