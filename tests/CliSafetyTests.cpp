/*
 * Runs korvex-cli with awkward names, bad options, failing writes, signals and tight limits, and
 * checks the exit code, the messages and what is left on disk. Tests create inputs in the
 * fixture's temporary folder, usually with makeTone, run the program through cli, then compare
 * files with their earlier contents and use hiddenFiles to look for leftovers. Tests that need
 * unquoted shell text, another user or a special redirection call runCommand directly, and the
 * signal test forks so that it knows the process id. Across the tests, 0 means a run without
 * findings, 1 that clicks were found, and 2 an error.
 */
#include "TestSupport.h"

#include <charconv>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvex;
using namespace korvex::test;

namespace
{
    /** One word for the shell, whatever bytes it holds. */
    juce::String shellWord (const juce::String& text)
    {
        // Inside single quotes the shell takes everything literally except the quote itself, so
        // each one closes the word, adds an escaped quote and opens it again: it's becomes
        // 'it'\''s'.
        return "'" + text.replace ("'", "'\\''") + "'";
    }

    // GoogleTest builds a new fixture for each test, so every test starts with its own folder and
    // no files from another one.
    class CliSafety : public ::testing::Test
    {
    protected:
        TempFolder temp;

        /** Runs korvex-cli in the temporary folder with the words given, each passed as it
            is, after a shell command that sets limits. */
        ProcessResult cli (const juce::StringArray& words, const juce::String& redirections = "2>&1",
                           const juce::String& limits = "true")
        {
            // The limits run in the same shell as the program, which therefore inherits them. The
            // default, true, does nothing but succeed, which keeps the && chain intact.
            juce::String command = "cd " + shellWord (temp.getFolder().getFullPathName()) + " && " + limits + " && "
                                 + shellWord (KORVEX_CLI_PATH);

            for (const auto& word : words)
                command << " " << shellWord (word);

            // The redirections are added without quoting because the shell has to interpret them,
            // unlike the words before them.
            return runCommand (command + " " + redirections);
        }

        // The default of 50000 samples at 44100 Hz lasts 1.13378 seconds, which the program shows
        // cut to milliseconds as 0:00:01.133, the length several tests look for.
        juce::File makeTone (const juce::String& name, size_t length = 50000, const std::vector<size_t>& clicks = {})
        {
            const auto file = temp.file (name);
            writeWav (file, toneWithClicks (length, clicks), 44100.0, 16);
            return file;
        }

        /** Names in the folder that start with a dot: where unfinished files would lie. */
        juce::StringArray hiddenFiles() const
        {
            juce::StringArray names;

            // The search does not enter subfolders but does include folders, so an unfinished item
            // of either kind directly beside the target is found.
            for (const auto& entry : juce::RangedDirectoryIterator (temp.getFolder(), false, "*", juce::File::findFilesAndDirectories))
                if (entry.getFile().getFileName().startsWith ("."))
                    names.add (entry.getFile().getFileName());

            return names;
        }
    };
}

TEST_F (CliSafety, ArgumentsAreTakenByteForByte)
{
    // The literals hold UTF-8 bytes, and CharPointer_UTF8 makes juce::String decode them as such.
    const auto utf8 = [] (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); };
    makeTone (utf8 ("Prüfton.wav"));
    makeTone ("'q'.wav");
    makeTone ("--json.wav");
    // This file differs from the " x.wav" generated below only by the leading space. If the
    // program trimmed its arguments, this text would be overwritten.
    temp.file ("x.wav").replaceWithText ("keep");

    struct Case
    {
        juce::StringArray words;
        juce::String expectedOutput;
        juce::String createdFile;
    };

    // The name --json.wav follows a bare --, which ends the options, so it is taken as a file.
    const Case cases[] = {
        { { "analyze", utf8 ("Prüfton.wav") }, utf8 ("Prüfton.wav: Length: 0:00:01.133"), {} },
        { { "analyze", "'q'.wav" }, "'q'.wav: Length: 0:00:01.133", {} },
        { { "analyze", "--", "--json.wav" }, "--json.wav: Length: 0:00:01.133", {} },
        { { "generate", "--seconds", "1", utf8 ("Tön.wav") }, "", utf8 ("Tön.wav") },
        { { "generate", "--seconds", "1", " x.wav" }, "", " x.wav" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.words.joinIntoString (" "));
        const auto result = cli (c.words);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        EXPECT_TRUE (result.output.contains (c.expectedOutput)) << result.output;

        if (c.createdFile.isNotEmpty())
        {
            // The size tells a written tone from an empty file or a bare header.
            EXPECT_GT (temp.file (c.createdFile).getSize(), 44100) << c.createdFile;
        }
    }

    EXPECT_EQ (temp.file ("x.wav").loadFileAsString(), "keep");
}

TEST_F (CliSafety, MalformedCommandLinesAreUsageErrorsThatTouchNothing)
{
    makeTone ("a.wav");
    makeTone ("b.wav");
    // The bytes of a.wav are kept because the first case below is dangerous: if the empty word
    // were dropped, a.wav would become the log and be overwritten.
    juce::MemoryBlock before;
    temp.file ("a.wav").loadFileAsData (before);

    struct Case
    {
        juce::StringArray words;
        const char* message;
    };

    // Positions in the messages count from 1 and include the command, so in analyze --log "" the
    // empty word is argument 3. A short and a long form count as the same option, which is why -j
    // 1 -j2 is reported as --jobs given twice. The line break after '--zzzzzzzz' requires the
    // message to end there, without a suggestion for a name that resembles no option.
    const Case cases[] = {
        { { "analyze", "--log", "", "a.wav", "b.wav" }, "argument 3 is empty" },
        { { "analyze", "--log=", "a.wav" }, "needs a value" },
        { { "analyze", "", "a.wav" }, "argument 2 is empty" },
        { { "analyze", "--jobs", "1", "--jobs", "2", "a.wav" }, "option --jobs is given twice" },
        { { "analyze", "--json", "--json", "a.wav" }, "option --json is given twice" },
        { { "analyze", "--json=yes", "a.wav" }, "option --json takes no value" },
        { { "analyze", "--frequency", " 1000", "a.wav" }, "--frequency takes" },
        { { "generate", "--seconds", "1", "--bits", "16", "--bits", "24", "c.wav" }, "option --bits is given twice" },
        { { "analyze", "--detecter", "model", "a.wav" }, "unknown option '--detecter'; did you mean --detector?" },
        { { "analyze", "--jbos", "2", "a.wav" }, "did you mean --jobs?" },
        { { "analyze", "--det", "model", "a.wav" }, "did you mean --detector?" },
        { { "monitor", "--duratoin", "1s", "-" }, "did you mean --duration?" },
        { { "analyze", "--zzzzzzzz", "a.wav" }, "unknown option '--zzzzzzzz'\n" },
        { { "analyze", "-j", "1", "-j2", "a.wav" }, "option --jobs is given twice" },
        { { "analyze", "-q1", "a.wav" }, "option --quiet takes no value" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.words.joinIntoString ("|"));
        const auto result = cli (c.words);
        EXPECT_EQ (result.exitCode, 2) << result.output;
        EXPECT_TRUE (result.output.contains (c.message)) << result.output;
    }

    // An argument that is not UTF-8 cannot name a file faithfully.
    const auto latin1 = runCommand (shellWord (KORVEX_CLI_PATH) + " analyze \"$(printf 'T\\366n.wav')\" 2>&1");
    // The byte 366 octal is F6, which never occurs in valid UTF-8. The shell's printf makes it,
    // since cli takes its words as juce::String.
    EXPECT_EQ (latin1.exitCode, 2);
    EXPECT_TRUE (latin1.output.contains ("not valid UTF-8")) << latin1.output;

    juce::MemoryBlock after;
    temp.file ("a.wav").loadFileAsData (after);
    EXPECT_TRUE (before == after);
    // The generate case with --bits given twice names c.wav, so its absence shows that the options
    // were checked before the output was created.
    EXPECT_FALSE (temp.file ("c.wav").exists());

    // The short forms are the long ones.
    EXPECT_EQ (cli ({ "analyze", "-q", "-j2", "a.wav", "b.wav" }).output, cli ({ "analyze", "--quiet", "--jobs", "2", "a.wav", "b.wav" }).output);
    // A value may follow its option as a separate word or after an equals sign, and both must give
    // the same output.
    EXPECT_EQ (cli ({ "analyze", "-j", "1", "a.wav" }).output, cli ({ "analyze", "--jobs=1", "a.wav" }).output);

    for (const auto* command : { "analyze", "generate" })
    {
        const auto help = cli ({ command, "--help" });
        EXPECT_EQ (help.exitCode, 0) << help.output;
        EXPECT_TRUE (help.output.startsWith (juce::String ("Usage: korvex-cli ") + command)) << help.output;
    }
}

TEST_F (CliSafety, NothingThatIsNotOursIsReplaced)
{
    makeTone ("a.wav");
    makeTone ("b.wav");
    // A hard link is the same file under a second name with no link to resolve, so comparing paths
    // cannot reveal that it is an input.
    ASSERT_EQ (link (temp.file ("a.wav").getFullPathName().toRawUTF8(), temp.file ("hard.wav").getFullPathName().toRawUTF8()), 0);
    // In createSymbolicLink the object is the target and the argument is the link to create:
    // soft.txt points to a.wav.
    ASSERT_TRUE (temp.file ("a.wav").createSymbolicLink (temp.file ("soft.txt"), false));
    // Opening a FIFO can block until the other end is opened, so the program has to recognise it
    // before trying to write.
    ASSERT_EQ (mkfifo (temp.file ("pipe.wav").getFullPathName().toRawUTF8(), 0644), 0);
    ASSERT_TRUE (temp.file ("folder").createDirectory());
    ASSERT_TRUE (juce::File ("/dev/null").createSymbolicLink (temp.file ("null"), false));

    juce::MemoryBlock recording;
    temp.file ("a.wav").loadFileAsData (recording);

    // Recordings known by their content, whatever they are called.
    temp.file ("a.wav").copyFileTo (temp.file ("take1"));
    temp.file ("a.wav").copyFileTo (temp.file ("take2.wav.bak"));
    temp.file ("a.wav").copyFileTo (temp.file ("take3.wav"));
    ASSERT_TRUE (temp.file ("take3.wav").createSymbolicLink (temp.file ("notes.txt"), false));

    struct Case
    {
        juce::StringArray words;
        const char* message;
    };

    // The cases fall into three groups: targets that are an input under its own or another name,
    // targets that hold audio though they are not inputs, and targets that are not regular files
    // or lie in a missing folder. In the second row the linked input comes last, so checking only
    // the first operand would miss it.
    const Case cases[] = {
        { { "analyze", "--log", "a.wav", "a.wav" }, "it is one of the files to analyse" },
        { { "analyze", "--log", "hard.wav", "b.wav", "a.wav" }, "it is one of the files to analyse" },
        { { "analyze", "--log", "soft.txt", "a.wav" }, "it is one of the files to analyse" },
        { { "analyze", "--log", "a.wav", "b.wav" }, "it holds audio" },   // what "--log *.wav" gives
        { { "analyze", "--junit", "take1", "b.wav" }, "it holds audio" },
        { { "analyze", "--log", "take2.wav.bak", "b.wav" }, "it holds audio" },
        { { "analyze", "--log", "notes.txt", "b.wav" }, "it holds audio" },
        { { "analyze", "--log", "pipe.wav", "a.wav" }, "is a FIFO" },
        { { "analyze", "--log", "folder", "a.wav" }, "is a folder" },
        { { "analyze", "--log", "null", "a.wav" }, "is a device" },
        { { "analyze", "--log", "missing/log.txt", "a.wav" }, "does not exist" },
        { { "generate", "--seconds", "1", "pipe.wav" }, "is a FIFO" },
        { { "generate", "--seconds", "1", "folder" }, "is a folder" },
        { { "generate", "--seconds", "1", "null" }, "is a device" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.words.joinIntoString (" "));
        const auto result = cli (c.words);
        EXPECT_EQ (result.exitCode, 2) << result.output;
        EXPECT_TRUE (result.output.contains (c.message)) << result.output;
        EXPECT_FALSE (result.output.contains ("Length:")) << "refused before any analysis";
    }

    // The last three are copies of a.wav, so one saved block serves for all four. hard.wav needs
    // no entry because it shares its contents with a.wav.
    for (const auto* name : { "a.wav", "take1", "take2.wav.bak", "take3.wav" })
    {
        juce::MemoryBlock after;
        temp.file (name).loadFileAsData (after);
        EXPECT_TRUE (recording == after) << name;
    }
    // A file renamed over the path would turn the link into a regular file even if its target
    // stayed intact.
    EXPECT_TRUE (temp.file ("soft.txt").isSymbolicLink());

    // The keyword struct is required here because stat is also the name of a function.
    struct stat info
    {};
    ASSERT_EQ (stat (temp.file ("pipe.wav").getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISFIFO (info.st_mode));
    EXPECT_TRUE (temp.file ("folder").isDirectory());
    ASSERT_EQ (stat ("/dev/null", &info), 0);
    // A target reached through the link named null must leave the real device in place, so its
    // type is checked after the run.
    EXPECT_TRUE (S_ISCHR (info.st_mode));
    EXPECT_TRUE (hiddenFiles().isEmpty());

    // A link to a log that may be replaced is followed: the link stays, its file is written.
    temp.file ("old-log.txt").replaceWithText ("old");
    ASSERT_TRUE (temp.file ("old-log.txt").createSymbolicLink (temp.file ("log-link.txt"), false));
    EXPECT_EQ (cli ({ "analyze", "--log", "log-link.txt", "a.wav" }).exitCode, 0);
    EXPECT_TRUE (temp.file ("log-link.txt").isSymbolicLink());
    // The new text is read through the target's own name, which shows that the write went to the
    // linked file and did not only leave the link alone.
    EXPECT_TRUE (temp.file ("old-log.txt").loadFileAsString().startsWith ("Korvex error log started at "));
}

TEST_F (CliSafety, FailedWritesLeaveTheOldFileAndNoTemporary)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime grows a file before main, so a file-size limit of 0 ends even --version";
#endif

    makeTone ("a.wav");
    // The old contents are short texts, not audio, so the targets may be replaced and the failure
    // comes from the write itself.
    temp.file ("log.txt").replaceWithText ("old log");
    temp.file ("tone.wav").replaceWithText ("old tone");

    struct Case
    {
        juce::StringArray words;
        const char* target;
        const char* oldText;
        const char* sizeLimit;
    };

    // A limit of 0 fails every write as on a full disk; 1500 KiB fails a long tone partway.
    const Case cases[] = {
        { { "analyze", "--log", "log.txt", "a.wav" }, "log.txt", "old log", "ulimit -f 0" },
        { { "generate", "--seconds", "5", "tone.wav" }, "tone.wav", "old tone", "ulimit -f 0" },
        { { "generate", "--seconds", "60", "tone.wav" }, "tone.wav", "old tone", "ulimit -f 1500" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.words.joinIntoString (" "));

        const auto limited = cli (c.words, "2>&1", c.sizeLimit);

        // Passing the file-size limit raises SIGXFSZ, which by default ends the process. An exit
        // code of 2 requires the program to survive that and report the failed write.
        EXPECT_EQ (limited.exitCode, 2) << limited.output;
        EXPECT_TRUE (limited.output.contains (temp.file (c.target).getFullPathName())) << limited.output;
        // This is the system's text for EFBIG. The limit applies to regular files and not to
        // pipes, so the message can still be captured.
        EXPECT_TRUE (limited.output.contains ("File too large")) << limited.output;
        EXPECT_EQ (temp.file (c.target).loadFileAsString(), c.oldText);
        EXPECT_TRUE (hiddenFiles().isEmpty()) << hiddenFiles().joinIntoString (", ");
    }

    // The results of a run whose log fails are still printed.
    const auto results = cli ({ "analyze", "--log", "log.txt", "a.wav" }, "2>/dev/null", "ulimit -f 0");
    // With standard error discarded, the output must begin with the summary, so a failed log does
    // not cost the user the results.
    EXPECT_TRUE (results.output.startsWith ("a.wav: Length: ")) << results.output;
}

TEST_F (CliSafety, SignalsLeaveTheOldFileAndNoTemporary)
{
    for (const auto signalNumber : { SIGTERM, SIGINT })
    {
        SCOPED_TRACE (signalNumber);
        const auto target = temp.file ("tone.wav");
        target.replaceWithText ("old tone");

        // Forking here instead of using a shell gives the program's own process id, so the signal
        // reaches it directly.
        const auto pid = fork();
        ASSERT_GE (pid, 0);

        if (pid == 0)
        {
            const auto path = target.getFullPathName();
            // A tone of 1000 minutes is long enough to be still in progress when the signal
            // arrives. On success execl does not return, so the next line runs only if the program
            // could not be started.
            execl (KORVEX_CLI_PATH, KORVEX_CLI_PATH, "generate", "--minutes", "1000", path.toRawUTF8(), (char*) nullptr);
            // _exit skips the exit handlers and buffered output that the child copied from the
            // test program.
            _exit (127);
        }

        // Wait until the new file is on its way, then interrupt it.
        for (int i = 0; i < 1000 && hiddenFiles().isEmpty(); ++i)
            juce::Thread::sleep (5);

        // The wait above ends after at most 1000 times 5 ms, about 5 seconds plus the folder
        // searches. Without this check a program that never began writing would seem to have
        // cleaned up.
        EXPECT_FALSE (hiddenFiles().isEmpty());
        kill (pid, signalNumber);

        int status = 0;
        // Waiting for the process to end comes before the file checks, as it may still be removing
        // its temporary file until then.
        ASSERT_EQ (waitpid (pid, &status, 0), pid);
        // The process must die of the signal itself and not exit with an ordinary code, so that a
        // calling shell can tell that it was interrupted.
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == signalNumber) << status;   // 128 + the signal, to a shell
        EXPECT_EQ (target.loadFileAsString(), "old tone");
        EXPECT_TRUE (hiddenFiles().isEmpty()) << hiddenFiles().joinIntoString (", ");
    }
}

TEST_F (CliSafety, StandardOutputThatCannotBeWrittenIsAnError)
{
    makeTone ("a.wav");

    // The options go in unquoted because "--log -" has to split into two words, which cli would
    // pass as one.
    for (const auto* options : { "--log -", "--json", "" })
    {
        SCOPED_TRACE (options);
        const auto result = runCommand ("cd " + shellWord (temp.getFolder().getFullPathName()) + " && "
                                        + shellWord (KORVEX_CLI_PATH) + " analyze " + options + " a.wav 2>&1 >/dev/full");
        // The order of the redirections matters: 2>&1 first sends errors to the captured output,
        // then only standard output goes to /dev/full, where every write fails for lack of space.
        // Reversed, the message would be lost too.
        EXPECT_EQ (result.exitCode, 2) << result.output;
        EXPECT_TRUE (result.output.contains ("could not write to standard output: No space left on device")) << result.output;
    }

    const auto help = runCommand (shellWord (KORVEX_CLI_PATH) + " --help 2>&1 >/dev/full");
    EXPECT_EQ (help.exitCode, 2) << help.output;
}

TEST_F (CliSafety, InputsThatCannotBeAnalysedSayWhy)
{
    makeTone ("good.wav");
    temp.file ("text.wav").replaceWithText ("not audio at all");
    temp.file ("locked.wav").replaceWithText ("locked");
    ASSERT_TRUE (temp.file ("folder.wav").createDirectory());
    ASSERT_EQ (mkfifo (temp.file ("fifo.wav").getFullPathName().toRawUTF8(), 0644), 0);
    ASSERT_EQ (chmod (temp.file ("locked.wav").getFullPathName().toRawUTF8(), 0), 0);
    // Another user needs to enter the folder and read its files, so it is opened to all; otherwise
    // every input would fail for the same reason.
    ASSERT_EQ (chmod (temp.getFolder().getFullPathName().toRawUTF8(), 0755), 0);

    // As root every file is readable: ask as another user.
    const juce::String asUser = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";

    // The timeout turns a hang into a failure: opening the FIFO for reading would wait for a
    // writer that never comes. good.wav stands last to show that earlier failures do not end the
    // run.
    const auto result = runCommand ("cd " + shellWord (temp.getFolder().getFullPathName()) + " && timeout 20 " + asUser
                                    + shellWord (KORVEX_CLI_PATH) + " analyze --jobs 1 missing.wav folder.wav fifo.wav text.wav "
                                                                    "locked.wav /dev/null good.wav 2>&1");
    EXPECT_EQ (result.exitCode, 2) << result.output;

    const std::pair<const char*, const char*> expected[] = {
        { "missing.wav", "no such file" },
        { "folder.wav", "is a folder" },
        { "fifo.wav", "is a FIFO, not a regular file" },
        { "text.wav", "not an audio format Korvex reads" },
        { "locked.wav", "permission denied" },
    };

    for (const auto& [name, reason] : expected)
        EXPECT_TRUE (result.output.contains (juce::String ("korvex-cli: ") + name + ": " + reason)) << name << "\n"
                                                                                                  << result.output;

    // The six are missing.wav, folder.wav, fifo.wav, text.wav, locked.wav and /dev/null, which
    // leaves good.wav as the only file read.
    EXPECT_TRUE (result.output.endsWith ("Events Total: 0, Files Not Read: 6\n")) << result.output;

    EXPECT_TRUE (result.output.contains ("korvex-cli: /dev/null: is a device, not a regular file")) << result.output;
    EXPECT_TRUE (result.output.contains ("good.wav: Length: 0:00:01.133")) << result.output;

    // This calls the library in the test's own process, with no timeout around it, so openFile
    // must also refuse the FIFO without waiting on it.
    for (const auto* name : { "missing.wav", "folder.wav", "fifo.wav" })
        EXPECT_EQ (openFile (temp.file (name)).reader, nullptr) << name;
}

TEST_F (CliSafety, AnInputIsKnownByItsContentNotItsName)
{
    makeTone ("tone.wav");
    temp.file ("tone.wav").copyFileTo (temp.file ("take1"));
    temp.file ("tone.wav").copyFileTo (temp.file ("take2.wav.bak"));
    // This gives a file with FLAC data under a .wav name, so choosing the reader by extension
    // would pick the wrong one.
    ASSERT_EQ (runCommand ("cd " + shellWord (temp.getFolder().getFullPathName()) + " && flac -s -o flac.wav tone.wav").exitCode, 0);

    for (const auto* detector : { "step", "model" })
    {
        const auto result = cli ({ "analyze", "--detector", detector, "take1", "take2.wav.bak", "flac.wav" });
        EXPECT_EQ (result.exitCode, 0) << result.output;
        // Only the first line is compared, which belongs to take1. Replacing the name in the line
        // for tone.wav makes the two equal if the analysis gave the same result.
        EXPECT_EQ (result.output.removeCharacters ("\r").upToFirstOccurrenceOf ("\n", false, false),
                   cli ({ "analyze", "--detector", detector, "tone.wav" }).output.removeCharacters ("\r")
                       .upToFirstOccurrenceOf ("\n", false, false).replace ("tone.wav", "take1"));
    }
}

TEST_F (CliSafety, AWorkingFolderWhoseNameIsNotUtf8WorksAsAnyOther)
{
    makeTone ("tone.wav");
    // The bytes FF and FE never occur in UTF-8, so printf builds the folder name in the shell.
    // Each step depends on the one before, and the closing ls shows where generate put its file.
    const auto result = runCommand ("cd " + shellWord (temp.getFolder().getFullPathName()) + " && d=\"$(printf 'bad\\377\\376dir')\" && mkdir \"$d\""
                                    + " && cp tone.wav \"$d/a.wav\" && cd \"$d\" && " + shellWord (KORVEX_CLI_PATH) + " analyze a.wav && " + shellWord (KORVEX_CLI_PATH)
                                    + " generate --seconds 1 b.wav && ls");
    EXPECT_EQ (result.exitCode, 0) << result.output;
    EXPECT_TRUE (result.output.startsWith ("a.wav: Length: 0:00:01.133")) << result.output;
    // When its output is not a terminal, ls prints one name per line, so b.wav appears between
    // line breaks after a.wav.
    EXPECT_TRUE (result.output.contains ("\nb.wav\n")) << result.output;
}

TEST_F (CliSafety, FrequencyAtOrAboveHalfTheSampleRateIsAnErrorForThatFile)
{
    makeTone ("a.wav");

    // Half of 44100 is 22050, so the first value tests the boundary itself, which is already
    // refused, and the second a value well above it.
    for (const auto* frequency : { "22050", "30000" })
    {
        const auto result = cli ({ "analyze", "--frequency", frequency, "a.wav" });
        EXPECT_EQ (result.exitCode, 2) << result.output;
        EXPECT_TRUE (result.output.contains (juce::String ("the tone's frequency of ") + frequency
                                             + " Hz is not below half the sample rate of 44100 Hz"))
            << result.output;
        EXPECT_FALSE (result.output.contains ("Errors in File")) << result.output;
    }

    // Only the refusal is ruled out: 22049 is allowed, but the recording need not match that
    // frequency, so the run may still report errors.
    EXPECT_NE (cli ({ "analyze", "--frequency", "22049", "a.wav" }).exitCode, 2);
}

TEST_F (CliSafety, FileNamesCannotForgeOutputOrSteerTheTerminal)
{
    // The name holds line breaks and a false clean result with a total of 0, then the escape
    // sequence with which terminals set the window title. The real file has a click, so the forged
    // and the true results differ.
    const juce::String forged = juce::String ("x\nclean.wav: Length: 0:00:01.133, Samplerate: 44.1 kHz, Sine Frequency: 1000 Hz, "
                                              "Errors in File: 0\nErrors Total: 0\n")
                              + juce::String::charToString (0x1b) + "]0;title" + juce::String::charToString (7) + "y.wav";
    makeTone (forged, 50000, { 20000 });

    const auto result = cli ({ "analyze", "--log", "log.txt", forged }, "2>/dev/null");
    EXPECT_EQ (result.exitCode, 1) << result.output;

    const auto summary = juce::StringArray::fromLines (result.output.trimEnd());
    // One file gives one summary line and one total. A line break printed as it stands would add
    // the forged lines to the count.
    ASSERT_EQ (summary.size(), 2) << result.output;
    EXPECT_TRUE (summary[0].startsWith ("x\\nclean.wav: Length: 0:00:01.133, ")) << summary[0];
    EXPECT_TRUE (summary[0].contains ("\\x1b]0;title\\x07y.wav: Length: ")) << summary[0];
    EXPECT_EQ (summary[1], "Errors Total: 2");
    EXPECT_FALSE (result.output.containsChar (0x1b));

    const auto log = temp.file ("log.txt").loadFileAsString();
    EXPECT_TRUE (log.contains ("New File: x\\nclean.wav: Length: ")) << log;
    EXPECT_FALSE (log.containsChar (0x1b));
    const auto lines = logLines (log);
    // Exactly one line may begin with the total, so a forged one in the log would raise the count
    // to 2.
    EXPECT_EQ (std::count_if (lines.begin(), lines.end(), [] (const auto& line) { return line.startsWith ("Errors Total"); }), 1);
    EXPECT_TRUE (lines.contains ("Errors Total: 2"));

    const auto json = cli ({ "analyze", "--json", forged }, "2>/dev/null");
    // JSON has its own escapes, so a reader gets the exact name back and can open the file, while
    // the text outputs show an escaped form.
    EXPECT_EQ (juce::JSON::parse (json.output)["files"][0]["name"].toString(), forged);
}

TEST_F (CliSafety, MemoryLimitSlowsTheRunButNeverCrashesIt)
{
    if (sanitizedBuild)
        GTEST_SKIP() << "sanitizers reserve far more address space than any limit here allows";

    // The tone has 882000 samples, and with its 39 copies there is enough work to keep up to 16
    // jobs busy at once.
    const auto tone = makeTone ("tone00.wav", 44100 * 20);

    for (int i = 1; i < 40; ++i)
        ASSERT_TRUE (tone.copyFileTo (temp.file ("tone" + juce::String (i).paddedLeft ('0', 2) + ".wav")));

    for (const auto* jobs : { "8", "16" })
    {
        SCOPED_TRACE (jobs);
        // The limit is in KiB and covers the address space of the whole process, so all jobs share
        // it. The shell expands tone*.wav, which therefore stays unquoted.
        const auto result = runCommand ("cd " + shellWord (temp.getFolder().getFullPathName()) + " && ulimit -v 200000 && "
                                        + shellWord (KORVEX_CLI_PATH) + " analyze --jobs " + jobs + " tone*.wav 2>&1");
        EXPECT_EQ (result.exitCode, 0) << result.output;
        // Forty summaries and one total make 41 lines. Standard error is included, so even one
        // warning would break the count.
        EXPECT_EQ (juce::StringArray::fromLines (result.output.trimEnd()).size(), 41) << result.output;
    }
}

TEST_F (CliSafety, JsonNumbersReadBackExactly)
{
    makeTone ("a.wav", 50000, { 20000 });
    const auto result = cli ({ "analyze", "--json", "--frequency", "1000", "a.wav" });
    // The library analyses the same file with the settings the command should use, so the expected
    // values come from the code and not from fixed numbers.
    const auto expected = analyse (temp.file ("a.wav"), { 1000, defaultSensitivity }).result;

    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    // It adds no terminating zero, so the length comes from the returned end pointer.
    const auto shortest = [] (double value) {
        char text[32];
        return juce::String (text, (size_t) (std::to_chars (std::begin (text), std::end (text), value).ptr - text));
    };

    EXPECT_TRUE (result.output.contains ("\"allowedDifference\": " + shortest (expected.allowedDifference) + ",")) << result.output;
    EXPECT_TRUE (result.output.contains ("\"peak\": " + shortest ((double) expected.peak) + ",")) << result.output;
    EXPECT_TRUE (result.output.contains ("\"difference\": " + shortest (expected.listedGlitches[0].difference))) << result.output;
    // A rounded 0.99 or 0.990099 would read back as a different double, so all sixteen digits are
    // required.
    EXPECT_TRUE (result.output.contains ("\"sensitivity\": 0.9900990099009901,")) << result.output;
}
