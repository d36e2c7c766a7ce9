/*
 * Routes the command line to one of four commands and turns the result into the process's exit
 * status. runCommand takes the first argument as the command and passes the rest to that command's
 * function, whose return value becomes the status. main installs the output cleanup before this
 * and finishes standard output after it, because a failure there overrides the status.
 */
#include "AnalyzeCommand.h"
#include "CliSupport/CliSupport.h"
#include "CliSupport/OutputFiles.h"
#include "Engine/Core/ResultFormats.h"
#include "GenerateCommand.h"
#include "MonitorCommand.h"

namespace
{
    using namespace korvex::cli;

    // KORVEX_VERSION has to be a string literal, since it is joined to the text before it at
    // compile time.
    const char* const version = "korvex-cli " KORVEX_VERSION;

    juce::String programHelp()
    {
        juce::String help;
        help << version << " - finds glitches in recorded sine test tones and writes test tones.\n"
             << "\n"
             << "Usage:\n"
             << "  korvex-cli " << analyzeUsage << "\n"
             << "  korvex-cli " << generateUsage << "\n"
             << "  korvex-cli " << monitorUsage << "\n"
             << "  korvex-cli " << loopbackUsage << "\n"
             << "  korvex-cli COMMAND --help   what each command's options mean\n"
             << "  korvex-cli --version\n"
             << "\n"
             << "Exit status: 0 no glitches, 1 glitches found, 2 usage error or a file that could not be\n"
             << "read or written.\n";
        return help;
    }

    int runCommand (const std::vector<juce::String>& arguments)
    {
        // Needed before front() below, which is undefined for an empty vector; failUsage does not
        // return.
        if (arguments.empty())
            failUsage ("no command given");

        const auto& command = arguments.front();
        const std::vector<juce::String> rest (arguments.begin() + 1, arguments.end());

        if (command == "analyze")
            return runAnalyzeCommand (rest);

        if (command == "generate")
            return runGenerateCommand (rest);

        if (command == "monitor")
            return runMonitorCommand (rest);

        if (command == "loopback")
            return runLoopbackCommand (rest);

        if (command == "--help" || command == "-h")
        {
            writeStandardOutput (programHelp());
            return exitSuccess;
        }

        if (command == "--version")
        {
            writeStandardOutput (juce::String (version) + "\n");
            return exitSuccess;
        }

        failUsage ("unknown command '" + korvex::escapeControlCharacters (command) + "'");
    }
}

int main (int argc, char* argv[])
{
    installOutputCleanup();
    int status = exitFailure;

    try
    {
        status = runCommand (takeArguments (argc, argv));
    }
    catch (const UsageError& error)
    {
        printError (error.message + "\nTry 'korvex-cli --help'.");
        status = exitFailure;
    }
    catch (const std::bad_alloc&)
    {
        printError ("not enough memory");
        status = exitFailure;
    }

    // Runs after a caught exception too, and can turn a success into a failure but not the
    // reverse: results that did not get out must not end in exitSuccess.
    if (! finishStandardOutput())
        status = exitFailure;

    return status;
}
