// The command line's support code, in process: arguments, numbers, JSON text and files
// replaced in one step.

#include "TestSupport.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/JsonText.h"
#include "CliSupport/OutputFiles.h"

using namespace korvex;
using namespace korvex::cli;
using namespace korvex::test;

namespace
{
    std::vector<juce::String> words (const juce::String& line)
    {
        juce::StringArray tokens;
        tokens.addTokens (line, " ", {});
        return { tokens.begin(), tokens.end() };
    }

    CommandLine parse (const juce::String& line)
    {
        return CommandLine (words (line), { { "--log", true }, { "--json", false } });
    }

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

    for (const auto* text : { "", "-1", "1.0", " 1", "1234567890123456789" })
        EXPECT_FALSE (parseWholeNumber (text).has_value()) << text;

    EXPECT_EQ (parseNumber ("-1.5"), std::optional<double> (-1.5));
    EXPECT_EQ (parseNumber ("100/101"), std::optional<double> (100.0 / 101.0));

    for (const auto* text : { "", " 1", "1 ", "inf", "nan", "1/0", "1/", "x" })
        EXPECT_FALSE (parseNumber (text).has_value()) << text;
}

TEST (CliSupport, JsonDoublesReadBackExactlyAndWhatJsonCannotHoldIsNull)
{
    auto* object = new juce::DynamicObject();
    const juce::var value (object);
    object->setProperty ("tenth", 0.1);
    object->setProperty ("third", 1.0 / 3.0);
    object->setProperty ("nan", std::numeric_limits<double>::quiet_NaN());
    object->setProperty ("name", juce::String::fromUTF8 ("a\"b\n\xc3\xa9"));

    const auto line = toJsonLine (value);
    EXPECT_FALSE (line.containsChar ('\n'));
    EXPECT_TRUE (line.contains ("\"tenth\": 0.1,")) << line;
    EXPECT_TRUE (line.contains ("\"nan\": null")) << line;
    EXPECT_TRUE (line.contains (juce::String::fromUTF8 ("\"name\": \"a\\\"b\\n\xc3\xa9\""))) << line;

    const auto parsed = juce::JSON::parse (toJsonText (value));
    EXPECT_EQ ((double) parsed["third"], 1.0 / 3.0);
}

TEST (CliSupport, AReplacementFileChangesItsTargetOnlyWhenCommitted)
{
    TempFolder temp;
    const auto target = temp.file ("out.txt");
    ASSERT_TRUE (target.replaceWithText ("old"));

    {
        ReplacementFile abandoned (target);
        ASSERT_TRUE (abandoned.write ("new", 3));
    }

    EXPECT_EQ (target.loadFileAsString(), "old");
    EXPECT_EQ (temp.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);

    ReplacementFile replacement (target);
    ASSERT_TRUE (replacement.write ("new", 3));
    ASSERT_TRUE (replacement.commit()) << replacement.getFailure();
    EXPECT_EQ (target.loadFileAsString(), "new");
    EXPECT_EQ (temp.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}
