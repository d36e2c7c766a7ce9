#include "FileAnalysis.h"

#include "Engine/Core/ResultFormats.h"
#include "Engine/Core/ShrinkWatch.h"
#include "GlitchScan.h"
#include "SignalParameters.h"
#include "WholeFilePass.h"

namespace korvex
{
    FileAnalysisResult analyseFile (const OpenedAudioFile& opened,
                                    const AnalysisSettings& settings,
                                    LogTarget& log,
                                    AnalysisObserver& caller,
                                    const std::optional<SampleSummary>& decodedSummary)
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

        if (settings.sineFrequency != 0)
        {
            result.sineFrequency = settings.sineFrequency;
        }
        else
        {
            result.measuredSineFrequency = measureSineFrequency (reader, buffer, result.signalStart, result.sampleRate);
            result.sineFrequency = roundSineFrequency (result.measuredSineFrequency);
        }

        // A FLAC file's peak and steps were gathered as it was counted, and one read of a
        // plain WAV or AIFF file gives them; other files are read once through the reader.
        auto summary = decodedSummary ? decodedSummary : runWholeFilePass (opened, result.signalStart, observer);

        if (! summary && ! exitRequested())
            summary = summariseThroughReader (reader, result.lengthInSamples, observer);

        if (exitRequested() || ! summary)
        {
            result.aborted = true;
            return result;
        }

        result.peak = summary->peak;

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
        request.blockMayHoldGlitch = [&steps = summary->steps, allowed = result.allowedDifference] (juce::uint64 position) {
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
