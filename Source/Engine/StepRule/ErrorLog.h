#pragma once

#include "Engine/Core/Detector.h"

namespace korvex
{
    /** Where log text goes. Every append is complete on its own: a file target opens,
        appends and closes the file each time, so nothing stays open between writes. */
    class LogTarget
    {
    public:
        virtual ~LogTarget() = default;

        /** Appends UTF-8 text, with every bare line feed turned into CR LF. */
        virtual void append (const juce::String& text) = 0;
    };

    /** Appends to a file; a write that fails is dropped and counted. */
    class FileLogTarget final : public LogTarget
    {
    public:
        explicit FileLogTarget (juce::File logFile);

        void append (const juce::String& text) override;

        const juce::File& getFile() const noexcept { return file; }
        int getFailedWriteCount() const noexcept { return failedWrites; }

    private:
        juce::File file;
        int failedWrites = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileLogTarget)
    };

    /** Collects the log text in memory, byte for byte as a file target would write it. */
    class MemoryLogTarget final : public LogTarget
    {
    public:
        void append (const juce::String& text) override;

        juce::String getText() const;
        const juce::MemoryOutputStream& getBytes() const noexcept { return bytes; }

    private:
        juce::MemoryOutputStream bytes;
    };

    /** errors.txt in the folder "Korvex" of the user's application-data folder. */
    juce::File getDefaultLogFile();

    /** "Korvex error log started at " and the date and time, ending in CR LF. */
    juce::String makeLogHeaderLine (juce::Time startTime);

    /** Creates the log's folder if needed and replaces the file with the header line. */
    bool startLog (const juce::File& logFile, juce::Time startTime = juce::Time::getCurrentTime());

    /** HH:MM:SS.mmm of a sample position; the hours widen past 99. */
    juce::String samplesToTimeString (juce::uint64 position, double sampleRate);

    /** The parameter block that opens a file's entry in the log. */
    struct FileHeader
    {
        juce::String fileName;
        juce::uint64 lengthInSamples = 0;
        juce::uint64 signalStart = 0;
        juce::uint64 signalEnd = 0;
        double sampleRate = 0.0;
        int sineFrequency = 0;
        double peak = 0.0;
        double sensitivity = 0.0;
        double allowedDifference = 0.0;
    };

    void writeFileHeader (LogTarget& log, const FileHeader& header);
    void logError (LogTarget& log, juce::uint64 position, double difference, double sampleRate);
    void logLine (LogTarget& log, const juce::String& text);
    void writeFileFooter (LogTarget& log, juce::uint64 errorCount);

    /** Takes the step rule's glitches as they are found: logs the first maxLoggedErrors,
        then one line saying that more were found, and counts them all. */
    class LoggedGlitches final : public EventSink
    {
    public:
        LoggedGlitches (LogTarget& logTarget, double fileSampleRate) : log (logTarget), sampleRate (fileSampleRate) {}

        void eventFound (const Event& event) override;

        juce::uint64 getCount() const noexcept { return count; }
        const juce::Array<Glitch>& getListed() const noexcept { return listed; }

    private:
        LogTarget& log;
        double sampleRate;
        juce::uint64 count = 0;
        juce::Array<Glitch> listed;
    };

    extern const char* const moreErrorsMessage;
    extern const char* const abortedMessage;
}
