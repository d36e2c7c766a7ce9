#include "ModelCommand.h"

#include "CliSupport.h"
#include "Engine/ErrorLog.h"
#include "Engine/ModelAnalysis.h"
#include "Engine/ResultFormats.h"
#include "JUnitReport.h"
#include "JsonText.h"
#include "RunProgress.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace korvex::cli
{
    namespace
    {
        struct FileReport
        {
            juce::File file;
            juce::String problem;   // why the file has no result; empty when it has one
            juce::uint64 lengthInSamples = 0;
            double sampleRate = 0.0;
            std::vector<ChannelModelResult> channels;
            int channelsLeft = 0;
            double seconds = 0.0;   // the time its channels took, added up

            juce::uint64 eventCount() const
            {
                juce::uint64 count = 0;

                for (const auto& channel : channels)
                    count += channel.events.size();

                return count;
            }
        };

        /** Runs work(index) for index 0 .. count - 1 on up to jobs threads, this one included. */
        template <typename Work>
        void runInParallel (int count, int jobs, Work work)
        {
            std::atomic<int> next { 0 };

            const auto worker = [&] {
                for (int index; (index = next++) < count;)
                    work (index);
            };

            std::vector<std::thread> threads;

            try
            {
                for (int i = 1; i < juce::jmin (jobs, count); ++i)
                    threads.emplace_back (worker);
            }
            catch (const std::system_error&)
            {}   // the threads that started do all the work

            worker();

            for (auto& thread : threads)
                thread.join();
        }

        class SilentObserver final : public AnalysisObserver
        {
        public:
            void progressChanged (int) override {}
            bool shouldAbort() override { return false; }
        };

        double secondsSince (double startMs)
        {
            return (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
        }

        /** Each file is opened once to learn its channels; then each channel is analysed
            with a reader of its own, so that the channels of one file share the jobs. A
            file is done, and handed to finished, when its last channel is. */
        template <typename Finished>
        std::vector<FileReport> analyseAll (const juce::Array<juce::File>& files, int jobs, RunProgress& progress, Finished finished)
        {
            std::vector<FileReport> reports ((size_t) files.size());

            runInParallel (files.size(), jobs, [&] (int index) {
                auto& report = reports[(size_t) index];
                report.file = files[index];
                const auto startMs = juce::Time::getMillisecondCounterHiRes();

                try
                {
                    juce::AudioFormatManager formats;
                    formats.registerBasicFormats();
                    SilentObserver observer;
                    const auto opened = openAudioFile (formats, report.file, observer);

                    if (opened.reader == nullptr)
                    {
                        report.problem = opened.problem;
                    }
                    else
                    {
                        report.lengthInSamples = opened.length;
                        report.sampleRate = opened.reader->sampleRate;
                        report.channels.resize (opened.reader->numChannels);
                        report.channelsLeft = (int) opened.reader->numChannels;
                    }
                }
                catch (const std::bad_alloc&)
                {
                    report.problem = "not enough memory to analyse it";
                }

                report.seconds = secondsSince (startMs);
            });

            std::vector<std::pair<size_t, int>> work;

            for (size_t file = 0; file < reports.size(); ++file)
            {
                if (reports[file].channelsLeft == 0)
                    finished (file, reports[file]);

                for (int channel = 0; channel < (int) reports[file].channels.size(); ++channel)
                    work.emplace_back (file, channel);
            }

            std::mutex reportLock;

            runInParallel ((int) work.size(), jobs, [&] (int index) {
                const auto [file, channel] = work[(size_t) index];
                auto& report = reports[file];
                const auto channelCount = (double) report.channels.size();
                juce::String problem;

                {
                    const std::lock_guard<std::mutex> lock (reportLock);
                    progress.advanced ((int) file, (channelCount - report.channelsLeft) / channelCount);
                }

                const auto startMs = juce::Time::getMillisecondCounterHiRes();

                try
                {
                    juce::AudioFormatManager formats;
                    formats.registerBasicFormats();
                    SilentObserver observer;
                    const auto opened = openAudioFile (formats, report.file, observer);

                    if (opened.reader == nullptr || (int) opened.reader->numChannels != (int) report.channels.size())
                        problem = "the file changed while it was analysed";
                    else if ((report.channels[(size_t) channel] = analyseChannelWithModel (opened, channel, observer)).fileShrank)
                        problem = "the file changed while it was analysed (it lost bytes)";
                }
                catch (const std::bad_alloc&)
                {
                    problem = "not enough memory to analyse it";
                }

                const std::lock_guard<std::mutex> lock (reportLock);
                report.seconds += secondsSince (startMs);

                if (problem.isNotEmpty())
                    report.problem = problem;

                if (--report.channelsLeft == 0)
                    finished (file, report);
                else
                    progress.advanced ((int) file, (channelCount - report.channelsLeft) / channelCount);
            });

            return reports;
        }

        double toDecibels (double value)
        {
            return 20.0 * std::log10 (value);
        }

        juce::String channelSummary (const ChannelModelResult& channel)
        {
            const auto prefix = "Channel " + juce::String (channel.channel) + ": ";

            if (! channel.tone.hasTone())
                return prefix + "no tone";

            return prefix + juce::String (channel.tone.frequency, 2) + "Hz at " + juce::String (toDecibels (channel.tone.amplitude), 1)
                 + "dBFS, noise floor " + juce::String (toDecibels (channel.tone.noiseRms), 1) + "dBFS, "
                 + juce::String (channel.events.size()) + (channel.events.size() == 1 ? " event" : " events");
        }

        /** A file's summary line and one indented line per event. */
        juce::String resultText (const FileReport& report)
        {
            const auto name = escapeControlCharacters (report.file.getFileName());

            if (report.problem.isNotEmpty())
                return name + ": " + report.problem + "\n";

            juce::StringArray channels;

            for (const auto& channel : report.channels)
                channels.add (channelSummary (channel));

            auto text = name + ": Length: " + formatLength (samplesToMilliseconds (report.lengthInSamples, report.sampleRate))
                      + ", Samplerate: " + formatSampleRate (report.sampleRate) + ", " + channels.joinIntoString ("; ") + "\n";

            for (const auto& channel : report.channels)
                for (const auto& event : channel.events)
                    text << "  " << formatEvent (event, report.sampleRate) << "\n";

            return text;
        }

        JUnitCase toJUnitCase (const FileReport& report)
        {
            JUnitCase testCase;
            testCase.file = report.file;
            testCase.seconds = report.seconds;

            if (report.problem.isNotEmpty())
            {
                testCase.outcome = JUnitCase::Outcome::error;
                testCase.message = report.problem;
            }
            else if (const auto events = report.eventCount(); events > 0)
            {
                testCase.outcome = JUnitCase::Outcome::failed;
                testCase.message = juce::String (events) + (events == 1 ? " event" : " events");

                for (const auto& channel : report.channels)
                    for (const auto& event : channel.events)
                        testCase.details << formatEvent (event, report.sampleRate) << "\n";
            }

            return testCase;
        }

        juce::var toJson (const FileReport& report)
        {
            auto* object = new juce::DynamicObject();
            juce::var json (object);
            object->setProperty ("file", report.file.getFullPathName());
            object->setProperty ("name", report.file.getFileName());
            object->setProperty ("detector", "model");

            if (report.problem.isNotEmpty())
            {
                object->setProperty ("state", "readError");
                object->setProperty ("error", report.problem);
                return json;
            }

            const auto lengthMs = samplesToMilliseconds (report.lengthInSamples, report.sampleRate);
            object->setProperty ("state", "finished");
            object->setProperty ("lengthSamples", (juce::int64) report.lengthInSamples);
            object->setProperty ("lengthMs", (juce::int64) lengthMs);
            object->setProperty ("length", formatLength (lengthMs));
            object->setProperty ("sampleRate", report.sampleRate);

            juce::Array<juce::var> channels;

            for (const auto& channel : report.channels)
            {
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("channel", channel.channel);
                entry->setProperty ("frequency", channel.tone.frequency);
                entry->setProperty ("levelDb", channel.tone.hasTone() ? juce::var (toDecibels (channel.tone.amplitude)) : juce::var());
                entry->setProperty ("noiseFloorDb", channel.tone.hasTone() ? juce::var (toDecibels (channel.tone.noiseRms)) : juce::var());

                juce::Array<juce::var> events;

                for (const auto& event : channel.events)
                {
                    events.add (eventToJson (event, report.sampleRate));
                }

                entry->setProperty ("events", events);
                channels.add (juce::var (entry));
            }

            object->setProperty ("channels", channels);
            object->setProperty ("eventCount", (juce::int64) report.eventCount());
            return json;
        }
    }

    juce::String eventTime (const Event& event, double sampleRate)
    {
        return formatLength (samplesToMilliseconds (event.position, sampleRate));
    }

    juce::String formatEvent (const Event& event, double sampleRate)
    {
        return "Channel " + juce::String (event.channel) + ", " + eventTime (event, sampleRate) + ", sample " + juce::String (event.position)
             + ", " + eventTypeName (event.type) + ", " + formatEventSize (event);
    }

    juce::var eventToJson (const Event& event, double sampleRate)
    {
        auto* item = new juce::DynamicObject();
        juce::var json (item);
        item->setProperty ("position", (juce::int64) event.position);
        item->setProperty ("length", (juce::int64) event.length);
        item->setProperty ("type", eventTypeName (event.type));
        item->setProperty ("time", eventTime (event, sampleRate));
        item->setProperty ("size", event.size);
        return json;
    }

    int runModelAnalysis (const juce::Array<juce::File>& files, const RunOutputs& outputs, int jobs)
    {
        RunProgress progress (files, outputs.showProgress);

        const auto reports = analyseAll (files, jobs, progress, [&] (size_t index, const FileReport& report) {
            juce::StringArray errors;

            if (report.problem.isNotEmpty())
                errors.add (escapeControlCharacters (report.file.getFullPathName()) + ": " + report.problem);

            progress.finished ((int) index, outputs.json || outputs.quiet ? juce::String() : resultText (report), errors);
        });

        bool anyProblem = false;
        juce::uint64 totalEvents = 0;

        for (const auto& report : reports)
        {
            if (report.problem.isEmpty())
                totalEvents += report.eventCount();
            else
                anyProblem = true;
        }

        if (outputs.json)
        {
            juce::Array<juce::var> list;

            for (const auto& report : reports)
                list.add (toJson (report));

            auto* document = new juce::DynamicObject();
            juce::var root (document);
            document->setProperty ("files", list);
            document->setProperty ("totalEvents", (juce::int64) totalEvents);
            writeStandardOutput (toJsonText (root) + "\n");
        }
        else
        {
            writeStandardOutput ("Events Total: " + juce::String (totalEvents) + "\n");
        }

        if (outputs.junit)
        {
            std::vector<JUnitCase> cases;

            for (const auto& report : reports)
                cases.push_back (toJUnitCase (report));

            if (! writeJUnitReport (*outputs.junit, cases, "model"))
                anyProblem = true;
        }

        if (outputs.report)
        {
            ReportRun run { true, {}, {} };

            for (const auto& file : reports)
                run.files.push_back (reportModelFile (file.file, file.problem, file.lengthInSamples, file.sampleRate, file.channels));

            anyProblem = ! writeReport (*outputs.report, run) || anyProblem;
        }

        if (anyProblem)
            return exitFailure;

        return totalEvents > 0 ? exitGlitchesFound : exitSuccess;
    }
}
