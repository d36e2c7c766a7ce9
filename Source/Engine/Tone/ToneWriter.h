#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>

namespace korvex
{
    /** A test tone: a mono WAV file of one continuous sine. The defaults are the ones a
        new user is offered; the limits are the ones every front end enforces. */
    struct ToneSettings
    {
        static constexpr std::array<int, 4> sampleRates { 44100, 48000, 88200, 96000 };
        static constexpr std::array<int, 4> bitDepths { 8, 16, 24, 32 };   // 32 is floating point
        static constexpr int maxFrequency = 65535;
        static constexpr int maxDurationSeconds = 65535;

        int sampleRate = 44100;
        int frequency = 200;
        int durationSeconds = 60 * 60;
        double gainDb = -1.0;
        int bitsPerSample = 16;

        double getGainFactor() const { return juce::Decibels::decibelsToGain (gainDb); }
    };

    /** Writes a tone into a stream, one second per call, with no thread of its own:
        sin (phase) * gain for each sample, the phase carried forward by addition from
        startPhase or found from the sample's index. The stream must be empty and seekable, since the header is completed at
        the end; it is not owned, so the caller can check it after the last byte. The
        settings' gain in dB is not used: the gain factor is given as it is. */
    class ToneWriter
    {
    public:
        /** How each sample's phase is found: carried forward by addition from startPhase,
            or from the sample's index (startPhase is then not used), exact however long
            the tone. */
        enum class PhaseCarry
        {
            byAddition,
            fromIndex
        };

        ToneWriter (juce::OutputStream& destination, const ToneSettings& settings, double gainFactor, double startPhase,
                    PhaseCarry carry = PhaseCarry::byAddition);
        ~ToneWriter();

        /** False when the WAV writer could not be set up for these settings. */
        bool isReady() const noexcept { return writer != nullptr; }

        bool isComplete() const noexcept { return samplesWritten >= totalSamples; }

        /** Renders and writes the next second; false when the stream refused it, after
            which the writer writes nothing more but the header. */
        bool writeNextBlock();

        /** Completes the header so that it describes the samples written. */
        void finish();

        int getProgress() const noexcept;
        bool hasFailed() const noexcept { return failed; }
        juce::uint64 getSamplesWritten() const noexcept { return samplesWritten; }

        /** The phase the sample after the last one written would have, carried by addition. */
        double getPhase() const noexcept { return phase; }

        /** After a failed write, cuts a completed file back to the whole blocks written
            before the failure and makes its header say so: the writer counts every part
            of the failed block that reached the disk, and more of it may lie behind that. */
        void cutBackToWholeBlocks (const juce::File& file) const;

    private:
        class BorrowedStream;

        std::unique_ptr<juce::AudioFormatWriter> writer;
        juce::int64 dataStart = 0;   // where the samples begin, after the header
        int bitsPerSample;
        juce::AudioBuffer<float> block;
        std::vector<double> phases;
        double phase, phaseIncrement, gain;
        PhaseCarry phaseCarry;
        int frequency, sampleRate;
        juce::uint64 totalSamples, samplesWritten = 0;
        bool failed = false;

        JUCE_DECLARE_NON_COPYABLE (ToneWriter)
    };
}
