/*
 * Pins down the exact text of the error log and of the lengths and sample rates shown to the user,
 * down to rounding and line endings. The log functions write through a common target type: the
 * tests use a memory target to compare whole blocks and a file target for folders, encoding and
 * failed writes. A block is written in order as header, one line for each listed error, then
 * footer.
 */
#include "TestSupport.h"

#include "Engine/Core/ResultFormats.h"

using namespace korvex;
using namespace korvex::test;

TEST (ErrorLog, TimeStringsFromSamplePositions)
{
    struct Case
    {
        juce::uint64 position;
        double rate;
        const char* expected;
    };

    // Milliseconds are cut, not rounded: 2645999 / 44100 = 59.99998 s gives 59.999, where rounding
    // would give a full minute. The ull factors keep large products in 64 bits; 123 hours alone
    // are 19527480000 samples.
    const Case cases[] = {
        { 0, 44100.0, "00:00:00.000" },
        { 44056, 44100.0, "00:00:00.999" },
        { 441, 88200.0, "00:00:00.005" },
        { (3 * 3600 + 7 * 60 + 9) * 48000ull + 2400, 48000.0, "03:07:09.050" },
        { 2646000, 44100.0, "00:01:00.000" },
        { 2645999, 44100.0, "00:00:59.999" },
        { 123ull * 3600 * 44100 + 44100, 44100.0, "123:00:01.000" },   // hours widen past 99
        { 544433, 44100.0, "00:00:12.345" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (samplesToTimeString (c.position, c.rate), c.expected) << c.position;
}

TEST (ErrorLog, DoublesAreWrittenWithSixSignificantDigits)
{
    // The log's numbers have this form, as the sensitivity 0.990099 in the example block does, so
    // a change in this conversion would change the log.
    EXPECT_EQ (juce::String (44100.0), "44100");
    EXPECT_EQ (juce::String (0.5), "0.5");
    EXPECT_EQ (juce::String (100.0 / 101.0), "0.990099");
    EXPECT_EQ (juce::String (0.07170713056860153), "0.0717071");
    EXPECT_EQ (juce::String (-0.000015), "-1.5e-05");
    EXPECT_EQ (juce::String (1000000.0), "1e+06");
}

TEST (ErrorLog, HeaderLineHasTheDateAndTimeInTheExactFormat)
{
    const juce::Time start (2019, 2, 5, 14, 7, 9);   // months count from 0
    EXPECT_EQ (makeLogHeaderLine (start), "Korvex error log started at 5 Mar 2019 14:07:09\r\n");

    // Day and hour are not padded with a zero, minutes and seconds are.
    const juce::Time morning (2026, 11, 16, 3, 0, 0);
    EXPECT_EQ (makeLogHeaderLine (morning), "Korvex error log started at 16 Dec 2026 3:00:00\r\n");
}

TEST (ErrorLog, StartLogCreatesTheFolderAndReplacesTheFile)
{
    TempFolder temp;
    const auto logFile = temp.getFolder().getChildFile ("a/b/errors.txt");
    const juce::Time start (2019, 2, 5, 14, 7, 9);

    ASSERT_TRUE (startLog (logFile, start));
    FileLogTarget target (logFile);
    logLine (target, "old run");

    // The first start had to create both a and b; this second one must wipe the line of the old
    // run.
    ASSERT_TRUE (startLog (logFile, start));
    EXPECT_EQ (logFile.loadFileAsString(), "Korvex error log started at 5 Mar 2019 14:07:09\r\n");
}

TEST (ErrorLog, ExampleBlockByteForByte)
{
    MemoryLogTarget log;
    // The signal starts at sample 1, which is 0.02 ms and so prints as 00:00:00.000.
    writeFileHeader (log, { "tone.wav", 2646000, 1, 2645999, 44100.0, 1000, 0.5, 100.0 / 101.0, 0.07170713056860153 });
    logError (log, 544433, 0.212, 44100.0);
    // A negative difference gets one space less in front of it, so that the digits line up with
    // those of the line above.
    logError (log, 573345, -0.3, 44100.0);
    writeFileFooter (log, 2);

    const char* expected =
        "\r\n"
        "New File: tone.wav --------------------\r\n"
        "Length: 00:01:00.000\r\n"
        "Start of signal: 00:00:00.000\r\n"
        "End of signal: 00:00:59.999\r\n"
        "Samplerate: 44100\r\n"
        "Sine freq: 1000\r\n"
        "Peak value: 0.5\r\n"
        "Set sensitivity: 0.990099\r\n"
        "Allowed sample difference: 0.0717071\r\n"
        "\r\n"
        "List of errors:\r\n"
        "Position       Sample difference\r\n"
        "00:00:12.345   0.212\r\n"
        "00:00:13.001  -0.3\r\n"
        "\r\n"
        "Errors Total: 2\r\n"
        "-------------------------------------\r\n"
        "\r\n";

    EXPECT_EQ (log.getText(), expected);
}

TEST (ErrorLog, FooterWithoutErrors)
{
    MemoryLogTarget log;
    writeFileFooter (log, 0);
    EXPECT_EQ (log.getText(), "\r\nNo Errors! :-)\r\n-------------------------------------\r\n\r\n");
}

TEST (ErrorLog, FileNamesAreUtf8AndLineFeedsBecomeCrLf)
{
    TempFolder temp;
    const auto logFile = temp.file ("errors.txt");
    FileLogTarget fileLog (logFile);
    MemoryLogTarget memoryLog;

    // The casts give both pointers one type, which the braced list needs.
    for (LogTarget* log : { (LogTarget*) &fileLog, (LogTarget*) &memoryLog })
        logLine (*log, juce::String (juce::CharPointer_UTF8 ("T\xc3\xb6n\nzwei")));

    juce::MemoryBlock bytes;
    logFile.loadFileAsData (bytes);
    EXPECT_EQ (bytes, memoryLog.getBytes().getMemoryBlock());
    EXPECT_EQ (bytes.toString(), juce::String (juce::CharPointer_UTF8 ("T\xc3\xb6n\r\nzwei\r\n")));
    EXPECT_NE ((juce::uint8) bytes[0], 0xef);   // no byte-order mark
}

TEST (ErrorLog, FailedWritesAreDroppedAndCounted)
{
    TempFolder temp;
    FileLogTarget log (temp.getFolder().getChildFile ("missing-folder/errors.txt"));

    logLine (log, "one");
    writeFileFooter (log, 3);
    // Write attempts are counted, not lines: the footer alone has four lines. Unlike startLog(),
    // the target does not create a missing folder.
    EXPECT_EQ (log.getFailedWriteCount(), 3);
    EXPECT_FALSE (log.getFile().exists());
}

TEST (ResultFormats, LengthsAndSampleRatesAsTheWindowShowsThem)
{
    // The argument is in milliseconds: 83456 is 1 min 23.456 s. Hours start at one digit here, at
    // two in the log.
    EXPECT_EQ (formatLength (83456), "0:01:23.456");
    EXPECT_EQ (formatLength (3723004), "1:02:03.004");
    EXPECT_EQ (formatLength (0), "0:00:00.000");
    EXPECT_EQ (formatLength (1005), "0:00:01.005");

    EXPECT_EQ (formatSampleRate (44100.0), "44.1kHz");
    EXPECT_EQ (formatSampleRate (48000.0), "48kHz");
    EXPECT_EQ (formatSampleRate (22050.0), "22.05kHz");
    EXPECT_EQ (formatSampleRate (88200.0), "88.2kHz");
    EXPECT_EQ (formatSampleRate (11025.0), "11.025kHz");
}
