/*
 * Turns the analyze command line into one checked run and its outputs. parseOptions settles the
 * options and their conflicts; runAnalysis then tests the output targets, takes standard input if
 * asked, and lets analyseFiles do the work while ProgressListener passes on progress and finished
 * files. The log, the report, the standard output text and the JUnit file follow in that order.
 * One index ties together the file list, the typed names and the outcomes, so these must stay
 * parallel. runAnalyzeCommand wraps this with the help text and the opening of the report page.
 */
#include "AnalyzeCommand.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/JsonText.h"
#include "CliSupport/OutputFiles.h"
#include "CliSupport/RunProgress.h"
#include "Engine/Core/ResultFormats.h"
#include "Engine/Formats/FileChecks.h"
#include "Engine/StepRule/ErrorLog.h"
#include "Engine/StepRule/FileAnalysis.h"
#include "Output/EventText.h"
#include "Output/JUnitReport.h"
#include "Output/ReportFolder.h"
#include "Output/ReportWriter.h"
#include "Output/ResultJson.h"
#include "ReportOpening.h"
#include "StandardInputFile.h"

namespace korvex::cli
{
    // The header declares this extern, which gives the constant external linkage; the program's
    // own help prints the same text.
    const char* const analyzeUsage = "analyze [--frequency auto|HZ] [--sensitivity S] [--log FILE|-] [--json] [--junit FILE] [--quiet] [--jobs N] [--detector model|step] [--tone-channels LIST] [--report DIR [--excerpts]] [--open] [--] FILE...";

    // The limits named here repeat the checks in parseOptions (1 to 256 jobs, 5/6 to 1.0 for the
    // sensitivity, the rule that picks the detector), so a change there needs the same change in
    // this text.
    const char* const analyzeHelp =
        "Analyses each FILE in turn, prints one line per file and the total (or one JSON document\n"
        "with --json), and can write the error log to FILE (- for standard output).\n"
        "  --detector    model (default): every channel against a fitted tone, one event per\n"
        "                glitch (drop, repeat, lostSamples, dropout, gainStep, click, burst, ...)\n"
        "                and each channel's frequency, level, noise floor, SNR, THD+N and THD;\n"
        "                step: the window's rule, a step between two samples larger than a clean\n"
        "                tone makes, on the first channel. --frequency, --sensitivity and --log\n"
        "                belong to the step rule: without --detector they select it\n"
        "  --tone-channels  with the model, the channels that must hold a tone (1,2); a\n"
        "                channel without a tone fails the check, unless another one is listed;\n"
        "                default: every channel\n"
        "  --frequency   auto (default) or the tone's frequency in Hz, below half the sample rate;\n"
        "                with --detector model, the frequency each tone should have: its offset\n"
        "                in ppm is shown; without --detector, it selects the step rule\n"
        "  --sensitivity 5/6 to 1.0, default 100/101; smaller allows larger steps\n"
        "  --log         writes the error log; it may not be one of the inputs\n"
        "  --json        one JSON document on standard output\n"
        "  --junit       writes a JUnit XML report: one test case per file, a failure listing the\n"
        "                glitches of a file that has them, an error for a file that cannot be read\n"
        "  -q, --quiet   prints only errors and the total\n"
        "  -j, --jobs    files analysed at once, 1 to 256; default: the number of cores; on a\n"
        "                terminal one line on standard error shows the run's progress\n"
        "  --report      writes DIR/index.html: each file's values and overview, and a picture of\n"
        "                each event (the first 200 per file) beside it; other files in DIR stay\n"
        "  --excerpts    with --report, a WAV of each pictured event in the file's own format\n"
        "  --open        shows the report in the default web browser once it is written; without\n"
        "                --report it goes to a new folder in $XDG_CACHE_HOME/korvex (~/.cache/korvex)\n"
        "  --            ends the options, so a file name may start with -\n"
        "A FILE of - is one WAV stream read from standard input. A file that cannot be analysed is\n"
        "named once on standard error, and the total line counts it (Files Not Read).\n";

    namespace
    {
        /** What a run writes besides its exit status. */
        struct RunOutputs
        {
            // parseOptions refuses this together with quiet or with a log on standard output, so
            // neither the log nor the total line shares a stream with the JSON document.
            bool json = false;
            bool quiet = false;                    // only errors and the total
            bool showProgress = false;             // the run's progress line on standard error
            std::optional<juce::File> junit;       // a JUnit report, one test case per file
            std::optional<ReportOptions> report;   // an HTML report with a picture of each event
        };

        // The parsed command line. run.files and names grow together, one entry of each per
        // operand, and standardInputIndex points into both; -1 means that no operand was "-".
        struct Options
        {
            RunRequest run;
            // Empty when no log was asked for, "-" for standard output, otherwise the path as
            // typed, which becomes a file at the point of use.
            std::optional<juce::String> logDestination;
            RunOutputs outputs;
            // Acted on by runAnalyzeCommand before and after the run; runAnalysis does not look at
            // it.
            bool openReport = false;
            juce::StringArray names;       // each file as typed, for its lines and messages
            int standardInputIndex = -1;   // the file given as "-", read from standard input
        };

        // The order of the steps matters: the log destination is read before the detector is
        // chosen, because a log selects the step rule, and the detector is final before
        // --tone-channels is checked against it. failUsage does not return, so the code after a
        // check may dereference the parsed value.
        Options parseOptions (const CommandLine& commandLine)
        {
            Options options;

            if (const auto frequency = commandLine.value ("--frequency"))
            {
                if (*frequency == "auto")
                {
                    // Zero stands for auto. nominalFrequency is left alone, so the model gets no
                    // expected frequency from this option.
                    options.run.settings.sineFrequency = 0;
                }
                else
                {
                    const auto hz = parseWholeNumber (*frequency);

                    // The upper limit protects the cast to int below: 2147483647 passes and
                    // 2147483648 is refused. Zero must be refused too, since it would be taken for
                    // auto.
                    if (! hz || *hz <= 0 || *hz > std::numeric_limits<int>::max())
                        failUsage ("--frequency takes 'auto' or a positive whole number of Hz, not '"
                                   + escapeControlCharacters (*frequency) + "'");

                    options.run.settings.sineFrequency = (int) *hz;
                    // Set beside the step rule's setting because the detector is not chosen yet;
                    // with --detector model this is the frequency each tone should have.
                    options.run.nominalFrequency = (double) *hz;
                }
            }

            if (const auto sensitivity = commandLine.value ("--sensitivity"))
            {
                const auto value = parseNumber (*sensitivity);

                // parseNumber also accepts a fraction, so a typed 5/6 is divided out to about
                // 0.8333 before this comparison.
                if (! value || *value < minimumSensitivity || *value > maximumSensitivity)
                    failUsage ("--sensitivity takes a value from 5/6 (0.8333333333333334) to 1.0, not '"
                               + escapeControlCharacters (*sensitivity) + "'");

                options.run.settings.sensitivity = *value;
            }

            options.run.jobs = juce::SystemStats::getNumCpus();

            if (const auto jobs = commandLine.value ("--jobs"))
            {
                const auto count = parseWholeNumber (*jobs);

                // The range is tested on the 64-bit value before the cast to int, so 4294967297 is
                // refused instead of being cut down to 1.
                if (! count || *count < 1 || *count > 256)
                    failUsage ("--jobs takes a whole number from 1 to 256, not '" + escapeControlCharacters (*jobs) + "'");

                options.run.jobs = (int) *count;
            }

            options.logDestination = commandLine.value ("--log");
            options.outputs.json = commandLine.has ("--json");
            options.outputs.quiet = commandLine.has ("--quiet");
            // Needs a terminal as well as a run that is not quiet, so standard error redirected to
            // a file receives no progress line.
            options.outputs.showProgress = ! options.outputs.quiet && isStandardErrorTerminal();

            if (options.outputs.json && options.outputs.quiet)
                failUsage ("--quiet leaves out the per-file results that --json is made of");

            if (const auto junit = commandLine.value ("--junit"))
            {
                if (*junit == "-")
                    failUsage ("--junit writes a file; give its name");

                options.outputs.junit = fileFromArgument (*junit);
            }

            // The model is the default; the step rule's own options keep meaning the step rule,
            // so a command line written for it still runs it.
            const bool stepRuleOptionGiven = commandLine.has ("--frequency") || commandLine.has ("--sensitivity") || options.logDestination;
            // A file alone runs the model, and --frequency 1000 runs the step rule. With
            // --frequency 1000 --detector model the step rule is chosen here and replaced by the
            // model below, while 1000 stays as the nominal frequency. Even --frequency auto
            // selects the step rule, since the test is for the option's presence and not its
            // value.
            options.run.detector = stepRuleOptionGiven ? DetectorKind::stepRule : DetectorKind::model;

            if (const auto detector = commandLine.value ("--detector"))
            {
                if (*detector != "step" && *detector != "model")
                    failUsage ("--detector takes 'step' or 'model', not '" + escapeControlCharacters (*detector) + "'");

                options.run.detector = *detector == "model" ? DetectorKind::model : DetectorKind::stepRule;

                // The step rule's log and sensitivity are refused here instead of being ignored,
                // while --frequency passes because the model has its own use for it. Without
                // --detector this conflict cannot arise: either option has already selected the
                // step rule.
                if (options.run.detector == DetectorKind::model)
                {
                    if (options.logDestination)
                        failUsage ("--log writes the step rule's error log; --detector model has no log (use --json for its events)");

                    if (commandLine.has ("--sensitivity"))
                        failUsage ("--sensitivity belongs to the step rule; --detector model measures each channel's tone itself");
                }
            }

            if (const auto list = commandLine.value ("--tone-channels"))
            {
                // Tests the detector in force, not the option typed, so --tone-channels 1 with
                // --frequency 1000 and no --detector fails here.
                if (options.run.detector != DetectorKind::model)
                    failUsage ("--tone-channels belongs to the model detector; the step rule (--detector step, --frequency, --sensitivity, --log) reads the first channel only");

                for (const auto& item : juce::StringArray::fromTokens (*list, ",", ""))
                {
                    const auto channel = parseWholeNumber (item);

                    // An empty item does not parse, so 1,,2 is refused as a whole; 0 and 65536
                    // fall outside the range. Accepted numbers are stored as typed, counted from
                    // 1, with their order and repeats kept.
                    if (! channel || *channel < 1 || *channel > 65535)
                        failUsage ("--tone-channels takes channel numbers from 1, separated by commas (1,2), not '" + escapeControlCharacters (*list) + "'");

                    options.run.toneChannels.push_back ((int) *channel);
                }
            }

            // Excerpts need a typed --report. The folder that --open makes for itself comes later,
            // in runAnalyzeCommand, so --open --excerpts without --report ends in the error here.
            if (const auto folder = commandLine.value ("--report"))
                options.outputs.report = ReportOptions { fileFromArgument (*folder), commandLine.has ("--excerpts") };
            else if (commandLine.has ("--excerpts"))
                failUsage ("--excerpts belongs to --report");

            options.openReport = commandLine.has ("--open");

            // An absent log compares unequal to the string, so no separate test for a value is
            // needed.
            if (options.outputs.json && options.logDestination == juce::String ("-"))
                failUsage ("--json and --log - both want standard output; write the log to a file");

            for (const auto& operand : commandLine.operands())
            {
                if (operand == "-")
                {
                    if (options.standardInputIndex >= 0)
                        failUsage ("standard input can be read once: give '-' only once");

                    // Taken before the entry is added, so the size is the index this operand is
                    // about to get: for "a.wav - b.wav" it is 1. runAnalysis later replaces that
                    // entry in its own copy of the list.
                    options.standardInputIndex = options.run.files.size();
                }

                options.run.files.add (fileFromArgument (operand));
                // Escaped once on entry; ProgressListener hands the name on as it stands.
                options.names.add (escapeControlCharacters (operand));
            }

            if (options.run.files.isEmpty())
                failUsage ("analyze needs at least one audio file");

            return options;
        }

        /** Why the log or the JUnit report may not go where it was asked to, checked before
            any analysis: the target must be a file we may replace, and no recording, whether
            it is one of the inputs or not ("--log *.wav" would otherwise make the first
            recording the log). */
        juce::String whyOutputTargetIsUnusable (const juce::File& target, const juce::Array<juce::File>& inputs)
        {
            const auto problem = whyTargetIsUnusable (target);

            if (problem.isNotEmpty())
                return problem;

            const auto logIdentity = identityOf (target);

            // Without an identity there is nothing to compare, and the target is accepted without
            // the two checks below.
            if (! logIdentity)
                return {};

            // Compares identities instead of path text. An input that has none gives an empty
            // optional, which cannot equal logIdentity, as that holds a value here.
            for (const auto& input : inputs)
                if (identityOf (input) == logIdentity)
                    return "it is one of the files to analyse";

            if (beginsLikeARecording (target))
                return "it holds audio, and a recording is never replaced";

            return {};
        }

        // The blocks follow the order of the outcomes, which is that of the files on the command
        // line, whatever order parallel jobs finish in. An empty block adds nothing.
        juce::MemoryBlock makeLog (const std::vector<FileOutcome>& outcomes)
        {
            juce::MemoryOutputStream text;
            text << makeLogHeaderLine (juce::Time::getCurrentTime());

            for (const auto& outcome : outcomes)
                text << outcome.logBlock;

            return text.getMemoryBlock();
        }

        /** Writes the log to standard output, or to its file in one step: the file holds
            either its old bytes or the whole new log. */
        bool writeLog (const juce::String& destination, const std::vector<FileOutcome>& outcomes)
        {
            const auto text = makeLog (outcomes);

            if (destination == "-")
            {
                // No result is checked here: main asks finishStandardOutput at the end and turns a
                // failure into exitFailure.
                writeStandardOutput (text.getData(), text.getSize());
                return true;
            }

            const auto file = fileFromArgument (destination);
            ReplacementFile replacement (file);

            // commit() is reached after a successful write alone, so a partly written log does not
            // replace the old file. A failure of either step falls through to the one message,
            // with its reason from getFailure().
            if (replacement.write (text.getData(), text.getSize()) && replacement.commit())
                return true;

            printError ("could not write the log to " + escapeControlCharacters (file.getFullPathName())
                        + ": " + replacement.getFailure());
            return false;
        }

        /** Carries a run's progress and each finished file's lines to the terminal. */
        class ProgressListener final : public RunListener
        {
        public:
            // The options and the progress object are held by reference and must outlive the
            // listener, which is why runAnalysis creates both before it. The failure text is
            // copied.
            ProgressListener (const Options& runOptions, RunProgress& runProgress, const juce::String& standardInputFailure)
                : options (runOptions), progress (runProgress), standardInputProblem (standardInputFailure)
            {}

            void fileAdvanced (int index, double fraction) override { progress.advanced (index, fraction); }

            // A refused stream was analysed as /dev/null, so its outcome carries the wrong reason
            // for the user. The outcome is const, so the right one goes into a copy; runAnalysis
            // makes the same change in the stored outcomes, and both are needed for the terminal
            // and the other outputs to agree.
            void fileFinished (int index, const FileOutcome& outcome) override
            {
                if (index == options.standardInputIndex && standardInputProblem.isNotEmpty())
                {
                    auto failed = outcome;
                    failed.problem = standardInputProblem;
                    show (index, failed);
                }
                else
                {
                    show (index, outcome);
                }
            }

        private:
            // The result text is left empty when textLines is false, but problems and notes are
            // passed on regardless, so quiet and JSON runs still hand them to the progress object.
            void show (int index, const FileOutcome& outcome)
            {
                const auto& name = options.names[index];
                progress.finished (index, textLines ? resultText (outcome, name) : juce::String(), problemsAndNotes (outcome, name, options.outputs.quiet));
            }

            const Options& options;
            RunProgress& progress;
            const juce::String standardInputProblem;
            // Initialised from options, so it has to stay declared after that member: members are
            // initialised in declaration order. With --log - the result lines are left out to keep
            // them from mixing with the log.
            const bool textLines = ! options.outputs.json && ! options.outputs.quiet && options.logDestination != juce::String ("-");
        };
    }

    /** The analysis and its outputs, once the options are known. */
    static int runAnalysis (const Options& options)
    {
        // The target checks come before standard input is taken and before the analysis, so an
        // unusable target ends the run at once instead of after a long wait.
        if (options.outputs.report)
        {
            if (const auto problem = whyReportFolderIsUnusable (options.outputs.report->folder, options.run.files); problem.isNotEmpty())
            {
                printError ("will not write the report to " + escapeControlCharacters (options.outputs.report->folder.getFullPathName()) + ": " + problem);
                return exitFailure;
            }
        }

        if (options.outputs.junit)
        {
            const auto problem = whyOutputTargetIsUnusable (*options.outputs.junit, options.run.files);

            if (problem.isNotEmpty())
            {
                printError ("will not write the JUnit report to " + escapeControlCharacters (options.outputs.junit->getFullPathName()) + ": " + problem);
                return exitFailure;
            }
        }

        if (options.logDestination && *options.logDestination != "-")
        {
            const auto logFile = fileFromArgument (*options.logDestination);
            auto problem = whyOutputTargetIsUnusable (logFile, options.run.files);

            // Equal paths catch a shared target that has no identity yet; equal identities catch
            // two names for one file. The test that the log has an identity is needed because two
            // empty optionals compare equal, and two different new files would then count as one.
            if (problem.isEmpty() && options.outputs.junit
                && (logFile == *options.outputs.junit || (identityOf (logFile) && identityOf (logFile) == identityOf (*options.outputs.junit))))
                problem = "it is the JUnit report";

            if (problem.isNotEmpty())
            {
                printError ("will not write the log to " + escapeControlCharacters (logFile.getFullPathName()) + ": " + problem);
                return exitFailure;
            }
        }

        const bool model = options.run.detector == DetectorKind::model;
        // A copy, because options is const and the entry for standard input is about to change.
        // Later steps still take the detector and the settings from options.run.
        auto request = options.run;
        // Declared at function level so that the object lasts through both the analysis and the
        // report, which use the file it hands out.
        std::optional<StandardInputFile> standardInput;
        juce::String standardInputProblem;

        if (options.standardInputIndex >= 0)
        {
            standardInput.emplace();
            standardInputProblem = standardInput->getProblem();

            // A note is printed and the run goes on unchanged; a problem is kept and becomes that
            // file's outcome.
            if (standardInput->getNote().isNotEmpty())
                printError ("note: -: " + standardInput->getNote());

            // A stream that could not be taken stands in the run as a file that is refused at
            // once, and its own reason replaces that file's.
            request.files.set (options.standardInputIndex, standardInputProblem.isEmpty() ? standardInput->getFile() : juce::File ("/dev/null"));
        }

        // Has to be set before analyseFiles, since the report is made from the outcomes that the
        // analysis returns.
        if (options.outputs.report)
            request.reportSamples = reportSampleRequest (*options.outputs.report);

        // The inner block destroys the listener and then the progress object it refers to, so
        // neither is alive when the outputs below are written.
        std::vector<FileOutcome> outcomes;
        {
            RunProgress progress (request.files, options.outputs.showProgress);
            ProgressListener listener (options, progress, standardInputProblem);
            outcomes = analyseFiles (request, listener);
        }

        // Must come before the count and the outputs, where a non-empty problem means a file that
        // was not read. A non-empty text implies an index of 0 or more, so the cast cannot wrap.
        if (standardInputProblem.isNotEmpty())
            outcomes[(size_t) options.standardInputIndex].problem = standardInputProblem;

        int filesNotRead = 0;
        juce::uint64 totalFindings = 0;
        int channelsWithoutTone = 0;

        // A file counts either by its findings or as not read. With outcomes of 2 findings, 0
        // findings and a problem, totalFindings is 2 and filesNotRead is 1; the step rule's total
        // then reads "Errors Total: 2, Files Not Read: 1" and the status is exitFailure.
        for (const auto& outcome : outcomes)
        {
            if (outcome.problem.isEmpty())
            {
                totalFindings += outcome.findingCount();
                channelsWithoutTone += outcome.missingToneCount();
            }
            else
            {
                ++filesNotRead;
            }
        }

        bool anyProblem = filesNotRead > 0;

        // A failed log does not end the function: the other outputs are still attempted, and the
        // flag decides the status at the end. Without --log it is false.
        const bool logFailed = options.logDestination && ! writeLog (*options.logDestination, outcomes);
        bool reportFailed = false;

        if (options.outputs.report)
            reportFailed = ! writeReport (*options.outputs.report, outcomes, options.run.detector, options.run.settings);

        // The report is done with the temporary copy; the outputs below name the stream itself.
        if (standardInput)
            outcomes[(size_t) options.standardInputIndex].file = juce::File ("/dev/stdin");

        // With --log - neither branch runs, because writeLog has already sent the log to this
        // stream. A quiet run still gets the total.
        if (options.outputs.json)
            writeStandardOutput (toJsonText (resultsToJson (outcomes, options.run.detector)) + "\n");
        else if (options.logDestination != juce::String ("-"))
            writeStandardOutput ((model ? "Events Total: " : "Errors Total: ") + juce::String (totalFindings)
                                 + (filesNotRead > 0 ? ", Files Not Read: " + juce::String (filesNotRead) : juce::String()) + "\n"
                                 + (channelsWithoutTone > 0 ? "Channels Without Tone: " + juce::String (channelsWithoutTone) + "\n" : juce::String()));

        // A failure joins anyProblem here, after the other outputs, so they are written even when
        // this one cannot be.
        if (options.outputs.junit && ! writeJUnitReport (*options.outputs.junit, outcomes, options.run.detector))
            anyProblem = true;

        // Tested before the findings, so a run with both glitches and an unreadable file returns
        // exitFailure and not exitGlitchesFound.
        if (anyProblem || logFailed || reportFailed)
            return exitFailure;

        // A channel that should hold a tone and does not is as much a failed check as a glitch.
        return totalFindings > 0 || channelsWithoutTone > 0 ? exitGlitchesFound : exitSuccess;
    }

    int runAnalyzeCommand (const std::vector<juce::String>& arguments)
    {
        // The flag beside a name says whether the option takes a value; those marked false are
        // read with has() alone. A third entry gives the short form. A new option needs an entry
        // here as well as its code in parseOptions.
        const CommandLine commandLine (arguments, { { "--frequency", true }, { "--sensitivity", true }, { "--log", true }, { "--json", false }, { "--jobs", true, "-j" }, { "--detector", true }, { "--junit", true }, { "--quiet", false, "-q" }, { "--report", true }, { "--excerpts", false }, { "--open", false }, { "--tone-channels", true } });

        // Answered before parseOptions, which would refuse a command line without a file.
        if (commandLine.wantsHelp())
        {
            writeStandardOutput (juce::String ("Usage: korvex-cli ") + analyzeUsage + "\n\n" + analyzeHelp);
            return exitSuccess;
        }

        auto options = parseOptions (commandLine);

        // The report is added after parsing, so runAnalysis sees an ordinary report request and
        // checks this folder as it would a typed one.
        if (options.openReport && ! options.outputs.report)
        {
            juce::String failure;
            const auto folder = makeReportFolderInCache (failure);

            if (! folder)
            {
                printError ("will not write the report: " + failure);
                return exitFailure;
            }

            options.outputs.report = ReportOptions { *folder, false };
        }

        // The page is replaced as a whole when it is written, so a page with the same
        // identity as before is an old one: a report that failed is never shown.
        const auto page = options.outputs.report ? options.outputs.report->folder.getChildFile ("index.html") : juce::File();
        // Must be taken before the run. With no page there yet it is empty, and a page that
        // appears during the run then compares as different and is opened.
        const auto pageBefore = identityOf (page);
        const auto status = runAnalysis (options);

        if (options.openReport)
        {
            if (const auto pageNow = identityOf (page); pageNow && ! (pageNow == pageBefore))
            {
                // A browser that cannot be started is reported, but the status stays as the
                // analysis set it.
                if (const auto problem = openInBrowser (page); problem.isNotEmpty())
                    printError (problem);
            }
        }

        return status;
    }
}
