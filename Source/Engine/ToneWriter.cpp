/*
 * Writes a sine as WAV data into a stream that stays the caller's, one second per call of
 * writeNextBlock. phase and samplesWritten carry the tone from one call to the next. Destroying
 * the framework's writer, through finish() or the destructor, completes the header, so the
 * caller's stream must live until then.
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

    // The gain comes from the settings' decibels: -1 dB gives a factor of about 0.891.
    ToneWriter::ToneWriter (juce::OutputStream& destination, const ToneSettings& settings, double startPhase)
        : block (1, settings.sampleRate),
          phases ((size_t) settings.sampleRate),
          phase (startPhase),
          phaseIncrement (computePhaseIncrement ((double) settings.frequency, (double) settings.sampleRate)),
          gain (juce::Decibels::decibelsToGain (settings.gainDb)),
          totalSamples (computeTotalSamples ((juce::uint16) settings.durationSeconds, (double) settings.sampleRate))
    {
        auto stream = std::make_unique<BorrowedStream> (destination);
        writer.reset (juce::WavAudioFormat().createWriterFor (stream.get(), (double) settings.sampleRate, 1,
                                                              settings.bitsPerSample, {}, 0));

        // On success the writer owns the wrapper and deletes it; otherwise the local pointer does.
        if (writer != nullptr)
            stream.release();
    }

    ToneWriter::~ToneWriter()
    {
        finish();
    }

    bool ToneWriter::writeNextBlock()
    {
        if (writer == nullptr || failed || isComplete())
            return false;

        // A block is always a full second, and the total is a whole number of seconds, so no
        // shorter last block is needed.
        const auto numSamples = block.getNumSamples();
        auto* samples = block.getWritePointer (0);
        advancePhases (phases.data(), numSamples, phase, phaseIncrement);
        renderSines (samples, phases.data(), numSamples, gain);

        if (! writer->writeFromFloatArrays (block.getArrayOfReadPointers(), 1, numSamples))
        {
            // The refused block is not counted, though phase has already moved past it, and the
            // flag stops later calls from writing.
            failed = true;
            return false;
        }

        samplesWritten += (juce::uint64) numSamples;
        return true;
    }

    // A second call finds no writer and does nothing, so the destructor may follow an explicit
    // call.
    void ToneWriter::finish()
    {
        writer.reset();   // the framework's writer completes the header as it goes
    }

    int ToneWriter::getProgress() const noexcept
    {
        return computeGenerationProgress (samplesWritten, totalSamples);
    }
}
