/*
 * Gives the tests temporary surroundings, synthetic audio with a known number of errors, and ways
 * to run the analysis, a shell command or the message loop. The signal helpers build on each
 * other: makeSine feeds toneWithClicks, which feeds toneWithErrors, and the samples then go to
 * disk through writeAudioFile. Objects that change the environment, the disk or the machine's load
 * undo this in their destructors, so tests hold them as locals.
 */
#include "TestSupport.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvex::test
{
    TempFolder::TempFolder()
    {
        // Made and named in one step, so tests running side by side never share a folder.
        auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                           .getChildFile ("korvex-test-XXXXXX")
                           .getFullPathName()
                           .toStdString();

        // mkdtemp replaces the X characters in place, which is why pattern is a writable string;
        // afterwards it holds the real name. On failure folder stays empty and the expectation
        // below reports it.
        if (mkdtemp (pattern.data()) != nullptr)
            folder = juce::File (juce::String::fromUTF8 (pattern.c_str()));

        EXPECT_TRUE (folder.isDirectory()) << pattern;
    }

    TempFolder::~TempFolder()
    {
        // Write permission is restored throughout the tree first, because entries can't be removed
        // from a read-only folder.
        folder.setReadOnly (false, true);
        folder.deleteRecursively();
    }

    // The old values are captured in the initialiser list, before the body overwrites them. The
    // separate flag is needed because an unset variable and an empty one both read as an empty
    // string.
    ScopedHome::ScopedHome (const juce::File& home)
        : previousHome (juce::SystemStats::getEnvironmentVariable ("HOME", {})),
          hadXdgConfigHome (std::getenv ("XDG_CONFIG_HOME") != nullptr),
          previousXdgConfigHome (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {}))
    {
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        // A set XDG_CONFIG_HOME would take precedence over HOME for programs that look up
        // configuration folders.
        unsetenv ("XDG_CONFIG_HOME");
    }

    ScopedHome::~ScopedHome()
    {
        setenv ("HOME", previousHome.toRawUTF8(), 1);

        if (hadXdgConfigHome)
            setenv ("XDG_CONFIG_HOME", previousXdgConfigHome.toRawUTF8(), 1);
    }

    std::vector<float> makeSine (size_t numSamples, double frequency, double sampleRate, double amplitude, double phase)
    {
        std::vector<float> samples (numSamples);

        for (size_t n = 0; n < numSamples; ++n)
            samples[n] = (float) (amplitude * std::sin (twoPi * frequency * (double) n / sampleRate + phase));

        return samples;
    }

    std::vector<float> toneWithClicks (size_t length, const std::vector<size_t>& clicks)
    {
        auto samples = makeSine (length, 1000.0, 44100.0, 0.5, 0.3);

        // The new value lies on the other side of zero: 0.2 becomes -0.45 and -0.3 becomes 0.45.
        // Positions aren't checked, so each must be below length.
        for (auto position : clicks)
            samples[position] = samples[position] > 0 ? -0.45f : 0.45f;

        return samples;
    }

    std::vector<float> toneWithErrors (size_t length, int errors)
    {
        std::vector<size_t> clicks;

        // Each click supplies two errors and an odd one is added below. For 5 errors the clicks
        // are at 20000 and 23000, and the search for the last place starts at 27000. The length
        // must reach past these positions.
        for (int i = 0; i < errors / 2; ++i)
            clicks.push_back (20000 + (size_t) i * 3000);

        auto samples = toneWithClicks (length, clicks);

        if (errors % 2 != 0)
        {
            // Half a cycle skipped where the tone is loud: one step of about 0.8.
            auto position = 20000 + (size_t) (errors / 2) * 3000 + 1000;

            while (std::abs (samples[position]) < 0.4f)
                ++position;

            // Inverting everything to the end leaves one step only; turning the tone back later
            // would add a second.
            for (auto n = position; n < length; ++n)
                samples[n] = -samples[n];
        }

        return samples;
    }

    void writeSilentWav (const juce::File& file, juce::uint32 numSamples, double sampleRate)
    {
        // Two bytes per sample, and the header's size fields are 32 bits wide, so dataBytes + 36
        // must fit in them.
        const auto dataBytes = numSamples * 2;
        juce::MemoryOutputStream header;
        header.write ("RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: of the 44 header bytes, 36 count.
        header.writeInt ((int) (36 + dataBytes));
        header.write ("WAVEfmt ", 8);
        header.writeInt (16);
        header.writeShort (1);   // PCM
        header.writeShort (1);   // mono
        header.writeInt ((int) sampleRate);
        header.writeInt ((int) sampleRate * 2);
        header.writeShort (2);
        header.writeShort (16);
        header.write ("data", 4);
        header.writeInt ((int) dataBytes);

        // FileOutputStream appends to an existing file, so an old one has to go first.
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        out.write (header.getData(), header.getDataSize());
        // The position moves past the header by the size of the data, and truncate() then sets the
        // file's length there. The gap is never written and reads back as zeros, which is silence.
        out.setPosition (44 + (juce::int64) dataBytes);
        ASSERT_TRUE (out.truncate().wasOk());
    }

    void writeAudioFile (const juce::File& file,
                         const std::vector<std::vector<float>>& channels,
                         double sampleRate,
                         int bitsPerSample,
                         juce::AudioFormat* format)
    {
        juce::WavAudioFormat wav;

        if (format == nullptr)
            format = &wav;

        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        ASSERT_TRUE (stream->openedOk()) << file.getFullPathName();

        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (stream.get(), sampleRate, (unsigned int) channels.size(), bitsPerSample, {}, 0));
        ASSERT_NE (writer, nullptr);
        // The writer owns the stream only once it has been created. Releasing it after the
        // assertion means that a failed creation still frees the stream here.
        stream.release();

        std::vector<const float*> pointers;

        for (const auto& channel : channels)
            pointers.push_back (channel.data());

        // The first channel's length is used for all channels, so none may be shorter. With no
        // samples, the file is left without audio data.
        if (! channels.empty() && ! channels[0].empty())
        {
            ASSERT_TRUE (writer->writeFromFloatArrays (pointers.data(), (int) pointers.size(), (int) channels[0].size()));
        }
    }

    OpenedAudioFile openFile (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        UninterruptedAnalysis observer;
        return openAudioFile (formats, file, observer);
    }

    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file)
    {
        return std::move (openFile (file).reader);
    }

    Analysis analyse (const juce::File& file, AnalysisSettings settings)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        UninterruptedAnalysis opening;
        DecodedSummaryHook decodedSummary;
        const auto opened = openAudioFile (formats, file, opening, &decodedSummary);
        // A fatal assertion can't be used in a function that returns a value, so the failure is
        // recorded here and an empty Analysis is returned below.
        EXPECT_NE (opened.reader, nullptr) << file.getFullPathName() << ": " << opened.problem;

        if (opened.reader == nullptr)
            return {};

        MemoryLogTarget log;
        UninterruptedAnalysis observer;
        Analysis analysis;
        // The hook is handed to openAudioFile first, and what it holds is taken here, so opening
        // has to come before this call.
        analysis.result = analyseFile (opened, settings, log, observer, decodedSummary.take());
        analysis.log = log.getText();
        return analysis;
    }

    juce::StringArray logLines (const juce::String& log)
    {
        juce::StringArray lines;
        // A log that ends in a line break yields one empty last entry.
        lines.addTokens (log, "\n", {});

        for (auto& line : lines)
            line = line.trimCharactersAtEnd ("\r");

        return lines;
    }

    bool pumpUntil (std::function<bool()> condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        // The condition is tested before the clock, so one that already holds succeeds without
        // pumping. A pass may overrun the deadline by the 20 ms it dispatches for.
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        }

        return true;
    }

    ProcessResult runCommand (const juce::String& shellCommand)
    {
        juce::ChildProcess process;
        ProcessResult result;

        if (! process.start (juce::StringArray { "/bin/sh", "-c", shellCommand }))
            return result;

        // Reading comes before waiting: a child that fills the output pipe would block and never
        // finish if nobody read from it. The two-minute limit therefore applies only after the
        // output has ended. If the start failed, exitCode stays -1.
        result.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (120000);
        result.exitCode = (int) process.getExitCode();
        return result;
    }

    int freeLoopbackPort()
    {
        // Port 0 lets the system choose one that is free.
        const auto socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t size = sizeof (address);
        const auto bound = ::bind (socket, reinterpret_cast<sockaddr*> (&address), size) == 0
                        && ::getsockname (socket, reinterpret_cast<sockaddr*> (&address), &size) == 0;
        ::close (socket);
        // getsockname has filled in the chosen port in network byte order. The socket is closed by
        // now, so the port is free for the caller but not reserved; 0 means that no port was
        // found.
        return bound ? ntohs (address.sin_port) : 0;
    }

    CompetingLoad::CompetingLoad()
    {
        // The inclusive bound starts one thread more than there are processors.
        for (int i = 0; i <= juce::SystemStats::getNumCpus(); ++i)
            spinners.emplace_back ([this] {
                while (! stopRequested.load (std::memory_order_relaxed))
                {}
            });
    }

    CompetingLoad::~CompetingLoad()
    {
        // The flag must be set before the joins, which would otherwise wait for ever. Relaxed
        // order is enough because the threads share no other data.
        stopRequested.store (true, std::memory_order_relaxed);

        for (auto& spinner : spinners)
            spinner.join();
    }

    double millisecondsTaken (const std::function<void()>& call)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        call();
        return juce::Time::getMillisecondCounterHiRes() - start;
    }
}
