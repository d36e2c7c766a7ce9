/*
 * Runs korvex-cli through the shell on generated tones and checks its summaries, JUnit XML, HTML
 * pages, progress line and exit code. The CliReports tests run once per detector, and stepRule and
 * totalLine turn that parameter into the wording and counts to expect. makeTone fills the
 * fixture's temporary folder first, then cli or cliOnTerminal runs the command inside it, so
 * relative names in the arguments and the reports resolve there. The last test stands outside the
 * fixture and covers report targets that must be refused before any input is read for analysis.
 */
#include "TestSupport.h"

#include "Engine/Core/ResultFormats.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    class CliReports : public ::testing::TestWithParam<const char*>
    {
    protected:
        TempFolder temp;

        // The && stops the command when the folder cannot be entered, so a test never writes its
        // reports into the folder the test program was started from.
        juce::String inFolder (const juce::String& command) const
        {
            return "cd " + temp.getFolder().getFullPathName().quoted ('\'') + " && " + command;
        }

        // The arguments are raw shell text: a test can append a redirection such as 2>/dev/null,
        // but must itself quote names that hold spaces or shell characters.
        ProcessResult cli (const juce::String& arguments)
        {
            return runCommand (inFolder (juce::String (KORVEX_CLI_PATH).quoted ('\'') + " " + arguments));
        }

        /** The command on a pseudo-terminal, as a person at a terminal runs it: standard
            output and error both reach it, each line ending in CR LF. */
        ProcessResult cliOnTerminal (const juce::String& arguments)
        {
            const auto command = juce::String (KORVEX_CLI_PATH).quoted ('\'') + " " + arguments;
            // With -e, script returns the command's own exit code, which the tests check, and
            // /dev/null takes the typescript. The command sits inside double quotes, so its single
            // quotes survive, but arguments with a double quote or a dollar sign would be changed
            // by the outer shell.
            return runCommand (inFolder ("script -qec " + command.quoted ('"') + " /dev/null"));
        }

        // Each entry of clicks is a sample position, which is the number the reports are later
        // expected to name.
        void makeTone (const juce::String& name, size_t length, const std::vector<size_t>& clicks)
        {
            writeWav (temp.file (name), toneWithClicks (length, clicks), 44100.0, 16);
        }

        // Comparing as juce::String compares the text; two const char* values would compare only
        // their addresses.
        bool stepRule() const { return juce::String (GetParam()) == "step"; }
        juce::String analyzeCommand() const { return juce::String ("analyze --detector ") + GetParam(); }

        /** The last line: the step rule counts two steps per click, the model one event. */
        juce::String totalLine (int clicks) const
        {
            // One click gives "Errors Total: 2" under the step rule and "Events Total: 1" under
            // the model.
            return stepRule() ? "Errors Total: " + juce::String (2 * clicks) : "Events Total: " + juce::String (clicks);
        }
    };

    // The result is null when the file is missing or is not well-formed XML, so a caller must
    // check it before use.
    std::unique_ptr<juce::XmlElement> loadXml (const juce::File& file)
    {
        return juce::XmlDocument::parse (file);
    }
}

TEST_P (CliReports, NamesThatXmlOrATerminalCannotShowAreEscapedEverywhere)
{
    // The click makes every copy a failing file, which is why the run below must exit with 1
    // rather than 0.
    makeTone ("tone.wav", 50000, { 20000 });

    struct Name
    {
        const char* bytes;     // as printf writes them
        const char* escaped;   // as every output shows them
    };

    // The doubled backslashes leave octal escapes for the shell's printf to turn into bytes. In
    // the first row 357 277 276 is EF BF BE, the three-byte UTF-8 pattern for FFFE.
    const Name names[] = { { "a\\357\\277\\276.wav", "a\\ufffe.wav" },   // U+FFFE
                           { "b\\357\\277\\277.wav", "b\\uffff.wav" },   // U+FFFF
                           { "c\\355\\240\\200.wav", "c\\ud800.wav" },   // a surrogate, encoded
                           { "d\\342\\200\\256x.wav", "d\\u202ex.wav" } };   // a right-to-left override

    juce::String copies, operands;

    for (const auto& name : names)
    {
        // The double quotes keep each printf result one word, and the trailing && means the
        // analysis starts only once every copy has been made.
        copies << "cp tone.wav \"$(printf '" << name.bytes << "')\" && ";
        operands << " \"$(printf '" << name.bytes << "')\"";
    }

    const auto result = runCommand (inFolder (copies + juce::String (KORVEX_CLI_PATH).quoted ('\'') + " " + analyzeCommand()
                                              + " --junit report.xml --report pages" + operands + " 2>&1"));
    EXPECT_EQ (result.exitCode, 1) << result.output;

    const auto schema = juce::File (KORVEX_SOURCE_DIR).getChildFile ("tests/junit.xsd");
    // xmllint exits with a non-zero code when the report is malformed or breaks the schema, so the
    // exit code alone decides and the output only explains a failure.
    const auto validation = runCommand (inFolder ("xmllint --noout --schema " + schema.getFullPathName().quoted ('\'') + " report.xml"));
    EXPECT_EQ (validation.exitCode, 0) << validation.output;

    const auto junit = temp.file ("report.xml").loadFileAsString();
    const auto page = temp.file ("pages/index.html").loadFileAsString();

    for (const auto& name : names)
    {
        SCOPED_TRACE (name.escaped);
        EXPECT_TRUE (result.output.contains (name.escaped)) << result.output;
        EXPECT_TRUE (junit.contains (name.escaped));
        EXPECT_TRUE (page.contains (name.escaped));
    }

    // The checks above would still pass if a raw character stood somewhere beside its escaped
    // form, so its absence is tested separately.
    for (const auto* text : { &result.output, &junit, &page })
        EXPECT_FALSE (text->containsChar (0x202e) || text->containsChar (0xfffe) || text->containsChar (0xffff));
}

TEST_P (CliReports, JUnitReportHasOneValidCasePerFileWithFailuresAndErrors)
{
    // A name with characters that XML must escape and one that it cannot hold at all.
    const juce::String cleanName ("clean &<\t>.wav");
    makeTone (cleanName, 50000, {});
    makeTone ("clicks.wav", 50000, { 20000, 30000 });
    temp.file ("text.wav").replaceWithText ("not audio at all");

    // The single quotes keep &, < and > from acting as shell operators and pass the tab through.
    // The exit code must be 2 although clicks.wav alone would give 1: files that cannot be read
    // outrank found clicks.
    const auto result = cli (analyzeCommand() + " --junit report.xml 'clean &<\t>.wav' clicks.wav text.wav missing.wav");
    EXPECT_EQ (result.exitCode, 2) << result.output;

    const auto schema = juce::File (KORVEX_SOURCE_DIR).getChildFile ("tests/junit.xsd");
    const auto validation = runCommand (inFolder ("xmllint --noout --schema " + schema.getFullPathName().quoted ('\'') + " report.xml"));
    EXPECT_EQ (validation.exitCode, 0) << validation.output;

    const auto root = loadXml (temp.file ("report.xml"));
    ASSERT_NE (root, nullptr);
    ASSERT_TRUE (root->hasTagName ("testsuites"));
    ASSERT_EQ (root->getNumChildElements(), 1);
    const auto* suite = root->getChildElement (0);
    EXPECT_EQ (suite->getIntAttribute ("tests"), 4);
    EXPECT_EQ (suite->getIntAttribute ("failures"), 1);
    EXPECT_EQ (suite->getIntAttribute ("errors"), 2);

    // Cases are expected in the order of the arguments, under full paths, with the tab escaped
    // before the name reaches the XML.
    const juce::StringArray expectedNames { escapeControlCharacters (temp.file (cleanName).getFullPathName()),
                                            temp.file ("clicks.wav").getFullPathName(), temp.file ("text.wav").getFullPathName(),
                                            temp.file ("missing.wav").getFullPathName() };
    const juce::StringArray expectedOutcomes { "", "failure", "error", "error" };
    ASSERT_EQ (suite->getNumChildElements(), 4);

    for (int i = 0; i < 4; ++i)
    {
        const auto* testCase = suite->getChildElement (i);
        EXPECT_TRUE (testCase->hasTagName ("testcase"));
        EXPECT_EQ (testCase->getStringAttribute ("name"), expectedNames[i]);
        const auto* outcome = testCase->getFirstChildElement();
        // A passing case has no child element, so a null outcome is mapped to the empty string
        // that stands first in expectedOutcomes.
        EXPECT_EQ (outcome != nullptr ? outcome->getTagName() : juce::String(), expectedOutcomes[i]) << expectedNames[i];

        if (outcome != nullptr && outcome->hasTagName ("error"))
        {
            EXPECT_TRUE (outcome->getStringAttribute ("message").isNotEmpty());
        }
    }

    // The step rule sees two steps per click, the model one event: each listed with its sample.
    const auto* failure = suite->getChildElement (1)->getFirstChildElement();
    const bool step = stepRule();
    EXPECT_EQ (failure->getStringAttribute ("message"), step ? "4 errors" : "2 events");
    juce::StringArray lines;
    // Trimming first keeps line breaks around the text from being counted as extra lines.
    lines.addLines (failure->getAllSubText().trim());
    EXPECT_EQ (lines.size(), step ? 4 : 2) << failure->getAllSubText();
    EXPECT_TRUE (lines[0].contains ("sample 20000")) << lines[0];
    // Each click is a step in and a step back out: the step rule lists 20000, 20001, 30000 and
    // 30001, so its last line names 30001, while the model lists 20000 and 30000.
    EXPECT_TRUE (lines[lines.size() - 1].contains (step ? "sample 30001" : "sample 30000")) << lines[lines.size() - 1];
}

TEST_P (CliReports, QuietPrintsOnlyErrorsAndTheTotalAndNoProgress)
{
    makeTone ("clean.wav", 50000, {});
    makeTone ("clicks.wav", 50000, { 20000 });
    temp.file ("text.wav").replaceWithText ("not audio at all");

    const auto result = cliOnTerminal (analyzeCommand() + " --quiet --jobs 2 clean.wav clicks.wav text.wav");
    EXPECT_EQ (result.exitCode, 2) << result.output;
    // The whole output is compared, so a line for clean.wav or clicks.wav, or any progress escape
    // sequence, would fail the test even though it runs on a terminal.
    EXPECT_EQ (result.output, "korvex-cli: text.wav: not an audio format Korvex reads (WAV, AIFF, FLAC, Ogg-Vorbis)\r\n" + totalLine (1)
                                  + ", Files Not Read: 1\r\n");
}

TEST_P (CliReports, ResultsKeepTheGivenOrderWithOneProgressLineOnlyOnATerminal)
{
    // The first file takes longest, so the others finish before it.
    makeTone ("long.wav", 2000000, {});
    makeTone ("b.wav", 50000, { 20000 });
    makeTone ("c.wav", 50000, {});
    temp.file ("d.wav").replaceWithText ("not audio at all");
    const juce::String files (" long.wav b.wav c.wav d.wav");

    const auto piped = cli (analyzeCommand() + " --jobs 4" + files + " 2>/dev/null");
    EXPECT_FALSE (piped.output.containsAnyOf ("\r\x1b")) << piped.output;
    juce::StringArray lines;
    lines.addLines (piped.output);
    lines.removeEmptyStrings();

    // Going backwards keeps the indexes still to be visited valid after a removal.
    for (int i = lines.size(); --i >= 0;)
        if (lines[i].startsWith ("  "))   // the model's event lines under their file
            lines.remove (i);

    // d.wav has no result: it is named on standard error alone, and counted in the total.
    ASSERT_EQ (lines.size(), 4) << piped.output;
    EXPECT_TRUE (lines[0].startsWith ("long.wav: Length"));
    EXPECT_TRUE (lines[1].startsWith ("b.wav: Length"));
    EXPECT_TRUE (lines[2].startsWith ("c.wav: Length"));
    EXPECT_EQ (lines[3], totalLine (1) + ", Files Not Read: 1");

    const auto shown = cliOnTerminal (analyzeCommand() + " --jobs 4" + files);
    const auto output = shown.output;
    // Timing decides which count is drawn, so either is accepted. The carriage return goes to the
    // start of the line and \x1b[K erases it to the end before the new text.
    EXPECT_TRUE (output.contains ("\r\x1b[K1 of 4 files, ") || output.contains ("\r\x1b[K0 of 4 files, ")) << output;
    EXPECT_TRUE (output.contains (", analysing long.wav")) << output;

    // Starting at -1 lets the first name match at position 0, while a name that is absent gives -1
    // and fails the comparison.
    int previous = -1;

    // d.wav's error on standard error comes just before its line.
    for (const auto* name : { "long.wav: Length", "b.wav: Length", "c.wav: Length", "korvex-cli: " })
    {
        const auto at = output.indexOf (name);
        EXPECT_GT (at, previous) << name << " in " << output;
        previous = at;
    }

    // The progress line is gone once the run ends: nothing after the last clear but results.
    const auto afterLastClear = output.fromLastOccurrenceOf ("\x1b[K", false, false);
    EXPECT_FALSE (afterLastClear.contains (" files, ")) << output;
    EXPECT_TRUE (output.endsWith ("korvex-cli: d.wav: not an audio format Korvex reads (WAV, AIFF, FLAC, Ogg-Vorbis)\r\n" + totalLine (1)
                                  + ", Files Not Read: 1\r\n"))
        << output;
}

INSTANTIATE_TEST_SUITE_P (BothDetectors, CliReports, ::testing::Values ("step", "model"));

TEST (CliReportTargets, AReportThatWouldReplaceAnInputOrCannotBeWrittenIsRefusedBeforeAnyAnalysis)
{
    TempFolder temp;
    writeWav (temp.file ("tone.wav"), toneWithClicks (30000, {}), 44100.0, 16);
    juce::MemoryBlock before, after;
    temp.file ("tone.wav").loadFileAsData (before);

    struct Case
    {
        const char* arguments;
        const char* message;
    };

    // Each row pairs a bad command line with part of its refusal. The first two differ only in the
    // detector, and the fourth gives two outputs the same new file, which must not be created
    // either.
    for (const auto& c : { Case { "--junit tone.wav tone.wav", "it is one of the files to analyse" },
                           Case { "--detector model --junit tone.wav tone.wav", "it is one of the files to analyse" },
                           Case { "--junit no/such/folder/report.xml tone.wav", "will not write the JUnit report" },
                           Case { "--junit report.xml --log report.xml tone.wav", "it is the JUnit report" },
                           Case { "--junit - tone.wav", "--junit writes a file" },
                           Case { "--quiet --json tone.wav", "--quiet leaves out" } })
    {
        const auto result = runCommand ("cd " + temp.getFolder().getFullPathName().quoted ('\'') + " && "
                                        + juce::String (KORVEX_CLI_PATH).quoted ('\'') + " analyze " + c.arguments);
        EXPECT_EQ (result.exitCode, 2) << c.arguments;
        EXPECT_TRUE (result.output.contains (c.message)) << c.arguments << ": " << result.output;
        // The last line of a finished run contains "Total", so its absence shows that the run
        // stopped before giving results.
        EXPECT_FALSE (result.output.contains ("Total")) << c.arguments;
    }

    // Comparing the bytes shows that the recording named as the report was not truncated or
    // rewritten.
    temp.file ("tone.wav").loadFileAsData (after);
    EXPECT_EQ (after, before);
    EXPECT_FALSE (temp.file ("report.xml").exists());
}
