/*
 * Pushes large batches of short synthetic WAV files through the command-line tool, through
 * AudioProcessorThread and through MainComponent, to show that long runs neither miscount nor keep
 * growing in memory. File i holds i % 7 planted errors, so the expected totals follow from
 * arithmetic alone. The memory checks take a baseline partway through a run and compare it with
 * the end, which keeps start-up allocations out of the result.
 */
#include "TestSupport.h"

#include "AudioProcessorThread.h"
#include "MainComponent.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    // AddressSanitizer holds freed memory back in a quarantine, so resident memory grows
    // there without a leak; its own leak check covers those builds instead.
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool residentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr bool residentMemoryIsMeaningful = false;
#else
    constexpr bool residentMemoryIsMeaningful = true;
#endif
#else
    constexpr bool residentMemoryIsMeaningful = true;
#endif

    // The second field of statm counts resident pages, so it is multiplied by the page size to
    // give bytes. If the file can't be read, the missing field counts as 0.
    juce::int64 residentBytes()
    {
        juce::StringArray fields;
        fields.addTokens (juce::File ("/proc/self/statm").loadFileAsString(), " ", {});
        return fields[1].getLargeIntValue() * (juce::int64) sysconf (_SC_PAGESIZE);
    }

    // The files are shorter than the frequency measurement's window, so the frequency is set.
    const AnalysisSettings oneKilohertz { 1000, defaultSensitivity };

    /** Small files with 0 to 6 errors each. */
    juce::Array<juce::File> makeFiles (const TempFolder& temp, int count)
    {
        juce::Array<juce::File> files;

        for (int i = 0; i < count; ++i)
        {
            // Four digits make the shell's sorted expansion of tone-*.wav follow the index:
            // tone-0002 comes before tone-0010. Without the padding, reports[i] would no longer
            // belong to files[i].
            const auto file = temp.file ("tone-" + juce::String (i).paddedLeft ('0', 4) + ".wav");
            writeWav (file, toneWithErrors (30000, i % 7), 44100.0, 16);
            files.add (file);
        }

        return files;
    }
}

TEST (Soak, AThousandFilesInOneCliRunGiveTheSameResultsAsOneByOne)
{
    TempFolder temp;
    const auto files = makeFiles (temp, 1000);

    // The command runs inside the folder, so the pattern and all.txt are relative to it and the
    // reported files come from this test alone.
    const auto result = runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'') + " && "
                                    + juce::String (KORVEX_CLI_PATH).quoted ('\'')
                                    + " analyze --frequency 1000 --json --log all.txt tone-*.wav");
    ASSERT_EQ (result.exitCode, 1);

    const auto json = juce::JSON::parse (result.output);
    const auto& reports = *json["files"].getArray();
    ASSERT_EQ (reports.size(), 1000);

    juce::String blocks;

    for (int i = 0; i < files.size(); ++i)
    {
        const auto single = analyse (files[i], oneKilohertz);
        EXPECT_EQ ((juce::int64) reports[i]["errorCount"], (juce::int64) single.result.errorCount) << i;
        // Comparing with the planted count as well catches an error that the batch run and the
        // single run share.
        EXPECT_EQ ((juce::int64) reports[i]["errorCount"], i % 7) << i;
        blocks << single.log;
    }

    const auto log = temp.file ("all.txt").loadFileAsString();
    // Everything up to the first line break is dropped from the batch log. The rest must equal the
    // single-run blocks joined in file order, character for character.
    EXPECT_EQ (log.fromFirstOccurrenceOf ("\r\n", false, false), blocks);
}

TEST (Soak, TheWindowsThreadAnalysesHundredsOfFilesWithoutGrowing)
{
    TempFolder temp;
    ScopedHome home (temp.file ("home"));
    const auto files = makeFiles (temp, 200);
    AudioProcessorThread thread;

    juce::uint64 total = 0;
    juce::int64 residentAfterWarmUp = 0;

    for (int i = 0; i < files.size(); ++i)
    {
        thread.setFile (files[i]);
        thread.setSineFrequency (oneKilohertz.sineFrequency);
        thread.setSensitivity (defaultSensitivity);
        thread.startProcessing();

        // Any final state ends the wait, so a stuck or failed file is named, not waited on.
        const auto deadline = juce::Time::getMillisecondCounter() + 60000;
        auto state = thread.getState();

        while (state != AudioProcessorThread::finished && state != AudioProcessorThread::readError
               && state != AudioProcessorThread::aborted && juce::Time::getMillisecondCounter() < deadline)
        {
            juce::Thread::sleep (1);
            state = thread.getState();
        }

        ASSERT_EQ (state, AudioProcessorThread::finished)
            << files[i].getFileName() << ": requested " << thread.isProcessRequested() << ", busy " << thread.isBusy();

        total += thread.getErrorCount();
        thread.reset();

        // By now 51 files are done and first-use allocations have been made; the other 149 files
        // may add less than 8 MiB.
        if (i == 50)
            residentAfterWarmUp = residentBytes();
    }

    // Unsigned integer division gives 28, so the total is 28 * 21 + 6 = 594.
    EXPECT_EQ (total, 200u / 7 * 21 + (0 + 1 + 2 + 3));   // 28 full rounds of 0..6, then 0..3

    if (residentMemoryIsMeaningful)
    {
        EXPECT_LT (residentBytes() - residentAfterWarmUp, 8 * 1024 * 1024);
    }
    const auto log = home.logFile().loadFileAsString();
    int blocks = 0;
    // Each search starts one character after the last hit, so every header is counted once and the
    // loop ends at -1.
    for (int at = log.indexOf ("New File: "); at >= 0; at = log.indexOf (at + 1, "New File: "))
        ++blocks;
    EXPECT_EQ (blocks, 200);
}

// A thousand files at two timer ticks each take over ten minutes: run on request with
// KORVEX_LONG_SOAK=1 (ctest -R LongSoak).
TEST (LongSoak, AThousandFilesInOneWindowRun)
{
    if (juce::SystemStats::getEnvironmentVariable ("KORVEX_LONG_SOAK", {}) != "1")
        GTEST_SKIP() << "set KORVEX_LONG_SOAK=1 to run";

    TempFolder temp;
    ScopedHome home (temp.file ("home"));
    const auto files = makeFiles (temp, 1000);

    MainComponent component;
    dynamic_cast<juce::ComboBox*> (component.findChildWithID ("frequencyBox"))->setText ("1000", juce::dontSendNotification);
    component.selectFiles (files);
    component.setUiState (MainComponent::analysing);

    // The memory baseline waits until at most 900 files are left in the list, the counterpart of
    // the warm-up above. Pumping keeps messages and timers running while the test waits.
    ASSERT_TRUE (pumpUntil ([&] { return component.getFileList().size() <= 900; }, 30 * 60 * 1000));
    const auto residentEarly = residentBytes();
    ASSERT_TRUE (pumpUntil ([&] { return component.getUiState() == MainComponent::waiting; }, 30 * 60 * 1000));

    const auto total = dynamic_cast<juce::Label*> (component.findChildWithID ("errorsTotalLabel"))->getText();
    // 1000 / 7 is 142 full rounds, or 994 files; the last six hold 0 to 5 errors. That gives 142 *
    // 21 + 15 = 2997.
    EXPECT_EQ (total, "Errors Total: " + juce::String (1000 / 7 * 21 + (0 + 1 + 2 + 3 + 4 + 5)));

    if (residentMemoryIsMeaningful)
    {
        EXPECT_LT (residentBytes() - residentEarly, 8 * 1024 * 1024);
    }
}
