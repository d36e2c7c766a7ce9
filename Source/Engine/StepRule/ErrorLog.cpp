#include "ErrorLog.h"

#include "Engine/Core/ResultFormats.h"

namespace korvex
{
    const char* const moreErrorsMessage = "More errors were found but not logged to save processing time.";
    const char* const abortedMessage = "ABORTED!";

    namespace
    {
        const char* const newLine = "\r\n";
    }

    //==============================================================================
    FileLogTarget::FileLogTarget (juce::File logFile)
        : file (std::move (logFile))
    {
    }

    void FileLogTarget::append (const juce::String& text)
    {
        if (! file.appendText (text, false, false, newLine))
            ++failedWrites;
    }

    void MemoryLogTarget::append (const juce::String& text)
    {
        bytes.writeText (text, false, false, newLine);
    }

    juce::String MemoryLogTarget::getText() const
    {
        return bytes.toUTF8();
    }

    //==============================================================================
    juce::File getDefaultLogFile()
    {
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
            .getChildFile ("Korvex")
            .getChildFile ("errors.txt");
    }

    juce::String makeLogHeaderLine (juce::Time startTime)
    {
        return "Korvex error log started at " + startTime.toString (true, true, true, true) + newLine;
    }

    bool startLog (const juce::File& logFile, juce::Time startTime)
    {
        const auto folder = logFile.getParentDirectory();

        if (! folder.exists())
            folder.createDirectory();

        return logFile.replaceWithText (makeLogHeaderLine (startTime), false, false, newLine);
    }

    juce::String samplesToTimeString (juce::uint64 position, double sampleRate)
    {
        const auto t = ClockTime::fromMilliseconds (samplesToMilliseconds (position, sampleRate));

        // Unlike a length, a position pads the hours too.
        return juce::String (t.hours).paddedLeft ('0', 2) + ":"
             + juce::String (t.minutes).paddedLeft ('0', 2) + ":"
             + juce::String (t.seconds).paddedLeft ('0', 2) + "."
             + juce::String (t.milliseconds).paddedLeft ('0', 3);
    }

    //==============================================================================
    void writeFileHeader (LogTarget& log, const FileHeader& header)
    {
        const auto rate = header.sampleRate;

        // A name could otherwise start lines of its own, or steer the terminal that shows the log.
        log.append (juce::String (newLine) + "New File: " + escapeControlCharacters (header.fileName)
                    + " --------------------" + newLine);
        log.append ("Length: " + samplesToTimeString (header.lengthInSamples, rate) + newLine);
        log.append ("Start of signal: " + samplesToTimeString (header.signalStart, rate) + newLine);
        log.append ("End of signal: " + samplesToTimeString (header.signalEnd, rate) + newLine);
        log.append ("Samplerate: " + juce::String (rate) + newLine);
        log.append ("Sine freq: " + juce::String (header.sineFrequency) + newLine);
        log.append ("Peak value: " + juce::String (header.peak) + newLine);
        log.append ("Set sensitivity: " + juce::String (header.sensitivity) + newLine);
        log.append ("Allowed sample difference: " + juce::String (header.allowedDifference) + newLine);
        log.append (juce::String (newLine) + "List of errors:" + newLine);
        log.append (juce::String ("Position       Sample difference") + newLine);
    }

    void logError (LogTarget& log, juce::uint64 position, double difference, double sampleRate)
    {
        const auto value = (difference > 0.0 ? " " : "") + juce::String (difference);
        log.append (samplesToTimeString (position, sampleRate) + "  " + value + newLine);
    }

    void logLine (LogTarget& log, const juce::String& text)
    {
        log.append (text + newLine);
    }

    void LoggedGlitches::eventFound (const Event& event)
    {
        ++count;

        if (count <= maxLoggedErrors)
        {
            listed.add ({ event.position, event.size });
            logError (log, event.position, event.size, sampleRate);
        }
        else if (count == maxLoggedErrors + 1)
        {
            logLine (log, moreErrorsMessage);
        }
    }

    void writeFileFooter (LogTarget& log, juce::uint64 errorCount)
    {
        if (errorCount == 0)
            log.append (juce::String (newLine) + "No Errors! :-)" + newLine);
        else
            log.append (juce::String (newLine) + "Errors Total: " + juce::String (errorCount) + newLine);

        log.append (juce::String ("-------------------------------------") + newLine + newLine);
    }
}
