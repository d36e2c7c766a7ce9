#include "AnalyzeCommand.h"

#include "CliSupport.h"
#include "Engine/ErrorLog.h"
#include "Engine/FileAnalysis.h"
#include "Engine/FileChecks.h"
#include "Engine/ResultFormats.h"
#include "JUnitReport.h"
#include "JsonText.h"
#include "ModelCommand.h"
#include "OutputFiles.h"
#include "ReportFolder.h"
#include "ReportOpening.h"
#include "ReportWriter.h"
#include "RunProgress.h"

#include <malloc.h>
#include <mutex>
#include <sys/resource.h>
#include <system_error>
#include <thread>

namespace korvex::cli
{
    const char* const analyzeUsage = "analyze [--frequency auto|HZ] [--sensitivity S] [--log FILE|-] [--json] [--junit FILE] [--quiet] [--jobs N] [--detector step|model] [--report DIR [--excerpts]] [--open] [--] FILE...";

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
        "  -q, --quiet   prints only errors and the total\n"
        "  -j, --jobs    files analysed at once, 1 to 256; default: the number of cores; on a\n"
        "                terminal one line on standard error shows the run's progress\n"
        "  --report      writes DIR/index.html: each file's values and overview, and a picture of\n"
        "                each event (the first 200 per file) beside it; other files in DIR stay\n"
        "  --excerpts    with --report, a WAV of each pictured event in the file's own format\n"
        "  --open        shows the report in the default web browser once it is written; without\n"
        "                --report it goes to a new folder in $XDG_CACHE_HOME/korvex (~/.cache/korvex)\n"
        "  --            ends the options, so a file name may start with -\n";

    namespace
    {
        struct Options
        {
            AnalysisSettings settings;
            std::optional<juce::String> logDestination;
            RunOutputs outputs;
            bool openReport = false;
            bool model = false;
            int jobs = 1;
            juce::Array<juce::File> files;
        };

        struct FileReport
        {
            juce::File file;
            juce::String problem;   // why the file has no result; empty when it has one
            FileAnalysisResult result;
            juce::MemoryBlock logBlock;
            double seconds = 0.0;
        };

        Options parseOptions (const CommandLine& commandLine)
        {
            Options options;

            if (const auto frequency = commandLine.value ("--frequency"))
            {
                if (*frequency == "auto")
                {
                    options.settings.sineFrequency = 0;
                }
                else
                {
                    const auto hz = parseWholeNumber (*frequency);

                    if (! hz || *hz <= 0 || *hz > std::numeric_limits<int>::max())
                        failUsage ("--frequency takes 'auto' or a positive whole number of Hz, not '"
                                   + escapeControlCharacters (*frequency) + "'");

                    options.settings.sineFrequency = (int) *hz;
                }
            }

            if (const auto sensitivity = commandLine.value ("--sensitivity"))
            {
                const auto value = parseNumber (*sensitivity);

                if (! value || *value < minimumSensitivity || *value > maximumSensitivity)
                    failUsage ("--sensitivity takes a value from 5/6 (0.8333333333333334) to 1.0, not '"
                               + escapeControlCharacters (*sensitivity) + "'");

                options.settings.sensitivity = *value;
            }

            options.jobs = juce::SystemStats::getNumCpus();

            if (const auto jobs = commandLine.value ("--jobs"))
            {
                const auto count = parseWholeNumber (*jobs);

                if (! count || *count < 1 || *count > 256)
                    failUsage ("--jobs takes a whole number from 1 to 256, not '" + escapeControlCharacters (*jobs) + "'");

                options.jobs = (int) *count;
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

                options.model = *detector == "model";
            }

            if (options.model)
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

            options.openReport = commandLine.has ("--open");

            if (options.outputs.json && options.logDestination == juce::String ("-"))
                failUsage ("--json and --log - both want standard output; write the log to a file");

            for (const auto& operand : commandLine.operands())
                options.files.add (fileFromArgument (operand));

            if (options.files.isEmpty())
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

            if (beginsLikeARecording (target))
                return "it holds audio, and a recording is never replaced";

            return {};
        }

        juce::String frequencyProblem (int frequency, double sampleRate)
        {
            if ((double) frequency * 2.0 < sampleRate)
                return {};

            return "the tone's frequency of " + juce::String (frequency) + " Hz is not below half the sample rate of "
                 + juce::String (sampleRate) + " Hz";
        }

        class ProgressObserver final : public AnalysisObserver
        {
        public:
            ProgressObserver (RunProgress& runProgress, int fileIndex) : run (runProgress), index (fileIndex) {}

            void progressChanged (int percent) override { run.advanced (index, percent / 100.0); }

            bool shouldAbort() override { return false; }

        private:
            RunProgress& run;
            int index;
        };

        FileReport analyseOne (juce::AudioFormatManager& formats, const juce::File& file,
                               const AnalysisSettings& settings, ProgressObserver& progress)
        {
            FileReport report;
            report.file = file;

            const auto opened = openAudioFile (formats, file, progress);

            if (opened.reader == nullptr)
            {
                report.problem = opened.problem;
                return report;
            }

            if (settings.sineFrequency != 0)
                if ((report.problem = frequencyProblem (settings.sineFrequency, opened.reader->sampleRate)).isNotEmpty())
                    return report;

            MemoryLogTarget log;
            report.result = analyseFile (opened, settings, log, progress);

            if (report.result.fileShrank)
                report.problem = "the file changed while it was analysed (it lost bytes)";
            else
                report.problem = frequencyProblem (report.result.sineFrequency, report.result.sampleRate);

            if (report.problem.isEmpty())
                report.logBlock = log.getBytes().getMemoryBlock();

            return report;
        }

        /** How many workers fit in the address space that a limit (ulimit -v) leaves: the
            framework's containers do not survive a failed allocation, so the run must not
            come near one. Under a limit the threads share the allocator's arenas, which
            otherwise reserve 64 MiB of address space each. */
        int workersThatFit (int wanted)
        {
            rlimit limit {};

            if (getrlimit (RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
                return wanted;

#ifdef __GLIBC__
            mallopt (M_ARENA_MAX, 1);
#endif

            // A worker's stack, its read buffers and the readers' own.
            constexpr juce::int64 bytesPerWorker = 48 << 20;
            juce::StringArray statm;
            statm.addTokens (juce::File ("/proc/self/statm").loadFileAsString(), " ", {});
            const auto used = statm[0].getLargeIntValue() * (juce::int64) sysconf (_SC_PAGESIZE);
            const auto spare = (juce::int64) limit.rlim_cur - used;

            return (int) juce::jlimit ((juce::int64) 1, (juce::int64) wanted, spare / bytesPerWorker);
        }

        juce::var toJson (const FileReport& report)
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

            const auto& r = report.result;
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

        juce::String summaryLine (const FileReport& report)
        {
            const auto name = escapeControlCharacters (report.file.getFileName());

            if (report.problem.isNotEmpty())
                return name + ": " + report.problem;

            const auto& r = report.result;
            return name
                 + ": Length: " + formatLength (r.lengthMs)
                 + ", Samplerate: " + formatSampleRate (r.sampleRate)
                 + ", Sine Frequency: " + juce::String (r.sineFrequency) + "Hz"
                 + ", Errors in File: " + juce::String (r.errorCount);
        }

        /** The allowed difference, peak·sin (2πf/fs) / sensitivity, lies below a clean tone's
            own largest step, 2·peak·sin (πf/fs), once cos (πf/fs) < sensitivity: from about
            2 kHz at 44.1 kHz and the default sensitivity on, a clean tone is all errors. */
        juce::String stepRuleLimitNote (const FileReport& report)
        {
            const auto& r = report.result;

            if (r.sineFrequency <= 0 || std::cos (juce::MathConstants<double>::pi * r.sineFrequency / r.sampleRate) >= r.sensitivity)
                return {};

            return "note: " + escapeControlCharacters (report.file.getFileName()) + ": at " + juce::String (r.sineFrequency) + " Hz and "
                 + formatSampleRate (r.sampleRate) + " a clean tone's own steps exceed the allowed difference at sensitivity "
                 + juce::String (r.sensitivity, 3) + ", so the step rule counts the tone itself as errors; --detector model does not";
        }

        juce::StringArray errorsAndNotes (const FileReport& report, bool quiet)
        {
            if (report.problem.isNotEmpty())
                return { escapeControlCharacters (report.file.getFullPathName()) + ": " + report.problem };

            if (const auto note = stepRuleLimitNote (report); note.isNotEmpty() && ! quiet)
                return { note };

            return {};
        }

        JUnitCase toJUnitCase (const FileReport& report)
        {
            JUnitCase testCase;
            testCase.file = report.file;
            testCase.seconds = report.seconds;
            const auto& r = report.result;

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

        juce::MemoryBlock makeLog (const std::vector<FileReport>& reports)
        {
            juce::MemoryOutputStream text;
            text << makeLogHeaderLine (juce::Time::getCurrentTime());

            for (const auto& report : reports)
                text << report.logBlock;

            return text.getMemoryBlock();
        }

        /** Writes the log to standard output, or to its file in one step: the file holds
            either its old bytes or the whole new log. */
        bool writeLog (const juce::String& destination, const std::vector<FileReport>& reports)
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

        /** Analyses the files on several threads; the reports keep the order given. When
            memory runs short, a worker hands its file back and stops, and the files handed
            back are analysed one at a time once the others are done; only a file that
            fails even then is an error. When the system refuses more threads, the ones
            that started do all the work. */
        std::vector<FileReport> analyseAll (const Options& options, RunProgress& progress)
        {
            std::vector<FileReport> reports ((size_t) options.files.size());
            std::vector<int> handedBack;
            std::mutex handedBackLock;
            std::atomic<int> nextFile { 0 };
            const auto jobs = workersThatFit (juce::jmin (options.jobs, options.files.size()));
            const bool textLines = ! options.outputs.json && ! options.outputs.quiet && options.logDestination != juce::String ("-");

            const auto analyse = [&] (juce::AudioFormatManager& formats, int index) {
                auto& report = reports[(size_t) index];
                ProgressObserver observer (progress, index);
                const auto startMs = juce::Time::getMillisecondCounterHiRes();
                progress.advanced (index, 0.0);
                report = analyseOne (formats, options.files[index], options.settings, observer);
                report.seconds = (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
                progress.finished (index, textLines ? summaryLine (report) + "\n" : juce::String(),
                                   errorsAndNotes (report, options.outputs.quiet));
            };

            const auto work = [&] {
                int current = -1;

                try
                {
                    juce::AudioFormatManager formats;
                    formats.registerBasicFormats();

                    while ((current = nextFile++) < options.files.size())
                        analyse (formats, current);
                }
                catch (const std::bad_alloc&)
                {
                    if (current >= 0 && current < options.files.size())
                    {
                        const std::lock_guard<std::mutex> lock (handedBackLock);
                        handedBack.push_back (current);
                    }
                }
            };

            std::vector<std::thread> workers;

            try
            {
                for (int i = 1; i < jobs; ++i)
                    workers.emplace_back (work);
            }
            catch (const std::system_error&)
            {}
            catch (const std::bad_alloc&)
            {}

            work();

            for (auto& worker : workers)
                worker.join();

            // A worker that ran out of memory stopped and left the rest to the others.
            for (int i = nextFile; i < options.files.size(); ++i)
                handedBack.push_back (i);

            if (! handedBack.empty())
            {
                juce::AudioFormatManager formats;
                formats.registerBasicFormats();

                for (const auto index : handedBack)
                {
                    try
                    {
                        analyse (formats, index);
                    }
                    catch (const std::bad_alloc&)
                    {
                        auto& report = reports[(size_t) index];
                        report.file = options.files[index];
                        report.problem = "not enough memory to analyse it";
                        progress.finished (index, textLines ? summaryLine (report) + "\n" : juce::String(), errorsAndNotes (report, false));
                    }
                }
            }

            return reports;
        }
    }

    /** The analysis and its outputs, once the options are known. */
    static int runAnalysis (const Options& options)
    {
        if (options.outputs.report)
        {
            if (const auto problem = whyReportFolderIsUnusable (options.outputs.report->folder, options.files); problem.isNotEmpty())
            {
                printError ("will not write the report to " + escapeControlCharacters (options.outputs.report->folder.getFullPathName()) + ": " + problem);
                return exitFailure;
            }
        }

        if (options.outputs.junit)
        {
            const auto problem = whyOutputTargetIsUnusable (*options.outputs.junit, options.files);

            if (problem.isNotEmpty())
            {
                printError ("will not write the JUnit report to " + escapeControlCharacters (options.outputs.junit->getFullPathName()) + ": " + problem);
                return exitFailure;
            }
        }

        if (options.model)
            return runModelAnalysis (options.files, options.outputs, options.jobs);

        if (options.logDestination && *options.logDestination != "-")
        {
            const auto logFile = fileFromArgument (*options.logDestination);
            auto problem = whyOutputTargetIsUnusable (logFile, options.files);

            if (problem.isEmpty() && options.outputs.junit
                && (logFile == *options.outputs.junit || (identityOf (logFile) && identityOf (logFile) == identityOf (*options.outputs.junit))))
                problem = "it is the JUnit report";

            if (problem.isNotEmpty())
            {
                printError ("will not write the log to " + escapeControlCharacters (logFile.getFullPathName()) + ": " + problem);
                return exitFailure;
            }
        }

        std::vector<FileReport> reports;
        {
            RunProgress progress (options.files, options.outputs.showProgress);
            reports = analyseAll (options, progress);
        }

        bool anyProblem = false;
        juce::uint64 totalErrors = 0;

        for (const auto& report : reports)
        {
            if (report.problem.isEmpty())
                totalErrors += report.result.errorCount;
            else
                anyProblem = true;
        }

        const bool logFailed = options.logDestination && ! writeLog (*options.logDestination, reports);
        bool reportFailed = false;

        if (options.outputs.report)
        {
            const auto frequency = options.settings.sineFrequency == 0 ? juce::String ("auto") : juce::String (options.settings.sineFrequency) + " Hz";
            ReportRun run { false, { { "Frequency", frequency }, { "Sensitivity", juce::String (options.settings.sensitivity, 3) } }, {} };

            for (const auto& report : reports)
                run.files.push_back (reportStepRuleFile (report.file, report.problem, report.result));

            reportFailed = ! writeReport (*options.outputs.report, run);
        }

        if (options.outputs.json)
        {
            juce::Array<juce::var> files;

            for (const auto& report : reports)
                files.add (toJson (report));

            auto* document = new juce::DynamicObject();
            juce::var json (document);
            document->setProperty ("files", files);
            document->setProperty ("totalErrors", (juce::int64) totalErrors);
            writeStandardOutput (toJsonText (json) + "\n");
        }
        else if (options.logDestination != juce::String ("-"))
        {
            writeStandardOutput ("Errors Total: " + juce::String (totalErrors) + "\n");
        }

        if (options.outputs.junit)
        {
            std::vector<JUnitCase> cases;

            for (const auto& report : reports)
                cases.push_back (toJUnitCase (report));

            if (! writeJUnitReport (*options.outputs.junit, cases, "step"))
                anyProblem = true;
        }

        if (anyProblem || logFailed || reportFailed)
            return exitFailure;

        return totalErrors > 0 ? exitGlitchesFound : exitSuccess;
    }

    int runAnalyzeCommand (const std::vector<juce::String>& arguments)
    {
        const CommandLine commandLine (arguments, { { "--frequency", true }, { "--sensitivity", true }, { "--log", true }, { "--json", false }, { "--jobs", true, "-j" }, { "--detector", true }, { "--junit", true }, { "--quiet", false, "-q" }, { "--report", true }, { "--excerpts", false }, { "--open", false } });

        if (commandLine.wantsHelp())
        {
            writeStandardOutput (juce::String ("Usage: korvex-cli ") + analyzeUsage + "\n\n" + analyzeHelp);
            return exitSuccess;
        }

        auto options = parseOptions (commandLine);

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
        const auto pageBefore = identityOf (page);
        const auto status = runAnalysis (options);

        if (options.openReport)
        {
            if (const auto pageNow = identityOf (page); pageNow && ! (pageNow == pageBefore))
            {
                if (const auto problem = openInBrowser (page); problem.isNotEmpty())
                    printError (problem);
            }
        }

        return status;
    }
}
