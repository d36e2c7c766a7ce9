#include "AnalyzeCommand.h"
#include "CliSupport.h"
#include "GenerateCommand.h"

int main (int argc, char* argv[])
{
    using namespace korvex::cli;

    juce::ConsoleApplication app;
    int commandResult = exitSuccess;

    app.addHelpCommand ("--help|-h",
                        "korvex-cli 1.0 - finds glitches in recorded sine test tones and writes test tones.\n"
                        "\n"
                        "Exit status: 0 no glitches, 1 glitches found, 2 usage error or a file that could not be\n"
                        "read or written.\n",
                        false);
    app.addVersionCommand ("--version", "korvex-cli 1.0");

    app.addCommand ({ "analyze",
                      analyzeUsage,
                      "Analyses recorded sine tones for glitches",
                      "Analyses each FILE in turn, prints one line per file and the total (or one JSON document\n"
                      "with --json), and can write the error log to FILE (- for standard output).\n"
                      "--frequency: auto (default) or the tone's frequency in Hz.\n"
                      "--sensitivity: 5/6 to 1.0, default 100/101; smaller allows larger steps.",
                      [&] (const juce::ArgumentList& args) { commandResult = runAnalyzeCommand (args); } });

    app.addCommand ({ "generate",
                      generateUsage,
                      "Writes a mono sine test tone as a WAV file",
                      "Defaults: 44100 Hz, 200 Hz, 60 minutes, -1 dBFS, 16 bits. An existing file is replaced.",
                      [&] (const juce::ArgumentList& args) { commandResult = runGenerateCommand (args); } });

    const juce::ArgumentList args (argc, argv);
    const juce::StringArray known { "analyze", "generate", "--help", "-h", "--version" };

    if (args.size() == 0 || ! known.contains (args[0].text))
        return juce::ConsoleApplication::invokeCatchingFailures ([&]
        {
            failUsage (args.size() == 0 ? juce::String ("no command given")
                                        : "unknown command '" + args[0].text + "'");
            return exitFailure;
        });

    const auto status = app.findAndRunCommand (args, true);
    return status != exitSuccess ? status : commandResult;
}
