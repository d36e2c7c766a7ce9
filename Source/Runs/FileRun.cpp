/*
 * Analyses a list of audio files on several threads and returns one outcome per file, in the order
 * of the request. analyseFiles prepares the outcomes, limits the workers to what memory allows and
 * picks one of two paths: the step rule takes a file as one piece of work, the model opens the
 * files first and then takes each channel as a piece. Both paths run on runPool, which tries work
 * that ran out of memory again on a single thread. Workers write to separate elements of vectors
 * whose size is fixed beforehand, and report to the listener from their own threads.
 */
#include "FileRun.h"

#include <algorithm>
#include <malloc.h>
#include <mutex>
#include <sys/resource.h>
#include <system_error>
#include <thread>

namespace korvex
{
    // Takes the step rule's errorCount, not the number of glitches it lists, so the result can
    // differ from the size of listedEvents.
    juce::uint64 FileOutcome::findingCount() const
    {
        juce::uint64 count = stepRule.errorCount;

        for (const auto& channel : channels)
            count += channel.events.size();

        return count;
    }

    // Merges both detectors' findings into one list by position. A glitch of the step rule becomes
    // an event of length 1 on channel 1.
    std::vector<Event> FileOutcome::listedEvents() const
    {
        std::vector<Event> events;

        for (const auto& glitch : stepRule.listedGlitches)
            events.push_back ({ 1, glitch.position, 1, EventType::step, glitch.difference });

        for (const auto& channel : channels)
            events.insert (events.end(), channel.events.begin(), channel.events.end());

        // The sort is stable, so events at the same position keep the order they were added in:
        // with one at 500 on the first channel and one at 500 on the second, the first channel's
        // stays in front.
        std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b) { return a.position < b.position; });
        return events;
    }

    // An empty toneChannels means that every channel must hold the tone. With channels 1 and 2
    // listed, channel 3 may lack it.
    bool FileOutcome::mustHoldTone (int channel) const
    {
        return toneChannels.empty() || std::find (toneChannels.begin(), toneChannels.end(), channel) != toneChannels.end();
    }

    // Leaves out channels that are allowed to lack the tone: if only channel 1 is listed and
    // channels 1 and 3 have none, the count is 1.
    int FileOutcome::missingToneCount() const
    {
        return (int) std::count_if (channels.begin(), channels.end(), [this] (const ChannelModelResult& c) {
            return c.noTone.has_value() && mustHoldTone (c.channel);
        });
    }

    namespace
    {
        const char* const outOfMemoryProblem = "not enough memory to analyse it";

        double secondsSince (double startMs)
        {
            return (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
        }

        /** How many workers fit in the address space that a limit (ulimit -v) leaves: the
            framework's containers do not survive a failed allocation, so the run must not
            come near one. Under a limit the threads share the allocator's arenas, which
            otherwise reserve 64 MiB of address space each. */
        int workersThatFit (int wanted)
        {
            rlimit limit {};

            // Without a limit, or when it cannot be read, the wanted number stands and the
            // allocator keeps its own settings.
            if (getrlimit (RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
                return wanted;

#ifdef __GLIBC__
            // Has to come before the pool starts its threads, since glibc gives threads arenas as
            // they first allocate. The price is that they then wait for each other on one arena.
            mallopt (M_ARENA_MAX, 1);
#endif

            // A worker's stack, its read buffers and the readers' own.
            constexpr juce::int64 bytesPerWorker = 48 << 20;
            // The first number in statm is the size of the process's address space in pages, which
            // is the quantity RLIMIT_AS restricts; memory actually in use would be the wrong
            // measure.
            juce::StringArray statm;
            statm.addTokens (juce::File ("/proc/self/statm").loadFileAsString(), " ", {});
            const auto used = statm[0].getLargeIntValue() * (juce::int64) sysconf (_SC_PAGESIZE);
            const auto spare = (juce::int64) limit.rlim_cur - used;

            // With a limit of 1024 MiB and 300 in use, 724 MiB are spare and 15 workers of 48 MiB
            // fit. If less than one fits, or spare is negative, the result is still 1, so that the
            // run goes ahead.
            return (int) juce::jlimit ((juce::int64) 1, (juce::int64) wanted, spare / bytesPerWorker);
        }

        /** Runs work (formats, index) for index 0 .. count - 1 on up to workers threads,
            this one included, each with formats of its own. A worker that runs short of
            memory hands its index back and stops; the indices handed back, and any that no
            worker took, run one at a time once the others are done, and one that runs
            short even then goes to outOfMemory (index). */
        template <typename Work, typename OutOfMemory>
        void runPool (int count, int workers, Work&& work, OutOfMemory&& outOfMemory)
        {
            // The same index can be passed to work twice, the second time after a bad_alloc, so
            // work must not leave anything behind before that point that a second run would count
            // again. Another kind of exception is not caught, and leaving a thread with one ends
            // the program.
            if (count == 0)
                return;

            std::vector<int> handedBack;
            std::mutex handedBackLock;
            std::atomic<int> next { 0 };

            const auto worker = [&] {
                // Declared outside the try so that the handler knows which index was in hand. It
                // stays -1 when memory ran out while the formats were being set up, and then there
                // is nothing to hand back.
                int current = -1;

                try
                {
                    juce::AudioFormatManager formats;
                    formats.registerBasicFormats();

                    // The atomic increment gives each index to a single worker. Each worker that
                    // runs to the end also takes one number past the last, so next may finish
                    // above count.
                    while ((current = next++) < count)
                        work (formats, current);
                }
                catch (const std::bad_alloc&)
                {
                    if (current >= 0 && current < count)
                    {
                        const std::lock_guard<std::mutex> lock (handedBackLock);
                        handedBack.push_back (current);
                    }
                }
            };

            std::vector<std::thread> threads;

            // Failing to start a thread is not an error: the ones already running and this thread
            // share the work.
            try
            {
                // Counts from 1 because the calling thread is a worker too: 4 workers for 3
                // indices start 2 threads.
                for (int i = 1; i < juce::jmin (workers, count); ++i)
                    threads.emplace_back (worker);
            }
            catch (const std::system_error&)
            {}
            catch (const std::bad_alloc&)
            {}

            worker();

            // After the joins nothing else touches handedBack or next, so both are used without
            // the lock from here on.
            for (auto& thread : threads)
                thread.join();

            // A worker that ran out of memory stopped and left the rest to the others.
            for (int i = next; i < count; ++i)
                handedBack.push_back (i);

            // If two workers stopped at indices 0 and 1 of 5, next is 2 and the list now holds 0,
            // 1, 2, 3 and 4. When no worker failed, next is at least count and the list is empty.
            if (handedBack.empty())
                return;

            juce::AudioFormatManager formats;
            formats.registerBasicFormats();

            // With the threads gone their memory is free again and one index at a time is in work,
            // so a file that failed beside others may succeed now.
            for (const auto index : handedBack)
            {
                try
                {
                    work (formats, index);
                }
                catch (const std::bad_alloc&)
                {
                    outOfMemory (index);
                }
            }
        }

        /** Hands the step rule's progress on to the listener, as a fraction. */
        class ProgressRelay final : public AnalysisObserver
        {
        public:
            ProgressRelay (RunListener& runListener, int fileIndex) : listener (runListener), index (fileIndex) {}

            // Called on the worker that analyses the file, with no lock held, so the listener must
            // cope with calls for different files at the same time. 40 percent is passed on as
            // 0.4.
            void progressChanged (int percent) override { listener.fileAdvanced (index, percent / 100.0); }

            bool shouldAbort() override { return false; }

        private:
            RunListener& listener;
            int index;
        };

        /** Two hooks that see the same frames. */
        class BothHooks final : public DecodedSamplesHook
        {
        public:
            // Keeps references only: both hooks must live as long as the decoding that calls this
            // one. The first hook gets each call before the second.
            BothHooks (DecodedSamplesHook& firstHook, DecodedSamplesHook& secondHook) : first (firstHook), second (secondHook) {}

            void decodingStarts (int bitsPerSample, int numChannels, juce::uint64 lengthInHeader) override
            {
                first.decodingStarts (bitsPerSample, numChannels, lengthInHeader);
                second.decodingStarts (bitsPerSample, numChannels, lengthInHeader);
            }

            void frameDecoded (juce::uint64 position, const juce::int32* const* channels, int bitsPerSample, int numChannels, int count) override
            {
                first.frameDecoded (position, channels, bitsPerSample, numChannels, count);
                second.frameDecoded (position, channels, bitsPerSample, numChannels, count);
            }

            void decodingEnds (juce::uint64 length) override
            {
                first.decodingEnds (length);
                second.decodingEnds (length);
            }

        private:
            DecodedSamplesHook &first, &second;
        };

        const char* const unreadableSamples = "a read failed";

        /** A report's samples of a file, begun with its overview: the one its opening
            gathered, or else one read now. */
        ReportSamples beginReportSamples (juce::AudioFormatReader& reader, juce::uint64 length, std::vector<ColumnRanges> overview)
        {
            ReportSamples samples;
            samples.bitsPerSample = (int) reader.bitsPerSample;
            samples.floatingPoint = reader.usesFloatingPointData;
            // The hook's overview is empty when the opening did not decode the file through it;
            // then the reader goes over the file now. If that gives nothing either, the problem
            // set below also makes addEventSamples do nothing.
            samples.overview = overview.empty() ? readOverview (reader, length) : std::move (overview);

            if (samples.overview.empty())
                samples.problem = unreadableSamples;

            return samples;
        }

        /** The samples around the first events that the outputs list, read with a reader
            of the file that is still open; for the model, around its tone. */
        void addEventSamples (ReportSamples& samples, juce::AudioFormatReader& reader, juce::uint64 length, const FileOutcome& outcome,
                              const ReportSampleRequest& request)
        {
            if (samples.problem.isNotEmpty())
                return;

            const auto events = outcome.listedEvents();

            // The list is sorted by position, so the limit keeps the earliest events of the file,
            // whichever channel they are on.
            for (size_t i = 0; i < juce::jmin (events.size(), (size_t) request.eventsPerFile); ++i)
            {
                // Turns a channel counted from 1 into an index and holds it within the reader's
                // channels. The step rule leaves outcome.channels empty, so its events are read
                // with no tone frequencies.
                const auto channel = (size_t) juce::jlimit (0, (int) reader.numChannels - 1, events[i].channel - 1);
                const auto toneFrequencies = channel < outcome.channels.size() ? outcome.channels[channel].tone.frequencies() : std::vector<double>();
                auto shown = readEventSamples (reader, length, events[i], toneFrequencies, request.withAllChannels);

                if (! shown)
                {
                    // One failed read drops the events gathered so far, so a report has either the
                    // samples of all the events it asked for or a problem, not a part of them.
                    samples.events.clear();
                    samples.problem = unreadableSamples;
                    return;
                }

                samples.events.push_back (std::move (*shown));
            }
        }

        // Returns an empty string when the frequency is usable. Exactly half the rate is refused:
        // 24000 Hz at 48000 Hz gives 48000, which is not below 48000.
        juce::String frequencyProblem (int frequency, double sampleRate)
        {
            if ((double) frequency * 2.0 < sampleRate)
                return {};

            return "the tone's frequency of " + juce::String (frequency) + " Hz is not below half the sample rate of "
                 + juce::String (sampleRate) + " Hz";
        }

        // Analyses one file from opening to report samples. It builds a new outcome and returns
        // early with a problem set at the first step that fails, so later steps can rely on the
        // earlier ones.
        FileOutcome analyseWithStepRule (juce::AudioFormatManager& formats, const juce::File& file, const RunRequest& request,
                                         AnalysisObserver& observer)
        {
            FileOutcome outcome;
            outcome.file = file;
            const auto& settings = request.settings;

            // A compressed file's opening decodes it whole: the step rule's summary and the
            // report's overview are gathered on the way.
            DecodedSummaryHook decodedSummary;
            OverviewHook overview;
            BothHooks bothHooks (decodedSummary, overview);
            // The second hook is attached only when a report wants an overview. The cast gives
            // both branches of the conditional one pointer type.
            const auto opened = openAudioFile (formats, file, observer, request.reportSamples ? &bothHooks : static_cast<DecodedSamplesHook*> (&decodedSummary));

            if (opened.reader == nullptr)
            {
                outcome.problem = opened.problem;
                return outcome;
            }

            // Tests a frequency from the settings before the analysis, to spare the work on a file
            // it cannot suit. 0 is not tested here; the frequency that the result carries is
            // tested after the analysis.
            if (settings.sineFrequency != 0)
                if ((outcome.problem = frequencyProblem (settings.sineFrequency, opened.reader->sampleRate)).isNotEmpty())
                    return outcome;

            MemoryLogTarget log;
            auto& result = outcome.stepRule;
            // result refers to the outcome's own member, so whatever the analysis returns is
            // already stored there when a problem is found below.
            result = analyseFile (opened, settings, log, observer, decodedSummary.take());
            outcome.lengthInSamples = result.lengthInSamples;
            outcome.sampleRate = result.sampleRate;

            if (result.fileShrank)
                outcome.problem = "the file changed while it was analysed (it lost bytes)";
            else
                outcome.problem = frequencyProblem (result.sineFrequency, result.sampleRate);

            if (outcome.problem.isNotEmpty())
                return outcome;

            // Reached only without a problem, so a file that shrank or has an unsuitable frequency
            // carries neither a log nor report samples.
            outcome.logBlock = log.getBytes().getMemoryBlock();

            if (request.reportSamples)
            {
                // Placed in the outcome before the events are added. addEventSamples takes the
                // events from that same outcome, so the step rule's result must be stored by now.
                auto& samples = outcome.reportSamples.emplace (beginReportSamples (*opened.reader, opened.length, overview.take()));
                addEventSamples (samples, *opened.reader, opened.length, outcome, *request.reportSamples);
            }

            return outcome;
        }

        void runStepRule (const RunRequest& request, int workers, RunListener& listener, std::vector<FileOutcome>& outcomes)
        {
            const auto count = request.files.size();

            runPool (
                count, workers,
                [&] (juce::AudioFormatManager& formats, int index) {
                    // Each index has an element of its own, so no lock is needed as long as the
                    // vector is not resized during the run.
                    auto& outcome = outcomes[(size_t) index];
                    ProgressRelay relay (listener, index);
                    const auto startMs = juce::Time::getMillisecondCounterHiRes();
                    listener.fileAdvanced (index, 0.0);
                    // Replaces the whole outcome, so a second attempt after a shortage of memory
                    // keeps nothing of the first.
                    outcome = analyseWithStepRule (formats, request.files[index], request, relay);
                    outcome.seconds = secondsSince (startMs);
                    listener.fileFinished (index, outcome);
                },
                [&] (int index) {
                    // The listener is told here as well, so that a file given up for lack of
                    // memory still counts as finished.
                    auto& outcome = outcomes[(size_t) index];
                    outcome.file = request.files[index];
                    outcome.problem = outOfMemoryProblem;
                    listener.fileFinished (index, outcome);
                });
        }

        /** Each file is opened once to learn its channels and its length; then each channel
            is analysed with a reader of its own, made without counting the length again, so
            that the channels of one file share the workers. A file is done, and handed to
            the listener, when its last channel is. */
        void runModel (const RunRequest& request, int workers, RunListener& listener, std::vector<FileOutcome>& outcomes)
        {
            // Channels still to be analysed for each file. It stays 0 for a file that could not be
            // opened, and the loop between the two passes uses that to finish such files.
            std::vector<int> channelsLeft (outcomes.size(), 0);
            std::vector<OpenedAudioFile> openings (outcomes.size());

            runPool (
                request.files.size(), workers,
                [&] (juce::AudioFormatManager& formats, int index) {
                    auto& outcome = outcomes[(size_t) index];
                    outcome.file = request.files[index];
                    const auto startMs = juce::Time::getMillisecondCounterHiRes();
                    UninterruptedAnalysis observer;
                    OverviewHook overview;
                    // Kept beyond this pass, because openAgain makes the channels' readers from
                    // it.
                    auto& opened = openings[(size_t) index];
                    opened = openAudioFile (formats, outcome.file, observer, request.reportSamples ? &overview : nullptr);

                    if (opened.reader == nullptr)
                    {
                        outcome.problem = opened.problem;
                    }
                    else
                    {
                        outcome.lengthInSamples = opened.length;
                        outcome.sampleRate = opened.reader->sampleRate;
                        // Sized here, once the channel count is known, so that the second pass can
                        // assign to elements from several threads without the vector moving.
                        outcome.channels.resize (opened.reader->numChannels);
                        channelsLeft[(size_t) index] = (int) opened.reader->numChannels;

                        if (request.reportSamples)
                            outcome.reportSamples = beginReportSamples (*opened.reader, opened.length, overview.take());

                        opened.reader.reset();   // each channel has a reader of its own
                    }

                    // Sets the time of the opening; each channel adds its own later. An opening of
                    // 1 second and two channels of 4 seconds each give 9, even if the channels ran
                    // side by side.
                    outcome.seconds = secondsSince (startMs);
                },
                [&] (int index) {
                    outcomes[(size_t) index].problem = outOfMemoryProblem;
                });

            std::vector<std::pair<size_t, int>> work;

            // Runs between the passes with no worker active, so it needs no lock. Files with 2 and
            // 1 channels become the pieces (0, 0), (0, 1) and (1, 0).
            for (size_t file = 0; file < outcomes.size(); ++file)
            {
                if (channelsLeft[file] == 0)
                    listener.fileFinished ((int) file, outcomes[file]);

                for (int channel = 0; channel < (int) outcomes[file].channels.size(); ++channel)
                    work.emplace_back (file, channel);
            }

            std::mutex outcomeLock;

            // With 1 of 4 channels left this is 0.75. It reads channelsLeft, so call it with
            // outcomeLock held, and only for a file that has channels.
            const auto fractionDone = [&] (size_t file) {
                const auto channelCount = (double) outcomes[file].channels.size();
                return (channelCount - channelsLeft[file]) / channelCount;
            };

            // Whether it was the file's last channel: then nothing else touches its outcome.
            const auto channelDone = [&] (size_t file, const juce::String& problem, double seconds) {
                // Guards the countdown, the summed time and the problem, which the channels of one
                // file share. The listener's calls in this pass are made under the same lock and
                // so do not overlap.
                const std::lock_guard<std::mutex> lock (outcomeLock);
                auto& outcome = outcomes[file];
                outcome.seconds += seconds;

                if (problem.isNotEmpty())
                    outcome.problem = problem;

                // For the last channel no progress is reported; the caller gets true and has to
                // call fileDone once it has finished with the outcome.
                if (--channelsLeft[file] == 0)
                    return true;

                listener.fileAdvanced ((int) file, fractionDone (file));
                return false;
            };

            // Takes the lock itself. The mutex is not recursive, so this must not be called from
            // inside channelDone.
            const auto fileDone = [&] (size_t file) {
                const std::lock_guard<std::mutex> lock (outcomeLock);
                listener.fileFinished ((int) file, outcomes[file]);
            };

            runPool (
                (int) work.size(), workers,
                [&] (juce::AudioFormatManager& formats, int index) {
                    const auto [file, channel] = work[(size_t) index];
                    auto& outcome = outcomes[file];

                    {
                        const std::lock_guard<std::mutex> lock (outcomeLock);
                        listener.fileAdvanced ((int) file, fractionDone (file));
                    }

                    const auto startMs = juce::Time::getMillisecondCounterHiRes();
                    juce::String problem;
                    UninterruptedAnalysis observer;
                    const auto opened = openAgain (formats, openings[file]);

                    // The second opening must match the first before the channel is analysed: with
                    // fewer channels than before, the index could lie outside the reader's. The
                    // analysis runs in the else branch and stores its result in this channel's own
                    // element, without the lock.
                    if (opened.reader == nullptr || (int) opened.reader->numChannels != (int) outcome.channels.size()
                        || opened.reader->sampleRate != outcome.sampleRate)
                        problem = "the file changed while it was analysed";
                    else if ((outcome.channels[(size_t) channel] = analyseChannelWithModel (opened, channel, observer)).fileShrank)
                        problem = "the file changed while it was analysed (it lost bytes)";

                    // Nothing before this line changes the shared count, so a channel that runs
                    // out of memory in the analysis can be tried again safely. From here on it is
                    // counted and must not be repeated.
                    if (! channelDone (file, problem, secondsSince (startMs)))
                        return;

                    // The last channel's reader reads around the file's events for a report.
                    if (outcome.reportSamples && outcome.hasResult())
                    {
                        try
                        {
                            addEventSamples (*outcome.reportSamples, *opened.reader, opened.length, outcome, *request.reportSamples);
                        }
                        catch (const std::bad_alloc&)
                        {
                            // The channel's work is done: a retry would count it twice.
                            outcome.reportSamples->events.clear();
                            // The shortage is noted with the report's samples alone; the results
                            // of the channels stand.
                            outcome.reportSamples->problem = outOfMemoryProblem;
                        }
                    }

                    fileDone (file);
                },
                [&] (int index) {
                    // A channel that is given up still has to be counted down, or its file would
                    // never be reported as finished. It adds no time.
                    if (const auto file = work[(size_t) index].first; channelDone (file, outOfMemoryProblem, 0.0))
                        fileDone (file);
                });
        }
    }

    // Blocks until every file is done. The returned vector has one outcome for each file of the
    // request, failed ones included.
    std::vector<FileOutcome> analyseFiles (const RunRequest& request, RunListener& listener)
    {
        // Every element starts as a copy of this. The model's path fills the elements in place, so
        // the tone channels set here are what mustHoldTone looks at later.
        FileOutcome unstarted;
        unstarted.detector = request.detector;
        unstarted.toneChannels = request.toneChannels;
        unstarted.nominalFrequency = request.nominalFrequency;
        std::vector<FileOutcome> outcomes ((size_t) request.files.size(), unstarted);
        // Worked out before either path starts a thread, because it may change how the allocator
        // serves threads.
        const auto workers = workersThatFit (request.jobs);

        if (request.detector == DetectorKind::model)
            runModel (request, workers, listener, outcomes);
        else
            runStepRule (request, workers, listener, outcomes);

        return outcomes;
    }
}
