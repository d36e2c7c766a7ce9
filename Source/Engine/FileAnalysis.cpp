#include "FileAnalysis.h"

#include "AiffMetadataGuard.h"
#include "FlacLength.h"
#include "PcmLayout.h"
#include "SignalParameters.h"

namespace korvex
{
    namespace
    {
        // The framework's WAV and AIFF readers copy whole frames through a buffer of this
        // size; a larger frame never fits, and their read loop then runs forever.
        constexpr juce::int64 largestReadableFrameBytes = 480 * 3 * 4;

        /** As the manager picks a format: the first one that takes the file's extension
            and reads its header. */
        juce::AudioFormatReader* createReader (juce::AudioFormatManager& formats, const juce::File& file)
        {
            for (auto* format : formats)
            {
                if (! format->canHandleFile (file))
                    continue;

                std::unique_ptr<juce::FileInputStream> stream;

                if (dynamic_cast<juce::AiffAudioFormat*> (format) != nullptr)
                    stream = std::make_unique<AiffMetadataGuardStream> (file);
                else
                    stream = std::make_unique<juce::FileInputStream> (file);

                if (stream->openedOk())
                    if (auto* reader = format->createReaderFor (stream.release(), true))
                        return reader;
            }

            return nullptr;
        }
    }

    std::unique_ptr<juce::AudioFormatReader> openAnalysisReader (juce::AudioFormatManager& formats,
                                                                 const juce::File& file,
                                                                 AnalysisObserver& observer)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (createReader (formats, file));

        // Lengths and times divide by the rate, and the scan reads the first channel. A
        // channel count read as a negative 16-bit number turns huge here, and the
        // framework's own reads then index channels that do not exist.
        if (reader == nullptr || ! (reader->sampleRate > 0.0) || reader->numChannels == 0
            || reader->numChannels > (unsigned int) std::numeric_limits<juce::int16>::max())
            return nullptr;

        const auto layout = findPcmLayout (file, *reader);
        const auto frameBytes = layout ? (juce::int64) layout->frameSize
                                       : (juce::int64) reader->numChannels * reader->bitsPerSample / 8;

        if (frameBytes > largestReadableFrameBytes)
            return nullptr;

        // A header may promise more samples than the file holds (a recording cut short,
        // a size field left at its maximum): analyse the samples that are there.
        if (layout)
        {
            const auto available = juce::jmax ((juce::int64) 0, (file.getSize() - layout->dataStart) / layout->frameSize);
            reader->lengthInSamples = juce::jmin (reader->lengthInSamples, available);
        }
        else if (reader->getFormatName() == juce::FlacAudioFormat().getFormatName())
        {
            if (const auto length = measureFlacLength (file, observer))
                reader->lengthInSamples = (juce::int64) *length;
        }

        return reader;
    }

    FileAnalysisResult analyseFile (juce::AudioFormatReader& reader,
                                    const juce::File& file,
                                    const AnalysisSettings& settings,
                                    LogTarget& log,
                                    AnalysisObserver& observer)
    {
        FileAnalysisResult result;
        result.lengthInSamples = (juce::uint64) juce::jmax ((juce::int64) 0, reader.lengthInSamples);
        result.sampleRate = reader.sampleRate;
        result.lengthMs = samplesToMilliseconds (result.lengthInSamples, result.sampleRate);
        result.sensitivity = settings.sensitivity;

        const auto endedBeforeScan = [&]
        {
            result.aborted = result.endedBeforeScan = observer.exitRequested();
            return result.endedBeforeScan;
        };

        juce::AudioBuffer<float> buffer (1, analysisBlockSize);

        result.signalStart = findSignalStart (reader, buffer, observer);
        result.signalEnd = findSignalEnd (reader, buffer, observer);

        if (endedBeforeScan())
            return result;

        result.sineFrequency = settings.sineFrequency != 0
                                   ? settings.sineFrequency
                                   : detectSineFrequency (reader, buffer, result.signalStart, result.sampleRate);

        // One read of a plain WAV file gives the peak and every block's largest step;
        // other files are measured through the reader.
        auto wholeFile = runWholeFilePass (file, reader, result.signalStart, observer);
        result.peak = wholeFile ? wholeFile->peak : measurePeak (reader, observer);

        if (endedBeforeScan())
            return result;

        result.allowedDifference = computeAllowedDifference (result.peak, result.sampleRate,
                                                             result.sineFrequency, result.sensitivity);

        writeFileHeader (log, { file.getFileName(),
                                result.lengthInSamples,
                                result.signalStart,
                                result.signalEnd,
                                result.sampleRate,
                                result.sineFrequency,
                                (double) result.peak,
                                result.sensitivity,
                                result.allowedDifference });

        auto scan = scanForGlitches (reader, buffer, result.signalStart, result.signalEnd,
                                     result.lengthInSamples, result.sampleRate, result.allowedDifference,
                                     log, observer, wholeFile ? &wholeFile->steps : nullptr);

        result.errorCount = scan.errorCount;
        result.aborted = scan.aborted;
        result.listedGlitches = std::move (scan.listedGlitches);

        writeFileFooter (log, result.errorCount);
        return result;
    }
}
