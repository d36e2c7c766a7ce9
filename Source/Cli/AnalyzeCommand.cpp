#include "AnalyzeCommand.h"

#include "CliSupport.h"
#include "Engine/ErrorLog.h"
#include "Engine/FileAnalysis.h"
#include "Engine/ResultFormats.h"
#include "JUnitReport.h"
#include "JsonText.h"
#include "ModelCommand.h"
#include "OutputFiles.h"
#include "ReportWriter.h"
#include "RunProgress.h"

namespace korvex::cli
{
    const char* const analyzeUsage = "analyze [--frequency auto|HZ] [--sensitivity S] [--log FILE|-] [--json] [--junit FILE] [--quiet] [--jobs N] [--detector step|model] [--report DIR [--excerpts]] [--] FILE...";

    const char* const analyzeHelp =
        "Analyses each FILE in turn, prints one line per file and the total (or one JSON document\n"
        "with --json), and can write the error log to FILE (- for standard output).\n"
        "  --detector    step (default): the window's rule, a step between two samples larger than\n"
        "                a clean tone makes, on the first channel; model: every channel against a\n"
        "                fitted tone, one event per glitch (drop, repeat, lostSamples, dropout,\n"
        "                gainStep, click, burst), without --frequency, --sensitivity and --log\n"
        "  --frequency   auto (default) or the tone's frequency in Hz, below half the sample rate\n"
        "  --sensitivity 5/6 to 1.0, default 100/101; smaller allows larger steps\n"
        "  --log         writes the error log; it may not be one of the inputs\n"
        "  --json        one JSON document on standard output\n"
        "  --junit       writes a JUnit XML report: one test case per file, a failure listing the\n"
        "                glitches of a file that has them, an error for a file that cannot be read\n"
        "  --quiet       prints only errors and the total\n"
        "  --jobs        files analysed at once, 1 to 256; default: the number of cores; on a\n"
        "                terminal one line on standard error shows the run's progress\n"
        "  --report      writes DIR/index.html: each file's values and overview, and a picture of\n"
        "                each event (the first 200 per file) beside it; other files in DIR stay\n"
        "  --excerpts    with --report, a WAV of each pictured event in the file's own format\n"
        "  --            ends the options, so a file name may start with -\n";

    namespace
    {
        /** What a run writes besides its exit status. */
        struct RunOutputs
        {
            bool json = false;
            bool quiet = false;                    // only errors and the total
            bool showProgress = false;             // the run's progress line on standard error
            std::optional<juce::File> junit;       // a JUnit report, one test case per file
            std::optional<ReportOptions> report;   // an HTML report with a picture of each event
        };

        struct Options
        {
            RunRequest run;
            std::optional<juce::String> logDestination;
            RunOutputs outputs;
        };

        Options parseOptions (const CommandLine& commandLine)
        {
            Options options;

            if (const auto frequency = commandLine.value ("--frequency"))
            {
                if (*frequency == "auto")
                {
                    options.run.settings.sineFrequency = 0;
                }
                else
                {
                    const auto hz = parseWholeNumber (*frequency);

                    if (! hz || *hz <= 0 || *hz > std::numeric_limits<int>::max())
                        failUsage ("--frequency takes 'auto' or a positive whole number of Hz, not '"
                                   + escapeControlCharacters (*frequency) + "'");

                    options.run.settings.sineFrequency = (int) *hz;
                }
            }

            if (const auto sensitivity = commandLine.value ("--sensitivity"))
            {
                const auto value = parseNumber (*sensitivity);

                if (! value || *value < minimumSensitivity || *value > maximumSensitivity)
                    failUsage ("--sensitivity takes a value from 5/6 (0.8333333333333334) to 1.0, not '"
                               + escapeControlCharacters (*sensitivity) + "'");

                options.run.settings.sensitivity = *value;
            }

            options.run.jobs = juce::SystemStats::getNumCpus();

            if (const auto jobs = commandLine.value ("--jobs"))
            {
                const auto count = parseWholeNumber (*jobs);

                if (! count || *count < 1 || *count > 256)
                    failUsage ("--jobs takes a whole number from 1 to 256, not '" + escapeControlCharacters (*jobs) + "'");

                options.run.jobs = (int) *count;
            }

            options.logDestination = commandLine.value ("--log");
            options.outputs.json = commandLine.has ("--json");
            options.outputs.quiet = commandLine.has ("--quiet");
            options.outputs.showProgress = ! options.outputs.quiet && isStandardErrorTerminal();

            if (options.outputs.json && options.outputs.quiet)
                failUsage ("--quiet leaves out the per-file results that --json is made of");

            if (const auto junit = commandLine.value ("--junit"))
            {
                if (*junit == "-")
                    failUsage ("--junit writes a file; give its name");

                options.outputs.junit = fileFromArgument (*junit);
            }

            if (const auto detector = commandLine.value ("--detector"))
            {
                if (*detector != "step" && *detector != "model")
                    failUsage ("--detector takes 'step' or 'model', not '" + escapeControlCharacters (*detector) + "'");

                options.run.detector = *detector == "model" ? DetectorKind::model : DetectorKind::stepRule;
            }

            if (options.run.detector == DetectorKind::model)
            {
                if (options.logDestination)
                    failUsage ("--log writes the step rule's error log; --detector model has no log (use --json for its events)");

                for (const auto* stepOption : { "--frequency", "--sensitivity" })
                    if (commandLine.has (stepOption))
                        failUsage (juce::String (stepOption) + " belongs to the step rule; --detector model measures each channel's tone itself");
            }

            if (const auto folder = commandLine.value ("--report"))
                options.outputs.report = ReportOptions { fileFromArgument (*folder), commandLine.has ("--excerpts") };
            else if (commandLine.has ("--excerpts"))
                failUsage ("--excerpts belongs to --report");

            if (options.outputs.json && options.logDestination == juce::String ("-"))
                failUsage ("--json and --log - both want standard output; write the log to a file");

            for (const auto& operand : commandLine.operands())
                options.run.files.add (fileFromArgument (operand));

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

            if (! logIdentity)
                return {};

            for (const auto& input : inputs)
                if (identityOf (input) == logIdentity)
                    return "it is one of the files to analyse";

            juce::AudioFormatManager formats;
            formats.registerBasicFormats();

            if (std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (target)) != nullptr)
                return "it holds audio, and the log never replaces a recording";

            return {};
        }

        juce::var toJson (const FileOutcome& report)
        {
            auto* object = new juce::DynamicObject();
            juce::var json (object);
            object->setProperty ("file", report.file.getFullPathName());
            object->setProperty ("name", report.file.getFileName());

            if (report.problem.isNotEmpty())
            {
                object->setProperty ("state", "readError");
                object->setProperty ("error", report.problem);
                return json;
            }

            const auto& r = report.stepRule;
            object->setProperty ("state", "finished");
            object->setProperty ("lengthSamples", (juce::int64) r.lengthInSamples);
            object->setProperty ("lengthMs", (juce::int64) r.lengthMs);
            object->setProperty ("length", formatLength (r.lengthMs));
            object->setProperty ("sampleRate", r.sampleRate);
            object->setProperty ("sineFrequency", r.sineFrequency);
            object->setProperty ("peak", (double) r.peak);
            object->setProperty ("sensitivity", r.sensitivity);
            object->setProperty ("allowedDifference", r.allowedDifference);
            object->setProperty ("signalStart", (juce::int64) r.signalStart);
            object->setProperty ("signalEnd", (juce::int64) r.signalEnd);
            object->setProperty ("errorCount", (juce::int64) r.errorCount);

            juce::Array<juce::var> errors;

            for (const auto& glitch : r.listedGlitches)
            {
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("position", (juce::int64) glitch.position);
                entry->setProperty ("difference", glitch.difference);
                errors.add (juce::var (entry));
            }

            object->setProperty ("errors", errors);
            return json;
        }

        juce::String summaryLine (const FileOutcome& report)
        {
            const auto name = escapeControlCharacters (report.file.getFileName());

            if (report.problem.isNotEmpty())
                return name + ": " + report.problem;

            const auto& r = report.stepRule;
            return name
                 + ": Length: " + formatLength (r.lengthMs)
                 + ", Samplerate: " + formatSampleRate (r.sampleRate)
                 + ", Sine Frequency: " + juce::String (r.sineFrequency) + "Hz"
                 + ", Errors in File: " + juce::String (r.errorCount);
        }

        /** The allowed difference, peak·sin (2πf/fs) / sensitivity, lies below a clean tone's
            own largest step, 2·peak·sin (πf/fs), once cos (πf/fs) < sensitivity: from about
            2 kHz at 44.1 kHz and the default sensitivity on, a clean tone is all errors. */
        juce::String stepRuleLimitNote (const FileOutcome& report)
        {
            const auto& r = report.stepRule;

            if (r.sineFrequency <= 0 || std::cos (juce::MathConstants<double>::pi * r.sineFrequency / r.sampleRate) >= r.sensitivity)
                return {};

            return "note: " + escapeControlCharacters (report.file.getFileName()) + ": at " + juce::String (r.sineFrequency) + " Hz and "
                 + formatSampleRate (r.sampleRate) + " a clean tone's own steps exceed the allowed difference at sensitivity "
                 + juce::String (r.sensitivity, 3) + ", so the step rule counts the tone itself as errors; --detector model does not";
        }

        juce::StringArray errorsAndNotes (const FileOutcome& report, bool quiet)
        {
            if (report.problem.isNotEmpty())
                return { escapeControlCharacters (report.file.getFullPathName()) + ": " + report.problem };

            if (const auto note = stepRuleLimitNote (report); note.isNotEmpty() && ! quiet)
                return { note };

            return {};
        }

        JUnitCase toJUnitCase (const FileOutcome& report)
        {
            JUnitCase testCase;
            testCase.file = report.file;
            testCase.seconds = report.seconds;
            const auto& r = report.stepRule;

            if (report.problem.isNotEmpty())
            {
                testCase.outcome = JUnitCase::Outcome::error;
                testCase.message = report.problem;
            }
            else if (r.errorCount > 0)
            {
                testCase.outcome = JUnitCase::Outcome::failed;
                testCase.message = juce::String (r.errorCount) + (r.errorCount == 1 ? " error" : " errors");

                for (const auto& glitch : r.listedGlitches)
                    testCase.details << formatLength (samplesToMilliseconds (glitch.position, r.sampleRate)) << ", sample "
                                     << juce::String (glitch.position) << ", difference " << juce::String (glitch.difference, 6) << "\n";

                if (r.errorCount > (juce::uint64) r.listedGlitches.size())
                    testCase.details << "and " << juce::String (r.errorCount - (juce::uint64) r.listedGlitches.size())
                                     << " more; the first " << juce::String (r.listedGlitches.size()) << " are listed\n";
            }

            return testCase;
        }

        juce::MemoryBlock makeLog (const std::vector<FileOutcome>& reports)
        {
            juce::MemoryOutputStream text;
            text << makeLogHeaderLine (juce::Time::getCurrentTime());

            for (const auto& report : reports)
                text << report.logBlock;

            return text.getMemoryBlock();
        }

        /** Writes the log to standard output, or to its file in one step: the file holds
            either its old bytes or the whole new log. */
        bool writeLog (const juce::String& destination, const std::vector<FileOutcome>& reports)
        {
            const auto text = makeLog (reports);

            if (destination == "-")
            {
                writeStandardOutput (text.getData(), text.getSize());
                return true;
            }

            const auto file = fileFromArgument (destination);
            ReplacementFile replacement (file);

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
            ProgressListener (const Options& runOptions, RunProgress& runProgress) : options (runOptions), progress (runProgress) {}

            void fileAdvanced (int index, double fraction) override { progress.advanced (index, fraction); }

            void fileFinished (int index, const FileOutcome& outcome) override
            {
                progress.finished (index, textLines ? resultText (outcome) : juce::String(), errorsAndNotes (outcome, options.outputs.quiet));
            }

        private:
            juce::String resultText (const FileOutcome& outcome) const
            {
                return options.run.detector == DetectorKind::model ? modelResultText (outcome) : summaryLine (outcome) + "\n";
            }

            const Options& options;
            RunProgress& progress;
            const bool textLines = ! options.outputs.json && ! options.outputs.quiet && options.logDestination != juce::String ("-");
        };
    }

    int runAnalyzeCommand (const std::vector<juce::String>& arguments)
    {
        const CommandLine commandLine (arguments, { { "--frequency", true }, { "--sensitivity", true }, { "--log", true }, { "--json", false }, { "--jobs", true }, { "--detector", true }, { "--junit", true }, { "--quiet", false }, { "--report", true }, { "--excerpts", false } });

        if (commandLine.wantsHelp())
        {
            writeStandardOutput (juce::String ("Usage: korvex-cli ") + analyzeUsage + "\n\n" + analyzeHelp);
            return exitSuccess;
        }

        const auto options = parseOptions (commandLine);

        if (options.outputs.report)
        {
            if (const auto problem = whyReportFolderIsUnusable (options.outputs.report->folder); problem.isNotEmpty())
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
        std::vector<FileOutcome> reports;
        {
            RunProgress progress (options.run.files, options.outputs.showProgress);
            ProgressListener listener (options, progress);
            reports = analyseFiles (options.run, listener);
        }

        bool anyProblem = false;
        juce::uint64 totalFindings = 0;

        for (const auto& report : reports)
        {
            if (report.problem.isEmpty())
                totalFindings += report.findingCount();
            else
                anyProblem = true;
        }

        const bool logFailed = options.logDestination && ! writeLog (*options.logDestination, reports);
        bool reportFailed = false;

        if (options.outputs.report)
        {
            ReportRun run { model, {}, {} };

            if (! model)
            {
                const auto frequency = options.run.settings.sineFrequency == 0 ? juce::String ("auto") : juce::String (options.run.settings.sineFrequency) + " Hz";
                run.settings = { { "Frequency", frequency }, { "Sensitivity", juce::String (options.run.settings.sensitivity, 3) } };
            }

            for (const auto& report : reports)
                run.files.push_back (model ? reportModelFile (report.file, report.problem, report.lengthInSamples, report.sampleRate, report.channels)
                                           : reportStepRuleFile (report.file, report.problem, report.stepRule));

            reportFailed = ! writeReport (*options.outputs.report, run);
        }

        if (options.outputs.json)
        {
            juce::Array<juce::var> files;

            for (const auto& report : reports)
                files.add (model ? modelResultJson (report) : toJson (report));

            auto* document = new juce::DynamicObject();
            juce::var json (document);
            document->setProperty ("files", files);
            document->setProperty (model ? "totalEvents" : "totalErrors", (juce::int64) totalFindings);
            writeStandardOutput (toJsonText (json) + "\n");
        }
        else if (options.logDestination != juce::String ("-"))
        {
            writeStandardOutput ((model ? "Events Total: " : "Errors Total: ") + juce::String (totalFindings) + "\n");
        }

        if (options.outputs.junit)
        {
            std::vector<JUnitCase> cases;

            for (const auto& report : reports)
                cases.push_back (model ? modelJUnitCase (report) : toJUnitCase (report));

            if (! writeJUnitReport (*options.outputs.junit, cases, model ? "model" : "step"))
                anyProblem = true;
        }

        if (anyProblem || logFailed || reportFailed)
            return exitFailure;

        return totalFindings > 0 ? exitGlitchesFound : exitSuccess;
    }
}
