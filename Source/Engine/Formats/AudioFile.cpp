#include "AudioFile.h"

#include "FileChecks.h"
#include "FlacLength.h"
#include "Float64WavReader.h"
#include "HeaderGuard.h"

namespace korvex
{
    namespace
    {
        /** Whether the framework's WAV or AIFF reader really delivers the frames that its
            header describes. There must be a layout (data that starts inside the file,
            frames with bytes). The reader copies whole frames through a buffer of 5760
            bytes, so a larger frame never fits and its read loop runs forever. And it
            converts only 8, 16, 24 and 32-bit samples: any other size leaves the caller's
            buffer as it was, which would be analysed as if read. 64-bit floats are read
            by a reader of their own, which has neither limit. */
        bool framesAreReadable (const juce::AudioFormatReader& reader, const std::optional<PcmLayout>& layout)
        {
            if (dynamic_cast<const Float64WavReader*> (&reader) != nullptr)
                return true;

            constexpr int largestReadableFrameBytes = 480 * 3 * 4;
            const auto bits = reader.bitsPerSample;

            return layout.has_value() && layout->frameSize <= largestReadableFrameBytes
                && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
        }

        bool isPcmFormat (const juce::AudioFormatReader& reader)
        {
            return reader.getFormatName() == juce::WavAudioFormat().getFormatName()
                || reader.getFormatName() == juce::AiffAudioFormat().getFormatName();
        }

        juce::AudioFormatReader* createReaderAs (juce::AudioFormat& format, const juce::File& file)
        {
            std::unique_ptr<juce::FileInputStream> stream;

            if (dynamic_cast<juce::WavAudioFormat*> (&format) != nullptr)
                stream = std::make_unique<HeaderGuardStream> (file, HeaderGuardStream::Format::wav);
            else if (dynamic_cast<juce::AiffAudioFormat*> (&format) != nullptr)
                stream = std::make_unique<HeaderGuardStream> (file, HeaderGuardStream::Format::aiff);
            else
                stream = std::make_unique<juce::FileInputStream> (file);

            if (stream->openedOk())
                if (auto* reader = format.createReaderFor (stream.release(), true))
                    return reader;

            if (dynamic_cast<juce::WavAudioFormat*> (&format) != nullptr)
                if (const auto header = readWavHeader (file))
                    if (auto reader = Float64WavReader::open (file, *header))
                        return reader.release();

            return nullptr;
        }

        /** A file is known by its content: the formats that take its extension try first,
            then the others, so a recording named take1 or take1.wav.bak opens too. */
        juce::AudioFormatReader* createReader (juce::AudioFormatManager& formats, const juce::File& file)
        {
            for (const auto byExtension : { true, false })
                for (auto* format : formats)
                    if (format->canHandleFile (file) == byExtension)
                        if (auto* reader = createReaderAs (*format, file))
                            return reader;

            return nullptr;
        }
    }

    juce::String describeReadableFormats (juce::AudioFormatManager& formats)
    {
        juce::StringArray names;

        for (auto* format : formats)
            names.add (format->getFormatName().upToFirstOccurrenceOf (" file", false, true));

        return names.joinIntoString (", ");
    }

    OpenedAudioFile openAudioFile (juce::AudioFormatManager& formats,
                                   const juce::File& file,
                                   AnalysisObserver& observer,
                                   DecodedSamplesHook* hook)
    {
        OpenedAudioFile opened;
        opened.file = file;
        opened.problem = whyFileCannotBeRead (file);

        if (opened.problem.isNotEmpty())
            return opened;

        opened.sizeAtOpen = file.getSize();
        std::unique_ptr<juce::AudioFormatReader> reader (createReader (formats, file));

        if (reader == nullptr)
        {
            opened.problem = "not an audio format Korvex reads (" + describeReadableFormats (formats) + ")";
            return opened;
        }

        // Lengths and times divide by the rate, and the scan reads the first channel. A
        // channel count read as a negative 16-bit number turns huge here, and the
        // framework's own reads then index channels that do not exist.
        if (! (reader->sampleRate > 0.0) || reader->numChannels == 0
            || reader->numChannels > (unsigned int) std::numeric_limits<juce::int16>::max())
        {
            opened.problem = "its header gives no usable sample rate or channels";
            return opened;
        }

        // The AIFF reader takes its frame count as a signed number. A negative count
        // means no samples: the reader's own bound check would wrap it into billions.
        reader->lengthInSamples = juce::jmax ((juce::int64) 0, reader->lengthInSamples);

        // Only a header that promises samples must describe frames the reader can deliver.
        const auto* float64 = dynamic_cast<const Float64WavReader*> (reader.get());
        const auto layout = float64 != nullptr ? std::optional<PcmLayout> (float64->getLayout()) : findPcmLayout (file, *reader);

        if (isPcmFormat (*reader) && reader->lengthInSamples > 0 && ! framesAreReadable (*reader, layout))
        {
            opened.problem = "its samples are laid out in a way Korvex cannot read";
            return opened;
        }

        // A header may promise more samples than the file holds (a recording cut short,
        // a size field left at its maximum): analyse the samples that are there.
        if (layout)
        {
            const auto available = juce::jmax ((juce::int64) 0, (opened.sizeAtOpen - layout->dataStart) / layout->frameSize);
            reader->lengthInSamples = juce::jmin (reader->lengthInSamples, available);
        }
        else if (reader->getFormatName() == juce::FlacAudioFormat().getFormatName())
        {
            if (const auto length = countFlacSamples (file, observer, hook))
                reader->lengthInSamples = (juce::int64) *length;
        }

        opened.length = (juce::uint64) reader->lengthInSamples;
        opened.layout = layout;
        opened.reader = std::move (reader);
        return opened;
    }

    OpenedAudioFile openAgain (juce::AudioFormatManager& formats, const OpenedAudioFile& opened)
    {
        OpenedAudioFile again;
        again.file = opened.file;
        again.problem = whyFileCannotBeRead (opened.file);

        if (again.problem.isNotEmpty())
            return again;

        std::unique_ptr<juce::AudioFormatReader> reader (createReader (formats, opened.file));

        if (reader == nullptr)
        {
            again.problem = "not an audio format Korvex reads";
            return again;
        }

        reader->lengthInSamples = (juce::int64) opened.length;
        again.length = opened.length;
        again.layout = opened.layout;
        again.sizeAtOpen = opened.sizeAtOpen;
        again.reader = std::move (reader);
        return again;
    }
}
