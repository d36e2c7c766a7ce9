/*
 * Checks the analysis report from outside and from within. The Report tests run the command-line
 * program through a shell in a temporary folder, parse the page it leaves as XML, and compare its
 * rows, pictures and excerpts with the program's JSON output or with known fixtures. Across them
 * exit code 1 goes with recordings that have events, and 2 with a file that cannot be read or a
 * report that cannot be written. Tests of replacement and failure take a snapshot of the folder
 * with contentsOf before and after the run. The later tests call the axis, overview, analysis and
 * report functions directly, mainly to show that samples gathered while a FLAC file is opened
 * equal those read normally.
 */
#include "TestSupport.h"

#include "Output/ReportWriter.h"
#include "Pictures/ReportPictures.h"
#include "Runs/FileRun.h"

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <map>
#include <random>

using namespace korvex;
using namespace korvex::test;

namespace
{
    // Quotes a word so that the shell passes it on unchanged. Nothing is special inside single
    // quotes except the quote itself, so each one closes the string, adds an escaped quote and
    // opens it again: it's becomes 'it'\''s'.
    juce::String shellWord (const juce::String& text)
    {
        return "'" + text.replace ("'", "'\\''") + "'";
    }

    // Walks the tree depth first and adds an element before its children, so the results are in
    // document order, which the tests rely on when they match sections and rows by index. The tag
    // "*" matches anything.
    void collect (const juce::XmlElement& element, const juce::String& tag, std::vector<const juce::XmlElement*>& found)
    {
        if (tag == "*" || element.hasTagName (tag))
            found.push_back (&element);

        for (auto* child : element.getChildIterator())
            collect (*child, tag, found);
    }

    // The search includes the root itself and goes on below a match, so nested matches are found
    // too. The pointers belong to the root's tree and are valid only while it lives.
    std::vector<const juce::XmlElement*> elementsNamed (const juce::XmlElement& root, const juce::String& tag)
    {
        std::vector<const juce::XmlElement*> found;
        collect (root, tag, found);
        return found;
    }

    /** Every entry of a folder, hidden ones too, with its kind and bytes (a link by its target). */
    std::map<juce::String, juce::String> contentsOf (const juce::File& folder)
    {
        // A map sorts by name, so two snapshots compare equal whatever order the file system lists
        // the entries in.
        std::map<juce::String, juce::String> contents;

        // Hidden entries are listed because the flag that ignores them is not given; a private
        // working folder left behind would therefore show up. The search does not go into
        // subfolders, which count only as "folder".
        for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
        {
            // The link test comes first because the other tests follow a link: a link to a folder
            // would be recorded as a folder, and one to a file by its target's bytes, hiding that
            // a link had been replaced by a real file.
            if (entry.isSymbolicLink())
                contents[entry.getFileName()] = "link to " + entry.getLinkedTarget().getFullPathName();
            else if (entry.isDirectory())
                contents[entry.getFileName()] = "folder";
            else
                contents[entry.getFileName()] = juce::String (entry.getSize()) + " bytes, " + juce::String (entry.loadFileAsString().hashCode64());
        }

        return contents;
    }

    /** The page parsed as XML, so that anything not well-formed fails the parse. */
    struct Page
    {
        juce::String text;
        std::unique_ptr<juce::XmlElement> root;
        juce::String parseError;

        // A page that does not parse leaves root null and the reason in parseError. The methods
        // below dereference root without a check, so each test asserts it before calling them.
        explicit Page (const juce::File& file) : text (file.loadFileAsString())
        {
            juce::XmlDocument document (text);
            root = document.getDocumentElement();
            parseError = document.getLastParseError();
        }

        /** The sections of the analysed and unreadable files, in order. */
        std::vector<const juce::XmlElement*> fileSections() const
        {
            std::vector<const juce::XmlElement*> sections;

            for (const auto* div : elementsNamed (*root, "div"))
                if (div->getStringAttribute ("class") == "file")
                    sections.push_back (div);

            return sections;
        }

        /** Each event row's cells as text, the header left out. */
        static std::vector<juce::StringArray> eventRows (const juce::XmlElement& section)
        {
            std::vector<juce::StringArray> rows;

            for (const auto* table : elementsNamed (section, "table"))
                if (table->getStringAttribute ("class") == "events")
                    for (const auto* row : elementsNamed (*table, "tr"))
                        if (row->getChildByName ("td") != nullptr)
                        {
                            juce::StringArray cells;

                            for (const auto* cell : elementsNamed (*row, "td"))
                                cells.add (cell->getAllSubText());

                            rows.push_back (cells);
                        }

            return rows;
        }

        /** The summary's rows of cells, the header left out. */
        std::vector<std::vector<const juce::XmlElement*>> summaryRows() const
        {
            std::vector<std::vector<const juce::XmlElement*>> rows;

            for (const auto* table : elementsNamed (*root, "table"))
                if (table->getStringAttribute ("class") == "summary")
                    for (const auto* row : elementsNamed (*table, "tr"))
                        if (row->getChildByName ("td") != nullptr)
                            rows.push_back (elementsNamed (*row, "td"));

            return rows;
        }

        /** The element with this id, or null. */
        const juce::XmlElement* withId (const juce::String& id) const
        {
            // Gives the first match in document order. The pointer can be compared with those from
            // fileSections, since both point into the same tree.
            for (const auto* element : elementsNamed (*root, "*"))
                if (element->getStringAttribute ("id") == id)
                    return element;

            return nullptr;
        }

        // The src of each image below the element, in document order and with duplicates kept, so
        // the size of the list is the number of pictures shown.
        static juce::StringArray pictures (const juce::XmlElement& element)
        {
            juce::StringArray sources;

            for (const auto* image : elementsNamed (element, "img"))
                sources.add (image->getStringAttribute ("src"));

            return sources;
        }
    };

    // GoogleTest makes a new fixture for each test, so each has its own temporary folder and no
    // report of one test is seen by another.
    class Report : public ::testing::Test
    {
    protected:
        TempFolder temp;

        // Builds cd 'folder' && limits && 'program' 'word' ... redirections and runs it in one
        // shell, so relative names in the words lie in the temporary folder. The limits are a
        // shell command run just before the program, such as ulimit, and bind only this shell and
        // what it starts; the default, true, does nothing. Limits and redirections go in unquoted
        // because the shell must interpret them, while the words are quoted one by one.
        ProcessResult cli (const juce::StringArray& words, const juce::String& redirections = "2>&1", const juce::String& limits = "true")
        {
            juce::String command = "cd " + shellWord (temp.getFolder().getFullPathName()) + " && " + limits + " && " + shellWord (KORVEX_CLI_PATH);

            for (const auto& word : words)
                command << " " << shellWord (word);

            return runCommand (command + " " + redirections);
        }

        /** Every picture the section shows exists beside the page and decodes; returns how many. */
        int checkPictures (const juce::XmlElement& section, const juce::File& folder)
        {
            const auto sources = Page::pictures (section);

            for (const auto& source : sources)
            {
                SCOPED_TRACE (source);
                // Without a slash, backslash or colon the source can be neither a path into
                // another folder nor an address with a scheme, so the page keeps its pictures when
                // the whole folder is moved.
                EXPECT_FALSE (source.containsAnyOf ("/:\\")) << "a picture lies beside the page";
                const auto image = juce::ImageFileFormat::loadFrom (folder.getChildFile (source));
                EXPECT_TRUE (image.isValid());
                EXPECT_GT (image.getWidth(), 500);
            }

            return sources.size();
        }
    };

    /** 4 s of 1 kHz at 48 kHz, 24 bits, with one glitch of each kind the model tells apart, 0.5 s apart. */
    std::vector<float> toneWithEveryGlitch()
    {
        constexpr double rate = 48000.0;
        // Turns seconds into a sample index, cutting off any fraction: 4.0 s is 192000.
        const auto at = [] (double seconds) { return (size_t) (seconds * rate); };
        std::vector<float> samples (at (4.0));
        // The seed is fixed so that the burst is the same in each run and the fixture's events do
        // not vary.
        std::minstd_rand noise (7);
        std::uniform_real_distribution<float> burst (-0.1f, 0.1f);

        // The offset between a sample and the tone's own time is 0 up to 0.8 s, then 1, then 0
        // again from 1.3 s because the repeat cancels the drop, and 10 from 3.3 s to the end.
        for (size_t n = 0; n < samples.size(); ++n)
        {
            // Where the tone is in its own time: a drop skips a sample, a repeat plays one twice, a loss skips ten.
            auto index = (double) n + (n >= at (0.8) ? 1 : 0) - (n >= at (1.3) ? 1 : 0) + (n >= at (3.3) ? 10 : 0);
            // From 2.3 s on the level is about 1 dB higher and stays so. The peak is then 0.5 *
            // 1.122 = 0.561, so the step does not clip.
            const auto gain = n >= at (2.3) ? 1.122 : 1.0;
            samples[n] = (float) (0.5 * gain * std::sin (twoPi * 1000.0 * index / rate + 0.3));

            // A click: one sample is off by 0.2 and the tone around it is untouched.
            if (n == at (0.3))
                samples[n] += 0.2f;

            // A dropout of 240 samples, 5 ms, after which the tone goes on as if it had not been
            // interrupted.
            if (n >= at (1.8) && n < at (1.8) + 240)
                samples[n] = 0.0f;

            // Noise of up to 0.1 either way is laid over the tone for 96 samples, 2 ms.
            if (n >= at (2.8) && n < at (2.8) + 96)
                samples[n] += burst (noise);
        }

        return samples;
    }
}

// The JSON output of a first run is the reference for the report of a second run with the same
// detector, so the test does not need to know how many events the model makes of each glitch, only
// that there are at least seven. An unreadable second file shows that the report is still written
// in full for the first.
TEST_F (Report, ModelReportHasOneRowPictureAndExcerptPerEvent)
{
    writeAudioFile (temp.file ("glitches.wav"), { toneWithEveryGlitch() }, 48000.0, 24);
    temp.file ("bad.wav").replaceWithText ("not audio");

    // Standard error is dropped here, since any message mixed into the output would break the JSON
    // parse.
    const auto json = juce::JSON::parse (cli ({ "analyze", "--detector", "model", "--json", "glitches.wav" }, "2>/dev/null").output);
    const auto& events = *json["files"][0]["channels"][0]["events"].getArray();
    ASSERT_GE (events.size(), 7) << "the fixture's glitches each make an event";

    // The unreadable file makes the exit code 2, although the other file is analysed and has
    // events, which alone would give 1.
    const auto run = cli ({ "analyze", "--detector", "model", "--report", "out", "--excerpts", "glitches.wav", "bad.wav" });
    EXPECT_EQ (run.exitCode, 2) << run.output;

    const auto folder = temp.file ("out");
    const Page page (folder.getChildFile ("index.html"));
    ASSERT_NE (page.root, nullptr) << page.parseError;
    // The page must stand alone: no script, and no address that would fetch something from a
    // network.
    EXPECT_FALSE (page.text.containsIgnoreCase ("<script"));
    EXPECT_FALSE (page.text.containsIgnoreCase ("http"));

    const auto sections = page.fileSections();
    ASSERT_EQ (sections.size(), 2u);

    const auto rows = Page::eventRows (*sections[0]);
    // An assertion rather than an expectation, because the loop below indexes the events by row.
    ASSERT_EQ (rows.size(), (size_t) events.size());

    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE (i);
        const auto& event = events[(int) i];
        // Cells are compared with the JSON values as text, so the page must show time and position
        // with the same digits as the command does.
        EXPECT_EQ (rows[i][1], event["time"].toString());
        EXPECT_EQ (rows[i][2], event["position"].toString());
        EXPECT_EQ (rows[i][4], event["type"].toString());

        // Files and events are numbered from 1 in the names, so row 0 of the first file belongs to
        // file1-event1.wav.
        const auto excerpt = openFile (folder.getChildFile ("file1-event" + juce::String (i + 1) + ".wav"));
        ASSERT_NE (excerpt.reader, nullptr);
        EXPECT_EQ (excerpt.reader->sampleRate, 48000.0);
        // The excerpt keeps the source's rate, bit depth and channel count.
        EXPECT_EQ (excerpt.reader->bitsPerSample, 24u);
        EXPECT_EQ (excerpt.reader->numChannels, 1u);
        // 2 ms at 48 kHz are 96 samples, so with both sides an excerpt has at least 192; the upper
        // bound of one second shows that it is not the whole recording.
        EXPECT_GE (excerpt.length, 2u * 96u);   // 2 ms each side
        EXPECT_LT (excerpt.length, 48000u);
    }

    // The overview and one picture per event.
    EXPECT_EQ (checkPictures (*sections[0], folder), events.size() + 1);

    // The unreadable file is named with the reason the command gives.
    EXPECT_EQ (sections[1]->getChildByName ("h2")->getAllSubText(), "bad.wav");
    // The reason is cut out of the command's own message: what follows "bad.wav: " up to the end
    // of that line. It must not be empty, or the search for it in the page would succeed without
    // proving anything.
    const auto reason = run.output.fromFirstOccurrenceOf ("bad.wav: ", false, false).upToFirstOccurrenceOf ("\n", false, false);
    EXPECT_TRUE (reason.isNotEmpty()) << run.output;
    EXPECT_TRUE (sections[1]->getAllSubText().contains (reason)) << sections[1]->getAllSubText();
    EXPECT_TRUE (Page::pictures (*sections[1]).isEmpty());
}

// Four files cover the kinds of summary row: a recording with glitches, one whose second channel
// is silent, one without events and one that cannot be read. The rows and the sections must both
// follow the order of the command line.
TEST_F (Report, ThePageOpensWithASummaryOfEachFileLinkedToItsSectionAndEachOverviewHasALegend)
{
    writeAudioFile (temp.file ("glitches.wav"), { toneWithEveryGlitch() }, 48000.0, 24);
    const auto tone = makeSine (96000, 997.0, 48000.0, 0.5, 0.0);
    // The second channel is all zeros and as long as the first, which is 2 s of tone.
    writeAudioFile (temp.file ("second silent.wav"), { tone, std::vector<float> (tone.size(), 0.0f) }, 48000.0, 16);
    writeAudioFile (temp.file ("clean.wav"), { tone }, 48000.0, 16);
    temp.file ("bad.wav").replaceWithText ("not audio");
    const juce::StringArray names { "glitches.wav", "second silent.wav", "clean.wav", "bad.wav" };

    // How many events of each type the model finds in the first file, as "type (count)".
    const auto json = juce::JSON::parse (cli ({ "analyze", "--detector", "model", "--json", "glitches.wav" }, "2>/dev/null").output);
    // Counted from the JSON output, so that the summary and the legend are each checked against a
    // source other than the page itself.
    std::map<juce::String, int> counts;

    for (const auto& event : *json["files"][0]["channels"][0]["events"].getArray())
        ++counts[event["type"].toString()];

    ASSERT_GE (counts.size(), 5u) << "the fixture's glitches are of many types";

    auto words = juce::StringArray { "analyze", "--detector", "model", "--report", "out" };
    words.addArray (names);
    EXPECT_EQ (cli (words).exitCode, 2);

    const Page page (temp.file ("out/index.html"));
    ASSERT_NE (page.root, nullptr) << page.parseError;
    const auto rows = page.summaryRows();
    const auto sections = page.fileSections();
    // Both sizes are asserted because the loops below use one index for the rows, the sections and
    // the names.
    ASSERT_EQ (rows.size(), 4u);
    ASSERT_EQ (sections.size(), 4u);

    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE (names[(int) i]);
        const auto* link = rows[i][0]->getChildByName ("a");
        ASSERT_NE (link, nullptr);
        EXPECT_EQ (link->getAllSubText(), names[(int) i]);

        // The link leads to the file's own section.
        const auto target = link->getStringAttribute ("href");
        // The href must be a fragment; without its leading # it is the id to look up. The pointers
        // are then compared, so the id has to sit on the very section of this file and not on
        // something inside it.
        ASSERT_TRUE (target.startsWith ("#"));
        EXPECT_EQ (page.withId (target.substring (1)), sections[i]);
        EXPECT_EQ (sections[i]->getChildByName ("h2")->getAllSubText(), names[(int) i]);
    }

    // The cells by column: 0 the link, 1 the channels, 2 the frequency, 3 and 4 levels in dBFS, 5
    // the events by type, 6 the verdict.
    const auto cell = [&] (size_t row, int column) { return rows[row][(size_t) column]->getAllSubText(); };
    // An unreadable file has no channel count, so its cell is empty rather than 0.
    const juce::StringArray channels { "1", "2", "1", "" }, verdicts { "fail", "fail", "pass", "not analysed" };

    for (size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ (cell (i, 1), channels[(int) i]);
        EXPECT_EQ (cell (i, 6), verdicts[(int) i]);
    }

    EXPECT_TRUE (cell (0, 2).endsWith (" Hz") && cell (0, 3).endsWith (" dBFS") && cell (0, 4).endsWith (" dBFS")) << cell (0, 2);
    EXPECT_TRUE (cell (1, 2).endsWith ("no tone")) << "the second channel's line: " << cell (1, 2);
    EXPECT_EQ (cell (2, 5), "none");

    // Events by type: "2 click, 1 drop, ..."; and the overview's legend: "click (2)", ...
    std::map<juce::String, int> summarised, inLegend;

    // Each part is cut at its first space: "2 click" gives the key "click" and, from its leading
    // digits, the value 2. Cutting only at the first space keeps type names of several words
    // whole.
    for (const auto& part : juce::StringArray::fromTokens (cell (0, 5), ",", ""))
        summarised[part.trim().fromFirstOccurrenceOf (" ", false, false)] = part.trim().getIntValue();

    for (const auto* entry : elementsNamed (*sections[0], "span"))
        if (entry->getStringAttribute ("class") == "entry")
        {
            const auto text = entry->getAllSubText();
            // The legend has the parts the other way round: "click (2)" gives the key "click" from
            // before the bracket and the value 2 from after it.
            inLegend[text.upToFirstOccurrenceOf (" (", false, false)] = text.fromFirstOccurrenceOf ("(", false, false).getIntValue();
        }

    // Comparing whole maps finds a missing or surplus type as well as a wrong count.
    EXPECT_EQ (summarised, counts);
    EXPECT_EQ (inLegend, counts);
}

// Uses a file name made of characters that have a meaning in HTML, and checks it twice: the parsed
// heading must give the name back, and the raw text must hold the expected escapes.
TEST_F (Report, StepRuleReportListsEachErrorAndShowsNamesAsText)
{
    const juce::String name ("a<b>&\"c'.wav");
    writeWav (temp.file (name), toneWithClicks (44100, { 10000, 30000 }), 44100.0, 16);

    // The "--" ends the options, so that what follows is taken as a file name whatever it looks
    // like.
    const auto run = cli ({ "analyze", "--detector", "step", "--report", "out", "--", name });
    EXPECT_EQ (run.exitCode, 1) << run.output;

    const auto folder = temp.file ("out");
    const Page page (folder.getChildFile ("index.html"));
    ASSERT_NE (page.root, nullptr) << page.parseError;

    const auto sections = page.fileSections();
    ASSERT_EQ (sections.size(), 1u);
    EXPECT_EQ (sections[0]->getChildByName ("h2")->getAllSubText(), name);
    EXPECT_TRUE (page.text.contains ("a&lt;b&gt;&amp;&quot;c&#39;.wav"));

    // Each click makes two errors: the step into it and the step out of it; the log's positions.
    const auto rows = Page::eventRows (*sections[0]);
    // Two clicks give four rows: samples 10000 and 10001 for the first, 30000 and 30001 for the
    // second.
    ASSERT_EQ (rows.size(), 4u);
    EXPECT_EQ (rows[0][2], "10000");
    EXPECT_EQ (rows[1][2], "10001");
    EXPECT_EQ (rows[3][2], "30001");
    EXPECT_EQ (rows[0][4], "step");
    // Four event pictures and the overview make five.
    EXPECT_EQ (checkPictures (*sections[0], folder), 5);
    EXPECT_FALSE (folder.getChildFile ("file1-event1.wav").exists()) << "excerpts only when asked";
}

// The cap applies to pictures and not to rows, so the two counts must differ for a file with more
// than 200 events.
TEST_F (Report, PicturesAreCappedPerFileAndTheRestListed)
{
    // 250 clicks 10 ms apart: 250 events.
    auto samples = makeSine (44100 * 3, 1000.0, 44100.0, 0.5, 0.3);

    // The first click is at sample 4410 and the last at 4410 + 249 * 441 = 114219, well inside the
    // 132300 samples, so none is lost at an edge.
    for (size_t i = 0; i < 250; ++i)
        samples[4410 + i * 441] += 0.2f;

    writeWav (temp.file ("many.wav"), samples, 44100.0, 24);

    const auto run = cli ({ "analyze", "--detector", "model", "--report", "out", "many.wav" });
    EXPECT_EQ (run.exitCode, 1) << run.output;

    const Page page (temp.file ("out/index.html"));
    ASSERT_NE (page.root, nullptr) << page.parseError;
    const auto& section = *page.fileSections().at (0);
    EXPECT_EQ (Page::eventRows (section).size(), 250u);
    // The 200 event pictures plus the overview, which does not count towards the cap.
    EXPECT_EQ (Page::pictures (section).size(), 201);
    EXPECT_TRUE (section.getAllSubText().contains ("first 200 of 250")) << section.getAllSubText();
    // The pair of names pins the limit from both sides: picture 200 is there and 201 is not.
    EXPECT_TRUE (temp.file ("out/file1-event200.png").existsAsFile());
    EXPECT_FALSE (temp.file ("out/file1-event201.png").exists());
}

// The targets are a plain file, a folder below a plain file, the plain file again with the other
// detector, and a folder in which the report's page would overwrite the recording being analysed.
TEST_F (Report, UnusableTargetsFailBeforeAnythingIsWritten)
{
    writeWav (temp.file ("a.wav"), toneWithClicks (44100, { 10000 }), 44100.0, 16);
    temp.file ("plain.txt").replaceWithText ("keep");
    // A recording that happens to carry the page's name, in the report's folder.
    temp.file ("shared").createDirectory();
    writeWav (temp.file ("shared/index.html"), toneWithClicks (44100, { 10000 }), 44100.0, 16);
    // Kept to show afterwards that the recording was not overwritten.
    const auto recording = temp.file ("shared/index.html").loadFileAsString();

    for (const auto& words : std::vector<juce::StringArray> { { "analyze", "--report", "plain.txt", "a.wav" },
                                                              { "analyze", "--report", "plain.txt/sub", "a.wav" },
                                                              { "analyze", "--detector", "model", "--report", "plain.txt", "a.wav" },
                                                              { "analyze", "--report", "shared", "shared/index.html" } })
    {
        SCOPED_TRACE (words.joinIntoString (" "));
        const auto result = cli (words);
        EXPECT_EQ (result.exitCode, 2) << result.output;
        EXPECT_TRUE (result.output.contains ("korvex-cli: ")) << result.output;
    }

    EXPECT_EQ (temp.file ("plain.txt").loadFileAsString(), "keep");
    EXPECT_EQ (temp.file ("shared/index.html").loadFileAsString(), recording);
    // Among the entries that are not hidden only the recording itself may remain.
    EXPECT_EQ (temp.file ("shared").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1)
        << "what the failed report added is taken back";
    // Excerpts go into the report's folder, so asking for them without a report is an error.
    EXPECT_EQ (cli ({ "analyze", "--excerpts", "a.wav" }).exitCode, 2);
}

// Goes through three states of one folder: a report with excerpts and a foreign file, the same
// after a run whose writes fail, and the report of another recording. The second must equal the
// first exactly, and the third keeps only the foreign file from before.
TEST_F (Report, AnExistingFolderKeepsItsOtherFilesAndAFailedWriteLeavesItAsItWas)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime grows a file before main, so a file-size limit ends the program early";
#endif

    writeWav (temp.file ("a.wav"), toneWithClicks (44100, { 10000 }), 44100.0, 16);
    // This recording has more clicks than the other, so its report has pictures and excerpts that
    // the later, smaller one must remove.
    writeWav (temp.file ("b.wav"), toneWithClicks (44100, { 10000, 30000 }), 44100.0, 16);
    const auto folder = temp.file ("out");
    ASSERT_EQ (cli ({ "analyze", "--report", "out", "--excerpts", "b.wav" }).exitCode, 1);
    folder.getChildFile ("notes.txt").replaceWithText ("mine");
    const auto before = contentsOf (folder);

    // Every write fails as on a full disk: the old report stays whole, nothing is added, nothing is left behind.
    const auto limited = cli ({ "analyze", "--report", "out", "a.wav" }, "2>&1", "ulimit -f 0");
    EXPECT_EQ (limited.exitCode, 2) << limited.output;
    EXPECT_TRUE (limited.output.contains ("File too large")) << limited.output;
    // The snapshot covers hidden entries, links, sizes and content, so a leftover working folder
    // or a half-replaced picture would be noticed.
    EXPECT_EQ (contentsOf (folder), before);

    // The next report replaces the old one whole: its excerpts and second picture go too.
    const auto run = cli ({ "analyze", "--report", "out", "a.wav" });
    EXPECT_EQ (run.exitCode, 1) << run.output;
    EXPECT_EQ (folder.getChildFile ("notes.txt").loadFileAsString(), "mine");
    EXPECT_TRUE (folder.getChildFile ("index.html").loadFileAsString().contains ("a.wav"));
    EXPECT_TRUE (folder.getChildFile ("file1-overview.png").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("file1-event1.wav").exists());
    EXPECT_FALSE (folder.getChildFile ("file1-event3.png").exists());
}

// Two halves. First, names the report needs are taken by links or files that are not its own: the
// run must refuse and change nothing. Then a genuine report has two of its files swapped for
// links: the run must succeed, put real files in their place and leave the links' targets alone.
TEST_F (Report, NeverWritesThroughALinkNorReplacesAFileItDidNotWrite)
{
    writeWav (temp.file ("a.wav"), toneWithClicks (44100, { 10000 }), 44100.0, 16);
    writeWav (temp.file ("recording.wav"), toneWithClicks (44100, {}), 44100.0, 16);
    temp.file ("outside.txt").replaceWithText ("outside");

    // One way of preparing the folder, with the words that name it in a failure message.
    struct Case
    {
        const char* what;
        std::function<void (const juce::File& folder)> prepare;
    };

    // Makes an entry in the folder that points at a file outside it. The assertion inside ends
    // only this lambda, not the test that calls it.
    const auto link = [&] (const juce::File& folder, const char* name, const char* target) {
        ASSERT_TRUE (temp.file (target).createSymbolicLink (folder.getChildFile (name), true));
    };

    // The run below asks for excerpts in all cases, because only then is the name in the third
    // case one that the report would write.
    for (const auto& row : { Case { "the page is a link out of the folder", [&] (auto& f) { link (f, "index.html", "outside.txt"); } },
                             Case { "a picture's name is a link to a recording", [&] (auto& f) { link (f, "file1-overview.png", "recording.wav"); } },
                             Case { "a recording has an excerpt's name", [&] (auto& f) { temp.file ("recording.wav").copyFileTo (f.getChildFile ("file1-event1.wav")); } },
                             Case { "the page is one of the user's own", [&] (auto& f) { f.getChildFile ("index.html").replaceWithText ("my page"); } } })
    {
        SCOPED_TRACE (row.what);
        const auto folder = temp.file ("out");
        // Each case starts from an empty folder. The deletion does not follow links by default, so
        // the files that the previous case linked to survive.
        folder.deleteRecursively();
        folder.createDirectory();
        row.prepare (folder);
        const auto before = contentsOf (folder);

        const auto result = cli ({ "analyze", "--report", "out", "--excerpts", "a.wav" });
        EXPECT_EQ (result.exitCode, 2) << result.output;
        EXPECT_TRUE (result.output.contains ("which Korvex did not write and will not replace")) << result.output;
        // A link is recorded by its target, so one replaced by a file would show here even if the
        // content were the same.
        EXPECT_EQ (contentsOf (folder), before);
    }

    EXPECT_EQ (temp.file ("outside.txt").loadFileAsString(), "outside");

    // A link put in place of a file of Korvex's own report is replaced itself, never written through.
    const auto folder = temp.file ("out");
    folder.deleteRecursively();
    ASSERT_EQ (cli ({ "analyze", "--report", "out", "a.wav" }).exitCode, 1);
    // The real file goes first, so that the link takes a free name.
    folder.getChildFile ("index.html").deleteFile();
    link (folder, "index.html", "outside.txt");
    folder.getChildFile ("file1-overview.png").deleteFile();
    link (folder, "file1-overview.png", "recording.wav");
    // Read before the run; written through the link, the picture would have replaced these bytes.
    const auto recording = temp.file ("recording.wav").loadFileAsString();

    EXPECT_EQ (cli ({ "analyze", "--report", "out", "a.wav" }).exitCode, 1);
    EXPECT_EQ (temp.file ("outside.txt").loadFileAsString(), "outside");
    EXPECT_EQ (temp.file ("recording.wav").loadFileAsString(), recording);
    // Reading the page alone would not tell a real file from a link to one, so the kind of entry
    // is checked too.
    EXPECT_FALSE (folder.getChildFile ("index.html").isSymbolicLink());
    EXPECT_FALSE (folder.getChildFile ("file1-overview.png").isSymbolicLink());
    EXPECT_TRUE (folder.getChildFile ("index.html").loadFileAsString().startsWith ("<!DOCTYPE html>"));
}

TEST_F (Report, AReportEndedBySignalLeavesTheFolderAsItWas)
{
    // Two hundred events to draw keep the report busy for a while after its private folder appears.
    std::vector<size_t> clicks;

    // The clicks are 4410 samples, 100 ms, apart. The last is at 882000, and the file goes on for
    // another 44100 samples after it.
    for (size_t n = 1; n <= 200; ++n)
        clicks.push_back (n * 4410);

    writeWav (temp.file ("many.wav"), toneWithClicks (200 * 4410 + 44100, clicks), 44100.0, 16);
    writeWav (temp.file ("a.wav"), toneWithClicks (44100, { 10000 }), 44100.0, 16);
    ASSERT_EQ (cli ({ "analyze", "--report", "old", "a.wav" }).exitCode, 1);
    const auto before = contentsOf (temp.file ("old"));

    // The first folder already holds a report, which must survive. The second lacks its parent as
    // well, so the program has to make two folders and take both back.
    for (const auto* folder : { "old", "new/deeper" })
    {
        SCOPED_TRACE (folder);
        // The program runs in the background, and the loop waits for its hidden working folder to
        // appear, so the signal arrives in the middle of the work. The cd ends with a semicolon
        // and not with &&, so that only the program is put in the background and $! is its own
        // process id. The kill -0 ends the waiting if the program is gone already; otherwise the
        // loop would never end.
        const auto script = "cd " + shellWord (temp.getFolder().getFullPathName()) + " || exit 2; " + shellWord (KORVEX_CLI_PATH)
                          + " analyze --detector model --excerpts --report " + folder + " many.wav >/dev/null 2>&1 & run=$!; "
                          + "until ls -d " + folder + "/.korvex-report-* >/dev/null 2>&1; do kill -0 $run 2>/dev/null || break; sleep 0.01; done; "
                          + "kill -TERM $run; wait $run; echo \"exit $?\"";
        const auto result = runCommand (script);
        // A shell reports a process ended by a signal as 128 plus its number, and SIGTERM is 15,
        // so 143. A program that finished before the signal would give its normal exit code and
        // fail here.
        EXPECT_TRUE (result.output.contains ("exit 143")) << result.output;
    }

    EXPECT_EQ (contentsOf (temp.file ("old")), before);
    EXPECT_FALSE (temp.file ("new").exists()) << "the folders the report made are taken back";
}

// First records what each report leaves when it runs alone, then starts both together and requires
// the folder to equal one of the two records, never a mixture.
TEST_F (Report, TwoReportsIntoOneFolderAtOnceEachLeaveItWhole)
{
    writeWav (temp.file ("a.wav"), toneWithClicks (44100, { 10000 }), 44100.0, 16);
    writeWav (temp.file ("b.wav"), toneWithClicks (88200, { 10000, 30000, 50000, 70000 }), 44100.0, 16);
    const auto cliPath = shellWord (KORVEX_CLI_PATH);
    // The two differ in their number of events and in having excerpts, so files left over from one
    // would stand out beside the other.
    const juce::StringArray aWords { "analyze", "--detector", "model", "--report", "out", "a.wav" };
    const juce::StringArray bWords { "analyze", "--detector", "model", "--report", "out", "--excerpts", "b.wav" };

    // Each report alone, to compare with.
    std::map<juce::String, std::map<juce::String, juce::String>> alone;

    for (const auto& words : { aWords, bWords })
    {
        ASSERT_EQ (cli (words).exitCode, 1);
        alone[words.contains ("b.wav") ? "b.wav" : "a.wav"] = contentsOf (temp.file ("out"));
        // Cleared so that the second report is recorded without anything of the first, and the
        // attempts below start without a folder.
        temp.file ("out").deleteRecursively();
    }

    // Several attempts, since the order in which the two finish can vary. The folder is not
    // cleared between them, so from the second attempt on both replace an existing report.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        SCOPED_TRACE (attempt);
        juce::String both = "cd " + shellWord (temp.getFolder().getFullPathName()) + " || exit 2; (";

        for (const auto& words : { aWords, bWords })
        {
            both << cliPath;

            for (const auto& word : words)
                both << " " << shellWord (word);

            both << " & ";
        }

        // A plain wait returns 0 whatever the jobs returned, so this shows only that the shell got
        // through; the reports themselves are judged by their files.
        ASSERT_EQ (runCommand (both + "wait) >/dev/null 2>&1").exitCode, 0);

        // Whichever came last is there whole, and nothing of the other: every file as it
        // was when that report ran alone (the page but for the time it was written).
        const auto folder = temp.file ("out");
        const auto page = folder.getChildFile ("index.html").loadFileAsString();
        // The page names the recording it was made from, which tells whose record to compare with.
        const auto& expected = alone[page.contains ("b.wav") ? "b.wav" : "a.wav"];
        auto found = contentsOf (folder);
        ASSERT_EQ (found.count ("index.html"), 1u);
        // The page is removed from both sides of the comparison because its time of writing
        // differs; that it exists has just been asserted.
        found.erase ("index.html");
        auto expectedFiles = expected;
        expectedFiles.erase ("index.html");
        EXPECT_EQ (found, expectedFiles);
    }
}

// Renders the page in a real browser and counts coloured pixels, which catches pictures that exist
// and decode but do not show in the page.
TEST_F (Report, ABrowserShowsThePageWithItsPictures)
{
    const juce::File chromium ("/usr/bin/chromium");

    if (! chromium.existsAsFile())
        GTEST_SKIP() << "needs Debian's chromium (scripts/install-deps.sh installs it)";

    writeAudioFile (temp.file ("glitches.wav"), { toneWithEveryGlitch() }, 48000.0, 24);
    ASSERT_EQ (cli ({ "analyze", "--detector", "model", "--report", "out", "glitches.wav" }).exitCode, 1);

    // The screenshot goes outside the temporary folder, so that it can still be looked at after
    // the test.
    const auto shot = juce::File (KORVEX_ARTIFACTS_DIR).getChildFile ("report-page.png");
    shot.getParentDirectory().createDirectory();
    // An old screenshot must go first, or a browser that failed to start would seem to have
    // rendered the page.
    shot.deleteFile();

    const auto page = juce::URL (temp.file ("out/index.html")).toString (false);
    // The profile lies in the temporary folder, so the run neither depends on a user's own profile
    // nor changes it.
    const auto browser = runCommand (shellWord (chromium.getFullPathName()) + " --headless --no-sandbox --disable-gpu --hide-scrollbars"
                                     + " --user-data-dir=" + shellWord (temp.file ("profile").getFullPathName())
                                     + " --window-size=1280,1400 --screenshot=" + shellWord (shot.getFullPathName()) + " " + shellWord (page) + " 2>&1");
    const auto image = juce::ImageFileFormat::loadFrom (shot);
    ASSERT_TRUE (image.isValid()) << browser.output;

    // The pictures' sample colour shows only where a picture loaded; a blank page is all white.
    int pictured = 0, inked = 0;
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto colour = pixels.getPixelColour (x, y);
            // Counts pixels that are clearly darker than the white background, whatever their
            // colour.
            inked += colour.getBrightness() < 0.9f ? 1 : 0;
            // Each channel may be up to 23 away from the colour sought, which allows for smoothed
            // edges.
            pictured += std::abs (colour.getRed() - 0x1f) < 24 && std::abs (colour.getGreen() - 0x4e) < 24 && std::abs (colour.getBlue() - 0x9c) < 24 ? 1 : 0;
        }

    const auto area = image.getWidth() * image.getHeight();
    // At the window's 1280 by 1400 pixels these bounds are 89600 dark pixels, 5 percent, and 35840
    // in the pictures' colour, 2 percent.
    EXPECT_GT (inked, area / 20) << "the page rendered";
    EXPECT_GT (pictured, area / 50) << "its pictures loaded; see " << shot.getFullPathName();
}

// Tries 48 limits from 99 down to 1e-10, each with an axis about zero and one from zero. Labels
// must be short, differ from each other, and read back as the value of their tick.
TEST (ReportPictures, ValueAxisTicksTellTheirValuesApartAtEveryScale)
{
    // "-2×10⁻⁵" back to a number.
    const auto valueOf = [] (juce::String label) {
        // The superscript digits in order, so that the index of an entry is the digit it stands
        // for.
        const char* const superscripts[] = { "\u2070", "\u00b9", "\u00b2", "\u00b3", "\u2074", "\u2075", "\u2076", "\u2077", "\u2078", "\u2079" };

        for (int digit = 0; digit < 10; ++digit)
            label = label.replace (juce::CharPointer_UTF8 (superscripts[digit]), juce::String (digit));

        label = label.replace (juce::CharPointer_UTF8 ("\u207b"), "-");
        const auto times = juce::String (juce::CharPointer_UTF8 ("\u00d710"));

        // A label without a power of ten is a plain decimal number.
        if (! label.contains (times))
            return label.getDoubleValue();

        // After the replacements "-2×10⁻⁵" reads "-2×10-5". Cutting at "×10" leaves -2 and -5, so
        // the value is -2 times 10 to the power -5.
        return label.upToFirstOccurrenceOf (times, false, false).getDoubleValue()
             * std::pow (10.0, label.fromFirstOccurrenceOf (times, false, false).getIntValue());
    };

    for (int exponent = 1; exponent >= -10; --exponent)
        for (const auto mantissa : { 1.0, 1.9, 4.4, 9.9 })
        {
            // The mantissas lie at both ends and in the middle of a decade, where the choice of
            // tick spacing can differ.
            const auto limit = mantissa * std::pow (10.0, exponent);
            SCOPED_TRACE (limit);

            // A residual's range about zero, and a step strip's from zero.
            for (const auto& [from, maxTicks] : { std::pair { -limit, 6 }, std::pair { 0.0, 4 } })
            {
                const auto ticks = valueAxisTicks (from, limit, maxTicks);
                // An axis about zero needs at least three ticks and one from zero at least two;
                // the upper bound allows one more than maxTicks.
                ASSERT_GE (ticks.size(), from < 0.0 ? 3u : 2u);
                ASSERT_LE (ticks.size(), (size_t) maxTicks + 1);
                juce::StringArray labels;

                for (const auto& tick : ticks)
                {
                    EXPECT_LE (tick.label.length(), 9) << tick.label;
                    EXPECT_FALSE (labels.contains (tick.label)) << tick.label;
                    // The tolerance is a millionth of the limit and not a fixed number, as a fixed
                    // one would accept any label on the smallest scales.
                    EXPECT_NEAR (valueOf (tick.label), tick.value, 1.0e-6 * limit) << tick.label;
                    labels.add (tick.label);
                }

                // Zero must have a tick, written with as many decimals as the other labels may
                // need.
                EXPECT_TRUE (labels.contains ("0") || labels.contains ("0.0") || labels.contains ("0.00") || labels.contains ("0.000"))
                    << labels.joinIntoString (" ");
            }
        }
}

namespace
{
    // Ignores progress and results as they come in; the tests below use only the outcomes that
    // analyseFiles returns.
    class QuietRun final : public RunListener
    {
    public:
        void fileAdvanced (int, double) override {}
        void fileFinished (int, const FileOutcome&) override {}
    };
}

// FLAC is lossless, so the same samples stored both ways must give exactly equal results. The
// comparisons therefore have no tolerance, for both bit depths and both detectors.
TEST (ReportSamples, AFlacFileGivesTheReportWhatTheSameSamplesInAWavFileGive)
{
    // The FLAC file's overview comes from the frames its opening decodes to count them,
    // the WAV file's from a read; the samples around each event from a reader of each.
    TempFolder temp;
    juce::FlacAudioFormat flac;
    const auto glitches = toneWithEveryGlitch();
    // The second channel has another frequency, level and phase, so swapped or merged channels
    // would not pass unnoticed.
    const auto second = makeSine (glitches.size(), 440.0, 48000.0, 0.3, 1.0);

    for (const auto bits : { 16, 24 })
    {
        SCOPED_TRACE (bits);
        writeAudioFile (temp.file ("tone.flac"), { glitches, second }, 48000.0, bits, &flac);
        writeAudioFile (temp.file ("tone.wav"), { glitches, second }, 48000.0, bits);

        for (const auto detector : { DetectorKind::model, DetectorKind::stepRule })
        {
            SCOPED_TRACE (detector == DetectorKind::model ? "model" : "step rule");
            RunRequest request;
            request.files = { temp.file ("tone.flac"), temp.file ("tone.wav") };
            request.detector = detector;
            request.jobs = 2;
            request.reportSamples = ReportSampleRequest { 200, true };
            QuietRun listener;
            const auto outcomes = analyseFiles (request, listener);
            ASSERT_EQ (outcomes.size(), 2u);
            // Both must be present before they are dereferenced on the next line.
            ASSERT_TRUE (outcomes[0].reportSamples && outcomes[1].reportSamples);
            const auto &fromFlac = *outcomes[0].reportSamples, &fromWav = *outcomes[1].reportSamples;
            ASSERT_TRUE (fromFlac.problem.isEmpty() && fromWav.problem.isEmpty());

            ASSERT_EQ (fromFlac.overview.size(), 2u);
            ASSERT_EQ (fromWav.overview.size(), 2u);

            for (size_t c = 0; c < 2; ++c)
                for (int column = 0; column < overviewColumns; ++column)
                {
                    // An assertion, so that one wrong column stops the test and does not print a
                    // failure for each column after it.
                    ASSERT_EQ (fromFlac.overview[c].getMinimum (column), fromWav.overview[c].getMinimum (column)) << column;
                    ASSERT_EQ (fromFlac.overview[c].getMaximum (column), fromWav.overview[c].getMaximum (column)) << column;
                }

            // The events of the FLAC file serve for both, and the two sizes below must agree with
            // them before the loop may index.
            const auto events = outcomes[0].listedEvents();
            ASSERT_GE (events.size(), 1u);
            ASSERT_EQ (fromFlac.events.size(), events.size());
            ASSERT_EQ (fromWav.events.size(), events.size());

            for (size_t i = 0; i < events.size(); ++i)
            {
                const auto &a = fromFlac.events[i], &b = fromWav.events[i];
                EXPECT_EQ (a.firstSample, b.firstSample);
                // The event has to lie inside the stretch it is shown in. The end is inclusive:
                // with spanEnd 100, position 100 still passes and 101 does not.
                EXPECT_TRUE (a.spanStart <= events[i].position && events[i].position < a.spanEnd + 1);
                EXPECT_EQ (a.samples, b.samples);
                EXPECT_EQ (a.fittedTone, b.fittedTone);
                // Only the model detector has a tone to show beside the samples; with the step
                // rule the list must be empty.
                EXPECT_EQ (a.fittedTone.empty(), detector == DetectorKind::stepRule);
                // The samples of one channel and those of all channels must cover the same
                // stretch.
                EXPECT_EQ (a.allChannels.getNumChannels(), 2);
                EXPECT_EQ (a.allChannels.getNumSamples(), (int) a.samples.size());
            }
        }
    }
}

// Opens a complete file and one cut to 60 percent of its bytes, whose header still announces the
// full length, and compares what the opening gathered with a separate read.
TEST (ReportSamples, AFlacFileCutShortIsNotGatheredAsItsHeaderLaysItOut)
{
    TempFolder temp;
    juce::FlacAudioFormat flac;
    writeAudioFile (temp.file ("whole.flac"), { toneWithEveryGlitch() }, 48000.0, 16, &flac);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (temp.file ("whole.flac").loadFileAsData (bytes));
    ASSERT_TRUE (temp.file ("cut.flac").replaceWithData (bytes.getData(), bytes.getSize() * 6 / 10));

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    UninterruptedAnalysis observer;

    for (const auto* name : { "whole.flac", "cut.flac" })
    {
        SCOPED_TRACE (name);
        // A new hook for each file, so that nothing gathered from the whole file can pass for the
        // cut one's.
        OverviewHook hook;
        const auto opened = openAudioFile (formats, temp.file (name), observer, &hook);
        ASSERT_NE (opened.reader, nullptr);
        const auto gathered = hook.take();
        // Read through the same opened reader and for the length the opening found, as the
        // reference for what was gathered.
        const auto read = readOverview (*opened.reader, opened.length);

        // Whole, the frames give the reader's overview; cut short, the columns would be
        // laid out for samples that are not there, so nothing is gathered and it is read.
        if (juce::String (name) == "cut.flac")
        {
            EXPECT_TRUE (gathered.empty());
            continue;
        }

        ASSERT_EQ (gathered.size(), 1u);
        ASSERT_EQ (read.size(), 1u);

        for (int column = 0; column < overviewColumns; ++column)
        {
            EXPECT_EQ (gathered[0].getMinimum (column), read[0].getMinimum (column));
            EXPECT_EQ (gathered[0].getMaximum (column), read[0].getMaximum (column));
        }
    }
}

// Takes the recording away between the analysis and the writing, so a report that tried to open it
// again would fail.
TEST (ReportSamples, TheReportIsWrittenFromWhatTheRunGatheredWithoutReadingAFileAgain)
{
    TempFolder temp;
    juce::FlacAudioFormat flac;
    writeAudioFile (temp.file ("tone.flac"), { toneWithEveryGlitch(), makeSine (192000, 1000.0, 48000.0, 0.3) }, 48000.0, 16, &flac);

    for (const auto detector : { DetectorKind::model, DetectorKind::stepRule })
    {
        SCOPED_TRACE (detector == DetectorKind::model ? "model" : "step rule");
        // Each detector has its own folder, so the files checked at the end cannot come from the
        // other round. Excerpts are asked for as well, since they too must come from memory.
        const cli::ReportOptions options { temp.file (detector == DetectorKind::model ? "model" : "step"), true };
        RunRequest request;
        request.files = { temp.file ("tone.flac") };
        request.detector = detector;
        // The request is derived from the same options that the writer gets later, so the run
        // gathers what this report is going to need.
        request.reportSamples = cli::reportSampleRequest (options);
        QuietRun listener;
        const auto outcomes = analyseFiles (request, listener);
        const auto events = outcomes.at (0).listedEvents();
        ASSERT_GE (events.size(), 1u);

        // The recording is gone by the time the report is written.
        temp.file ("tone.flac").moveFileTo (temp.file ("moved.flac"));
        EXPECT_TRUE (cli::writeReport (options, outcomes, detector, {}));
        // Moved back because the next detector analyses the same file.
        temp.file ("moved.flac").moveFileTo (temp.file ("tone.flac"));

        EXPECT_TRUE (options.folder.getChildFile ("file1-overview.png").existsAsFile());

        // Counts from 1, as the file names do.
        for (size_t i = 1; i <= events.size(); ++i)
        {
            EXPECT_TRUE (options.folder.getChildFile ("file1-event" + juce::String (i) + ".png").existsAsFile()) << i;
            EXPECT_TRUE (options.folder.getChildFile ("file1-event" + juce::String (i) + ".wav").existsAsFile()) << i;
        }
    }
}
