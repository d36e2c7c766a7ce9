/*
 * Captures a sound device's inputs through JUCE's ALSA device type and can play a sine on its
 * outputs at the same time. Opening a stream registers a Capture as the device callback and starts
 * the device; from then on the device's thread interleaves each block into a ring, which the
 * session's thread empties by reading. The two threads coordinate through the fifo's indices, an
 * atomic count of lost frames and an atomic stop flag. The session loop polls the stream, passes
 * the frames on and reports each gap after the frames that came before it. Reading and the stop
 * query need the Capture that opening creates.
 */
#include "DeviceStream.h"

#include "Engine/Tone/ToneSynthesis.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace korvex
{
    namespace
    {
        // The PCM devices as the system names them, not only the bare sound cards.
        const juce::String deviceTypeName = "ALSA";

        // The returned type belongs to the manager, so it must not be used after the manager is
        // gone. Null means that the system offers no device type of this name.
        juce::AudioIODeviceType* findDeviceType (juce::AudioDeviceManager& manager)
        {
            for (auto* type : manager.getAvailableDeviceTypes())
                if (type->getTypeName() == deviceTypeName)
                    return type;

            return nullptr;
        }

        // How far the reader may fall behind before blocks are dropped: at 48000 Hz the ring spans
        // 192000 frames.
        constexpr double ringSeconds = 4.0;
    }

    AudioDeviceNames listAudioDevices()
    {
        juce::AudioDeviceManager manager;
        AudioDeviceNames names;

        if (auto* type = findDeviceType (manager))
        {
            // JUCE device types have no names to give until they have been scanned.
            type->scanForDevices();
            names.inputs = type->getDeviceNames (true);
            names.outputs = type->getDeviceNames (false);
        }

        return names;
    }

    // The callback object that both threads share. The device's thread writes the ring and plays
    // the tone, and the session's thread calls read. The ring, the fifo and the tone buffers get
    // their sizes when the device is about to start, so the audio callback itself does not
    // allocate.
    class DeviceStream::Capture final : public juce::AudioIODeviceCallback
    {
    public:
        explicit Capture (const Settings& streamSettings) : settings (streamSettings) {}

        void audioDeviceAboutToStart (juce::AudioIODevice* device) override
        {
            sampleRate = device->getCurrentSampleRate();
            phaseIncrement = settings.tone ? computePhaseIncrement (settings.tone->frequency, sampleRate) : 0.0;
            // Whole hertz at a whole rate: each phase from its index, exact for days.
            phasesByIndex = settings.tone && settings.tone->frequency == std::floor (settings.tone->frequency)
                         && sampleRate == std::floor (sampleRate) && sampleRate >= 1.0;
            // The index-based phases count from here, so a device start begins the tone at sample
            // 0.
            playedSamples = 0;
            const auto ringFrames = (int) (ringSeconds * sampleRate);
            ring.assign ((size_t) ringFrames * (size_t) settings.numChannels, 0.0f);
            fifo.setTotalSize (ringFrames);
            // Twice the announced block size leaves room for larger blocks, and at least two
            // entries keep playTone's loop moving when the device reports a size of 0.
            phases.assign ((size_t) juce::jmax (device->getCurrentBufferSizeSamples(), 1) * 2, 0.0);
            tone.assign (phases.size(), 0.0f);
        }

        void audioDeviceStopped() override
        {
            stopped = true;
        }

        void audioDeviceError (const juce::String&) override
        {
            stopped = true;
        }

        void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            // The tone is played before the ring is checked, so it runs on without a break even
            // while input blocks are being dropped.
            playTone (outputs, numOutputs, numSamples);

            // Once a block is lost, the next ones are too until the reader has taken the
            // count: then every frame in the ring comes before the gap.
            if (lostFrames.load() > 0 || fifo.getFreeSpace() < numSamples)
            {
                // A block is dropped whole, never in part, so the count covers one unbroken
                // stretch of the input.
                lostFrames.fetch_add ((juce::uint64) numSamples);
                return;
            }

            // A write may wrap around the ring's end, so the fifo gives two stretches. The second
            // continues in the source where the first left off: 512 frames with 200 left before
            // the end are copied as 200 from offset 0 and 312 from offset 200.
            const auto scope = fifo.write (numSamples);
            copyIn (inputs, numInputs, scope.startIndex1, scope.blockSize1, 0);
            copyIn (inputs, numInputs, scope.startIndex2, scope.blockSize2, scope.blockSize1);
        }

        juce::uint64 read (std::vector<float>& frames)
        {
            // The count must be loaded before the fifo is asked what is ready. If it is above zero
            // the writer has already stopped filling the ring, so all that is ready comes before
            // the gap. Loaded afterwards, it could include a loss that followed frames not yet
            // taken.
            const auto lost = lostFrames.load();
            const auto channels = (size_t) settings.numChannels;
            const auto scope = fifo.read (fifo.getNumReady());

            for (const auto& [start, size] : { std::pair { scope.startIndex1, scope.blockSize1 }, std::pair { scope.startIndex2, scope.blockSize2 } })
                frames.insert (frames.end(), ring.begin() + (std::ptrdiff_t) ((size_t) start * channels),
                               ring.begin() + (std::ptrdiff_t) ((size_t) (start + size) * channels));

            // Subtracts only what is being reported instead of storing zero. Blocks dropped since
            // the load stay counted, keep the writer out of the ring and are returned by the next
            // read.
            if (lost > 0)
                lostFrames.fetch_sub (lost);

            return lost;
        }

        Settings settings;
        double sampleRate = 0.0;
        std::atomic<bool> stopped { false };

    private:
        // Writes exactly the configured channel count for each frame, with zeros for an input the
        // device does not deliver, so the reader can rely on a fixed interleaving.
        void copyIn (const float* const* inputs, int numInputs, int ringStart, int numFrames, int sourceOffset)
        {
            const auto channels = settings.numChannels;
            auto* destination = ring.data() + (size_t) ringStart * (size_t) channels;

            for (int frame = 0; frame < numFrames; ++frame)
                for (int c = 0; c < channels; ++c)
                    *destination++ = c < numInputs && inputs[c] != nullptr ? inputs[c][sourceOffset + frame] : 0.0f;
        }

        void playTone (float* const* outputs, int numOutputs, int numSamples)
        {
            // Works in pieces no longer than the buffers, whatever block size arrives: with 1024
            // entries, a block of 2500 is played as 1024, 1024 and 452.
            for (int done = 0; done < numSamples;)
            {
                const auto count = juce::jmin (numSamples - done, (int) phases.size());

                if (settings.tone)
                {
                    if (phasesByIndex)
                        phasesFromIndex (phases.data(), count, playedSamples, (int) settings.tone->frequency, (int) sampleRate);
                    else
                        advancePhases (phases.data(), count, phase, phaseIncrement);

                    playedSamples += (juce::uint64) count;
                    renderSines (tone.data(), phases.data(), count, settings.tone->gain);
                }

                // Without a tone the buffer still holds the zeros it was assigned, so the outputs
                // get silence and not whatever the driver left in them. Each open output gets the
                // same signal.
                for (int c = 0; c < numOutputs; ++c)
                    if (outputs[c] != nullptr)
                        std::copy_n (tone.data(), count, outputs[c] + done);

                done += count;
            }
        }

        std::vector<float> ring;
        juce::AbstractFifo fifo { 1 };
        std::atomic<juce::uint64> lostFrames { 0 };
        std::vector<double> phases;
        std::vector<float> tone;
        double phase = 0.0;
        double phaseIncrement = 0.0;
        juce::uint64 playedSamples = 0;
        bool phasesByIndex = false;
    };

    DeviceStream::DeviceStream() = default;

    DeviceStream::~DeviceStream()
    {
        // Stops the callbacks while the Capture they write to still exists.
        if (manager != nullptr)
            manager->closeAudioDevice();
    }

    juce::String DeviceStream::open (const Settings& settings)
    {
        manager = std::make_unique<juce::AudioDeviceManager>();
        auto* type = findDeviceType (*manager);

        if (type == nullptr)
            return "no sound system is available";

        type->scanForDevices();

        if (! type->getDeviceNames (true).contains (settings.inputName))
            return "no input device named '" + settings.inputName + "' (see monitor --list-devices)";

        if (settings.tone && ! type->getDeviceNames (false).contains (settings.tone->outputName))
            return "no output device named '" + settings.tone->outputName + "' (see monitor --list-devices)";

        manager->setCurrentAudioDeviceType (deviceTypeName, true);
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.inputDeviceName = settings.inputName;
        setup.outputDeviceName = settings.tone ? settings.tone->outputName : juce::String();
        setup.sampleRate = settings.sampleRate;
        setup.useDefaultInputChannels = false;
        setup.useDefaultOutputChannels = false;
        // The defaults are switched off above, so the channels must be chosen as bits here: the
        // first numChannels of the device.
        setup.inputChannels.setRange (0, settings.numChannels, true);

        if (settings.tone)
            setup.outputChannels.setRange (0, settings.numChannels, true);

        // Registered before the device starts, so that its very first samples reach the ring.
        capture = std::make_unique<Capture> (settings);
        manager->addAudioCallback (capture.get());

        if (const auto error = manager->setAudioDeviceSetup (setup, true); error.isNotEmpty())
            return error;

        auto* device = manager->getCurrentAudioDevice();

        if (device == nullptr)
            return "the device could not be opened";

        // An accepted setup can still run with other values, so the rate and the active channels
        // are read back from the device. A mismatch would misplace events in time or break the
        // interleaving.
        if (device->getCurrentSampleRate() != settings.sampleRate)
            return "the device does not run at " + juce::String (settings.sampleRate) + " Hz";

        if (device->getActiveInputChannels().countNumberOfSetBits() != settings.numChannels)
            return "the input device does not have " + juce::String (settings.numChannels) + " channels";

        if (! device->isPlaying())
            return "the device did not start";

        return {};
    }

    double DeviceStream::getSampleRate() const noexcept
    {
        // The rate the device reported when it was about to start; 0 before that.
        return capture != nullptr ? capture->sampleRate : 0.0;
    }

    juce::uint64 DeviceStream::read (std::vector<float>& frames)
    {
        return capture->read (frames);
    }

    bool DeviceStream::hasStopped() const noexcept
    {
        return capture->stopped.load();
    }

    // The session must have begun and the device must be open. Each round waits 20 ms at most, far
    // less than the ring holds.
    bool runDeviceSession (LiveSession& session, DeviceStream& device, SessionControl& control)
    {
        std::vector<float> frames;

        while (! control.shouldStop() && ! session.reachedLimit())
        {
            juce::Thread::sleep (juce::jmin (control.waitMilliseconds (20), 20));
            frames.clear();
            const auto lostFrames = device.read (frames);
            // The frames go in before the gap is reported, because the lost ones follow them in
            // time.
            session.process (frames);

            if (lostFrames > 0)
                session.skip (lostFrames);

            if (device.hasStopped())
            {
                // The empty block feeds no samples but gives the listener one more turn before the
                // session loop ends.
                frames.clear();
                session.process (frames);
                return false;
            }
        }

        return true;
    }
}
