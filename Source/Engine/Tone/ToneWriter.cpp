/*
 * Renders a sine one second at a time and feeds it to a WAV writer that outputs through the
 * caller's stream. Each writeNextBlock call fills the phases, turns them into samples and counts
 * them only once the writer has accepted them. finish() destroys the writer, which completes the
 * header. After a failed write, cutBackToWholeBlocks corrects the file itself from that count and
 * the data offset noted at construction, so it belongs after finish().
 */
#include "ToneWriter.h"

#include "ToneSynthesis.h"

namespace korvex
{
    /** Hands the framework's writer, which insists on owning its stream, a stream that
        only passes everything on to the caller's. */
    class ToneWriter::BorrowedStream final : public juce::OutputStream
    {
    public:
        explicit BorrowedStream (juce::OutputStream& streamToUse) : stream (streamToUse) {}

        void flush() override { stream.flush(); }
        bool setPosition (juce::int64 position) override { return stream.setPosition (position); }
        juce::int64 getPosition() override { return stream.getPosition(); }
        bool write (const void* data, size_t size) override { return stream.write (data, size); }

    private:
        juce::OutputStream& stream;
    };

    ToneWriter::ToneWriter (juce::OutputStream& destination, const ToneSettings& settings, double gainFactor, double startPhase,
                            PhaseCarry carry)
        : bitsPerSample (settings.bitsPerSample),
          block (1, settings.sampleRate),
          phases ((size_t) settings.sampleRate),
          phase (startPhase),
          phaseIncrement (computePhaseIncrement ((double) settings.frequency, (double) settings.sampleRate)),
          gain (gainFactor),
          phaseCarry (carry),
          frequency (settings.frequency),
          sampleRate (settings.sampleRate),
          totalSamples (computeTotalSamples ((juce::uint16) settings.durationSeconds, (double) settings.sampleRate))
    {
        auto stream = std::make_unique<BorrowedStream> (destination);
        writer.reset (juce::WavAudioFormat().createWriterFor (stream.get(), (double) settings.sampleRate, 1,
                                                              settings.bitsPerSample, {}, 0));

        if (writer != nullptr)
        {
            // A writer that exists now owns the wrapper, so the local pointer must let go or it
            // would be deleted twice; with no writer, the local pointer deletes it.
            stream.release();
            // The writer has put its header out by now, so this is the position of the first
            // sample.
            dataStart = destination.getPosition();
        }
    }

    ToneWriter::~ToneWriter()
    {
        finish();
    }

    bool ToneWriter::writeNextBlock()
    {
        if (writer == nullptr || failed || isComplete())
            return false;

        const auto numSamples = block.getNumSamples();
        auto* samples = block.getWritePointer (0);
        // By index, samplesWritten is the index of the block's first sample, and phase stays at
        // startPhase.
        if (phaseCarry == PhaseCarry::fromIndex)
            phasesFromIndex (phases.data(), numSamples, samplesWritten, frequency, sampleRate);
        else
            advancePhases (phases.data(), numSamples, phase, phaseIncrement);

        renderSines (samples, phases.data(), numSamples, gain);

        if (! writer->writeFromFloatArrays (block.getArrayOfReadPointers(), 1, numSamples))
        {
            failed = true;
            return false;
        }

        samplesWritten += (juce::uint64) numSamples;
        return true;
    }

    void ToneWriter::finish()
    {
        writer.reset();   // the framework's writer completes the header as it goes
    }

    int ToneWriter::getProgress() const noexcept
    {
        return computeGenerationProgress (samplesWritten, totalSamples);
    }

    void ToneWriter::cutBackToWholeBlocks (const juce::File& file) const
    {
        const auto dataBytes = (juce::int64) samplesWritten * ((juce::int64) bitsPerSample / 8);
        // A RIFF chunk of odd length is followed by a pad byte that the file size counts but the
        // chunk size does not: 3 data bytes take up 4.
        const auto fileSize = dataStart + dataBytes + (dataBytes & 1);

        char riffId[4] = {};

        if (auto input = file.createInputStream())
            input->read (riffId, 4);

        juce::FileOutputStream stream (file);

        // FileOutputStream opens an existing file without emptying it, and truncate() cuts at the
        // current position, so the seek must come first.
        if (! stream.openedOk() || ! stream.setPosition (fileSize) || stream.truncate().failed())
            return;

        if (juce::String (riffId, 4) == "RF64")
        {
            // Sizes live in the ds64 chunk that follows "RF64" <size> "WAVE".
            stream.setPosition (20);
            // Byte 20 lies behind five 4-byte fields: the three named above, then the chunk's id
            // and its size.
            stream.writeInt64 (fileSize - 8);
            stream.writeInt64 (dataBytes);
        }
        else
        {
            stream.setPosition (4);
            stream.writeInt ((int) (fileSize - 8));
            // The data chunk's 32-bit size occupies the four bytes right before the first sample.
            stream.setPosition (dataStart - 4);
            stream.writeInt ((int) dataBytes);
        }
    }
}
