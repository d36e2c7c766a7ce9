#include "AnalyzeCommand.h"

#include "CliSupport.h"
#include "Engine/FileAnalysis.h"
#include "Engine/ResultFormats.h"

#include <iostream>
#include <thread>

namespace korvex::cli
{
    const char* const analyzeUsage = "analyze [--frequency auto|HZ] [--sensitivity S] [--log FILE|-] [--json] [--jobs N] FILE...";

    namespace
    {
        struct Options
        {
            AnalysisSettings settings;
            std::optional<juce::String> logDestination;
            bool json = false;
            int jobs = 1;
            juce::Array<juce::File> files;
        };

        struct FileReport
        {
            juce::File file;
            bool readable = false;
            FileAnalysisResult result;
            juce::MemoryBlock logBlock;
        };

        Options parseOptions (juce::ArgumentList args)
        {
            Options options;
            args.arguments.remove (0);   // the command itself

            if (const auto frequency = takeOption (args, "--frequency"))
            {
                if (frequency->equalsIgnoreCase ("auto"))
                {
                    options.settings.sineFrequency = 0;
                }
                else
                {
                    const auto hz = parseWholeNumber (*frequency);

                    if (! hz || *hz <= 0 || *hz > std::numeric_limits<int>::max())
                        failUsage ("--frequency takes 'auto' or a positive whole number of Hz, not '" + *frequency + "'");

                    options.settings.sineFrequency = (int) *hz;
                }
            }

            if (const auto sensitivity = takeOption (args, "--sensitivity"))
            {
                const auto value = parseNumber (*sensitivity);

                if (! value || *value < minimumSensitivity || *value > maximumSensitivity)
                    failUsage ("--sensitivity takes a value from 5/6 (0.8333333333333334) to 1.0, not '" + *sensitivity + "'");

                options.settings.sensitivity = *value;
            }

            options.jobs = juce::SystemStats::getNumCpus();

            if (const auto jobs = takeOption (args, "--jobs"))
            {
                const auto count = parseWholeNumber (*jobs);

                if (! count || *count < 1 || *count > 256)
                    failUsage ("--jobs takes a whole number from 1 to 256, not '" + *jobs + "'");

                options.jobs = (int) *count;
            }

            options.logDestination = takeOption (args, "--log");
            options.json = args.removeOptionIfFound ("--json");

            if (options.json && options.logDestination == juce::String ("-"))
                failUsage ("--json and --log - both want standard output; write the log to a file");

            for (const auto& argument : args.arguments)
            {
                if (argument.text.startsWith ("--") && argument.text.length() > 2)
                    failUsage ("unknown option '" + argument.text + "'");

                options.files.add (argument.resolveAsFile());
            }

            if (options.files.isEmpty())
                failUsage ("analyze needs at least one audio file");

            return options;
        }

        class ProgressObserver final : public AnalysisObserver
        {
        public:
            explicit ProgressObserver (ProgressLine* progressLine) : line (progressLine) {}

            void progressChanged (int percent) override
            {
                if (line != nullptr)
                    line->show (percent);
            }

            bool shouldAbort() override { return false; }

        private:
            ProgressLine* line;
        };

        FileReport analyseOne (juce::AudioFormatManager& formats, const juce::File& file,
                               const AnalysisSettings& settings, bool showProgress)
        {
            FileReport report;
            report.file = file;

            std::optional<ProgressLine> line;

            if (showProgress)
                line.emplace (file.getFileName());

            ProgressObserver progress (line ? &*line : nullptr);
            auto reader = openAnalysisReader (formats, file, progress);

            if (reader == nullptr)
                return report;

            MemoryLogTarget log;
            report.readable = true;
            report.result = analyseFile (*reader, file, settings, log, progress);
            report.logBlock = log.getBytes().getMemoryBlock();
            return report;
        }

        juce::var toJson (const FileReport& report)
        {
            auto* object = new juce::DynamicObject();
            juce::var json (object);
            object->setProperty ("file", report.file.getFullPathName());
            object->setProperty ("name", report.file.getFileName());

            if (! report.readable)
            {
                object->setProperty ("state", "readError");
                object->setProperty ("error", "Couldn't read audiofile!");
                return json;
            }

            const auto& r = report.result;
            object->setProperty ("state", r.aborted ? "aborted" : "finished");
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
            if (! report.readable)
                return report.file.getFileName() + ": Couldn't read audiofile!";

            const auto& r = report.result;
            return report.file.getFileName()
                 + ": Length: " + formatLength (r.lengthMs)
                 + ", Samplerate: " + formatSampleRate (r.sampleRate)
                 + ", Sine Frequency: " + juce::String (r.sineFrequency) + "Hz"
                 + ", Errors in File: " + juce::String (r.errorCount);
        }

        /** Writes the log to a file or to standard output; false when the file fails. */
        bool writeLog (const juce::String& destination, const std::vector<FileReport>& reports)
        {
            juce::MemoryOutputStream text;
            text << makeLogHeaderLine (juce::Time::getCurrentTime());

            for (const auto& report : reports)
                if (report.readable)
                    text << report.logBlock;

            if (destination == "-")
            {
                std::cout.write (static_cast<const char*> (text.getData()), (std::streamsize) text.getDataSize());
                std::cout.flush();
                return true;
            }

            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (destination);
            return file.replaceWithData (text.getData(), text.getDataSize());
        }

        /** Analyses the files on several threads; the reports keep the order given. */
        std::vector<FileReport> analyseAll (const Options& options)
        {
            std::vector<FileReport> reports ((size_t) options.files.size());
            std::atomic<int> nextFile { 0 };
            const auto jobs = juce::jmin (options.jobs, options.files.size());
            const bool showEachFile = jobs == 1;

            const auto work = [&]
            {
                juce::AudioFormatManager formats;
                formats.registerBasicFormats();

                for (int i = nextFile++; i < options.files.size(); i = nextFile++)
                    reports[(size_t) i] = analyseOne (formats, options.files[i], options.settings, showEachFile);
            };

            std::vector<std::thread> workers;

            for (int i = 1; i < jobs; ++i)
                workers.emplace_back (work);

            work();

            for (auto& worker : workers)
                worker.join();

            return reports;
        }
    }

    int runAnalyzeCommand (const juce::ArgumentList& arguments)
    {
        const auto options = parseOptions (arguments);
        const auto reports = analyseAll (options);

        bool anyUnreadable = false;
        juce::uint64 totalErrors = 0;

        for (const auto& report : reports)
        {
            if (report.readable)
            {
                totalErrors += report.result.errorCount;
            }
            else
            {
                anyUnreadable = true;
                std::cerr << "korvex-cli: " << report.file.getFullPathName() << ": Couldn't read audiofile!" << std::endl;
            }
        }

        bool logFailed = false;

        if (options.logDestination && ! writeLog (*options.logDestination, reports))
        {
            logFailed = true;
            std::cerr << "korvex-cli: could not write the log to " << *options.logDestination << std::endl;
        }

        if (options.json)
        {
            juce::Array<juce::var> files;

            for (const auto& report : reports)
                files.add (toJson (report));

            auto* document = new juce::DynamicObject();
            juce::var json (document);
            document->setProperty ("files", files);
            document->setProperty ("totalErrors", (juce::int64) totalErrors);
            std::cout << juce::JSON::toString (json) << std::endl;
        }
        else if (options.logDestination != juce::String ("-"))
        {
            for (const auto& report : reports)
                std::cout << summaryLine (report) << "\n";

            std::cout << "Errors Total: " << totalErrors << std::endl;
        }

        if (anyUnreadable || logFailed)
            return exitFailure;

        return totalErrors > 0 ? exitGlitchesFound : exitSuccess;
    }
}
