#pragma once

#include "LiveSession.h"

#include <memory>
#include <optional>
#include <vector>

namespace juce
{
    class AudioDeviceManager;
}

namespace korvex
{
    struct AudioDeviceNames
    {
        juce::StringArray inputs, outputs;
    };

    /** The sound devices that can be opened by name, as the system lists them. */
    AudioDeviceNames listAudioDevices();

    /** Samples from a sound device's inputs, and optionally a tone played on an output at
        the same time. Only the device's own thread touches the audio: it copies each block
        into a ring of a few seconds, and when the ring is full it drops blocks and counts
        them, so the reader learns exactly where a gap is and how long it was. */
    class DeviceStream
    {
    public:
        struct Tone
        {
            juce::String outputName;
            double frequency = 0.0;
            double gain = 1.0;
        };

        struct Settings
        {
            juce::String inputName;
            double sampleRate = 48000.0;
            int numChannels = 2;
            std::optional<Tone> tone;
        };

        DeviceStream();
        ~DeviceStream();

        /** Opens and starts the devices; an error text when that failed, else empty. */
        juce::String open (const Settings& settings);

        double getSampleRate() const noexcept;

        /** Appends the interleaved frames that have arrived since the last call. Returns how
            many frames were lost right after them (0 for none). */
        juce::uint64 read (std::vector<float>& frames);

        /** The device stopped by itself (an error, or it went away). */
        bool hasStopped() const noexcept;

    private:
        class Capture;
        std::unique_ptr<Capture> capture;
        std::unique_ptr<juce::AudioDeviceManager> manager;

        JUCE_DECLARE_NON_COPYABLE (DeviceStream)
    };

    /** Feeds a session from the device every few milliseconds until the control stops it
        or the device stops by itself; false in that case. */
    bool runDeviceSession (LiveSession& session, DeviceStream& device, SessionControl& control);
}
