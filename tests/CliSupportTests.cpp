// The command line's support code, in process: arguments, numbers, JSON text and files
// replaced in one step.

#include "TestSupport.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/JsonText.h"
#include "CliSupport/LiveText.h"
#include "CliSupport/OutputFiles.h"

using namespace korvex;
using namespace korvex::cli;
using namespace korvex::test;

namespace
{
    // Splits at spaces and knows no quote characters, so no word can hold a space. It builds both
    // the argument lists and the expected operand lists.
    std::vector<juce::String> words (const juce::String& line)
    {
        juce::StringArray tokens;
        tokens.addTokens (line, " ", {});
        return { tokens.begin(), tokens.end() };
    }

    // Declares the two options used here: true marks --log as taking a value, false marks --json
    // as a bare switch.
    CommandLine parse (const juce::String& line)
    {
        return CommandLine (words (line), { { "--log", true }, { "--json", false } });
    }

    // The parsed result is dropped, since only the throw matters. A line that parses gives an
    // empty string, which matches none of the expected messages.
    juce::String usageErrorOf (const juce::String& line)
    {
        try
        {
            parse (line);
        }
        catch (const UsageError& error)
        {
            return error.message;
        }

        return {};
    }
}

TEST (CliSupport, CommandLineTakesValuesInBothFormsAndOperandsAfterTheEndOfOptions)
{
    const auto spaced = parse ("a.wav --log out.txt --json -");
    EXPECT_EQ (spaced.value ("--log"), juce::String ("out.txt"));
    EXPECT_TRUE (spaced.has ("--json"));
    EXPECT_EQ (spaced.operands(), words ("a.wav -"));

    // The option is split at its first '=' only, so the value "a=b" stays whole. After "--" even
    // the name of a known option is an operand.
    const auto joined = parse ("--log=a=b -- --json");
    EXPECT_EQ (joined.value ("--log"), juce::String ("a=b"));
    EXPECT_FALSE (joined.has ("--json"));
    EXPECT_EQ (joined.operands(), words ("--json"));

    EXPECT_TRUE (parse ("x -h").wantsHelp());
}

TEST (CliSupport, CommandLineRefusesWhatItCannotTake)
{
    const std::vector<std::pair<const char*, const char*>> cases {
        { "--level 3", "unknown option '--level'" },
        { "--json --json", "option --json is given twice" },
        { "--json=yes", "option --json takes no value" },
        { "--log", "option --log needs a value" },
        { "--log=", "option --log needs a value, not an empty one" },
    };

    for (const auto& [line, message] : cases)
        EXPECT_EQ (usageErrorOf (line), juce::String (message)) << line;
}

TEST (CliSupport, NumbersAreWholeDecimalOrFractionsAndFinite)
{
    EXPECT_EQ (parseWholeNumber ("44100"), std::optional<juce::int64> (44100));

    // The last text has 19 digits and would fit a 64-bit integer, yet it is refused: the limit is
    // tighter than the type's.
    for (const auto* text : { "", "-1", "1.0", " 1", "1234567890123456789" })
        EXPECT_FALSE (parseWholeNumber (text).has_value()) << text;

    EXPECT_EQ (parseNumber ("-1.5"), std::optional<double> (-1.5));
    EXPECT_EQ (parseNumber ("100/101"), std::optional<double> (100.0 / 101.0));

    for (const auto* text : { "", " 1", "1 ", "inf", "nan", "1/0", "1/", "x" })
        EXPECT_FALSE (parseNumber (text).has_value()) << text;
}

TEST (CliSupport, JsonDoublesReadBackExactlyAndWhatJsonCannotHoldIsNull)
{
    // The var below shares ownership of this reference-counted object and frees it, so the raw
    // pointer must not be deleted here and is good only while value lives.
    auto* object = new juce::DynamicObject();
    const juce::var value (object);
    object->setProperty ("tenth", 0.1);
    object->setProperty ("third", 1.0 / 3.0);
    object->setProperty ("nan", std::numeric_limits<double>::quiet_NaN());
    object->setProperty ("name", juce::String::fromUTF8 ("a\"b\n\xc3\xa9"));

    const auto line = toJsonLine (value);
    // The name holds a real line feed, which must be written as a backslash and an n.
    EXPECT_FALSE (line.containsChar ('\n'));
    EXPECT_TRUE (line.contains ("\"tenth\": 0.1,")) << line;
    EXPECT_TRUE (line.contains ("\"nan\": null")) << line;
    EXPECT_TRUE (line.contains (juce::String::fromUTF8 ("\"name\": \"a\\\"b\\n\xc3\xa9\""))) << line;

    const auto parsed = juce::JSON::parse (toJsonText (value));
    // Compared without tolerance: the text must carry enough digits for the same double to come
    // back.
    EXPECT_EQ ((double) parsed["third"], 1.0 / 3.0);
}

TEST (CliSupport, AReplacementFileChangesItsTargetOnlyWhenCommitted)
{
    TempFolder temp;
    const auto target = temp.file ("out.txt");
    ASSERT_TRUE (target.replaceWithText ("old"));

    {
        // This scope ends without commit(), so the destructor has run before the checks below. It
        // must leave the old text and no second file in the folder.
        ReplacementFile abandoned (target);
        ASSERT_TRUE (abandoned.write ("new", 3));
    }

    EXPECT_EQ (target.loadFileAsString(), "old");
    EXPECT_EQ (temp.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);

    ReplacementFile replacement (target);
    ASSERT_TRUE (replacement.write ("new", 3));
    ASSERT_TRUE (replacement.commit()) << replacement.getFailure();
    EXPECT_EQ (target.loadFileAsString(), "new");
    // replacement is still alive here, so commit() itself, not the destructor, has to leave the
    // target as the only file.
    EXPECT_EQ (temp.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST (CliSupport, TheLiveStatusLineCondensesToFitTheTerminal)
{
    const ChannelReading tone { true, 997.0, -1.0, -101.14 };
    const ChannelReading none;
    const std::vector<ChannelReading> stereo { tone, none };
    const std::vector<ChannelReading> eight (8, tone);

    struct Case
    {
        const std::vector<ChannelReading>* channels;
        int columns;
        const char* expected;
    };

    // Details go in steps as the columns shrink. The full stereo line has 73 characters and fits
    // 79; without the noise it has 54 and fits 60; without the level it has 44 and fits 45. Eight
    // channels become a count, and at 20 columns that line is cut so that it is 20 long with its
    // dots.
    for (const auto& c : { Case { &stereo, 200, "0:01:05  1: 997.00 Hz -1.0 dBFS, noise -101.1 dBFS | 2: no tone  events 3" },
                           Case { &stereo, 79, "0:01:05  1: 997.00 Hz -1.0 dBFS, noise -101.1 dBFS | 2: no tone  events 3" },
                           Case { &stereo, 60, "0:01:05  1: 997.00 Hz -1.0 dBFS | 2: no tone  events 3" },
                           Case { &stereo, 45, "0:01:05  1: 997.00 Hz | 2: no tone  events 3" },
                           Case { &eight, 79, "0:01:05  tone on 8 of 8 channels  events 3" },
                           Case { &eight, 20, "0:01:05  tone on ..." } })
    {
        const auto line = fitStatusLine (65.4, *c.channels, 3, c.columns);
        EXPECT_EQ (line, c.expected) << c.columns;
        EXPECT_LE (line.length(), c.columns);
    }
}

TEST (CliSupport, AnEventRepeatingWithoutEndIsToldByCountAndSpacing)
{
    RepeatedEvents repeats (48000.0);
    std::vector<RepeatedEvents::Report> reports;
    // These events differ only in position and channel, so on one channel they count as the same
    // event repeating.
    const auto replay = [] (juce::uint64 position, int channel = 1) { return Event { channel, position, 1, EventType::lostSamples, 18.05 }; };

    // The first is shown; every 6000 samples for 5 s they are counted and told each 2 s.
    EXPECT_TRUE (repeats.take (replay (0), reports));
    int shown = 1;

    // 6000 samples are 0.125 s, so the 40 events here make 16 for each 2 s: 6000 to 96000, then
    // 102000 to 192000, with 8 left over up to 240000. take() returns false for them, so shown
    // stays 1.
    for (juce::uint64 position = 6000; position <= 5 * 48000; position += 6000)
        shown += repeats.take (replay (position), reports) ? 1 : 0;

    // Another channel and another size are events of their own, and do not end the run.
    EXPECT_TRUE (repeats.take (replay (100000, 2), reports));
    EXPECT_TRUE (repeats.take ({ 1, 250000, 1, EventType::drop, 1.0 }, reports));
    EXPECT_EQ (shown, 1);
    ASSERT_EQ (reports.size(), 3u);
    EXPECT_EQ (RepeatedEvents::describe (reports[0], 48000.0), "lostSamples, 18.05 samples, repeated 16 times in the last 2.0 s, every 6000 samples");
    EXPECT_EQ (reports[0].last.position, 96000u);
    EXPECT_EQ (reports[1].count, 16u);
    EXPECT_EQ (reports[2].count, 8u);   // told when the drop ended the run
    EXPECT_EQ (reports[0].count + reports[1].count + reports[2].count, 40u);

    // The same event a second or more later is shown again; uneven spacing is a range.
    reports.clear();
    EXPECT_TRUE (repeats.take ({ 1, 300000, 1, EventType::drop, 1.0 }, reports));
    EXPECT_FALSE (repeats.take ({ 1, 300100, 1, EventType::drop, 1.0 }, reports));
    EXPECT_FALSE (repeats.take ({ 1, 300300, 1, EventType::drop, 1.0 }, reports));
    // Time alone can close a run: 5 s after the last repeat nothing is told yet, by 11 s the two
    // repeats are.
    repeats.reached (300300 + 5 * 48000, reports);
    EXPECT_TRUE (reports.empty());
    repeats.reached (300300 + 11 * 48000, reports);
    ASSERT_EQ (reports.size(), 1u);
    // The span runs from the shown event at 300000 to the last at 300300, and 300 / 48000 =
    // 0.00625 s. The gaps were 100 and 200.
    EXPECT_EQ (RepeatedEvents::describe (reports[0], 48000.0), "drop, 1.00 samples, repeated 2 times in the last 0.006 s, every 100 to 200 samples");

    reports.clear();
    repeats.finish (reports);
    EXPECT_TRUE (reports.empty());
}
