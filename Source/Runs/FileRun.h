#pragma once

#include "Engine/Model/ModelAnalysis.h"
#include "Engine/Report/ReportSamples.h"
#include "Engine/StepRule/FileAnalysis.h"

#include <vector>

namespace korvex
{
    enum class DetectorKind
    {
        stepRule,   // the window's rule on the first channel
        model       // every channel against a fitted tone
    };

    /** What a run learnt about one file, whichever detector looked at it: everything the
        outputs need, and nothing they must look up again. */
    struct FileOutcome
    {
        juce::File file;
        DetectorKind detector = DetectorKind::stepRule;
        juce::String problem;   // why the file has no result; empty when it has one
        double seconds = 0.0;   // the time its analysis took (for the model, its channels' added up)

        juce::uint64 lengthInSamples = 0;
        double sampleRate = 0.0;

        FileAnalysisResult stepRule;   // the step rule's values and listed errors
        juce::MemoryBlock logBlock;    // the step rule's error log of this file

        std::vector<ChannelModelResult> channels;   // the model's tone and events, one entry a channel
        std::vector<int> toneChannels;              // those that must hold a tone (from 1); none listed: all
        std::optional<double> nominalFrequency;     // the model's: the frequency the tone should have, in Hz

        std::optional<ReportSamples> reportSamples;   // when the run was asked for them; only a file with a result has them whole

        bool hasResult() const noexcept { return problem.isEmpty(); }

        /** The model's events, or the step rule's errors, counted over the whole file. */
        juce::uint64 findingCount() const;

        /** The events the outputs list, in order of position: the model's of every channel,
            or the step rule's listed errors as steps on the first channel. */
        std::vector<Event> listedEvents() const;

        /** Whether this channel (from 1) must hold a tone: a silent one is then a failure. */
        bool mustHoldTone (int channel) const;

        /** The channels that must hold a tone and do not. */
        int missingToneCount() const;

        /** Analysed, nothing found, and every tone where one must be. */
        bool passes() const { return hasResult() && findingCount() == 0 && missingToneCount() == 0; }
    };

    /** What a report shows of each file's samples, asked of a run so that it gathers
        them while it has the file open: each channel's overview, and the samples around
        the first events that the outputs list. */
    struct ReportSampleRequest
    {
        int eventsPerFile = 200;
        bool withAllChannels = false;   // every channel around each event, for excerpts
    };

    struct RunRequest
    {
        juce::Array<juce::File> files;
        DetectorKind detector = DetectorKind::stepRule;
        AnalysisSettings settings;                // the step rule's
        std::vector<int> toneChannels;            // the model's channels that must hold a tone (from 1); none listed: all
        std::optional<double> nominalFrequency;   // the model's: the frequency each tone should have, for its offset in ppm
        int jobs = 1;                             // files (the model: channels) analysed at once
        std::optional<ReportSampleRequest> reportSamples;
    };

    /** Follows a run from the workers' threads: how far each file is, and each file once
        it is done. Calls for one file come one at a time. */
    class RunListener
    {
    public:
        virtual ~RunListener() = default;

        /** How far one file is, from 0 to 1; the first call marks it as started. */
        virtual void fileAdvanced (int index, double fraction) = 0;

        virtual void fileFinished (int index, const FileOutcome& outcome) = 0;
    };

    /** Analyses the files on up to request.jobs threads, this one included; the outcomes
        keep the order given. The model spreads the channels of a file over the threads,
        each with a reader of its own. When memory runs short, a worker hands its piece of
        work back and stops; what was handed back is retried one piece at a time once the
        others are done, and only a file whose piece fails even then has the problem "not
        enough memory to analyse it". When the system refuses more threads, the ones that
        started do all the work. Asked for a report's samples, the run gathers them with the
        readers it has open (the model: the overview at the opening, the events' samples
        with the reader of the channel that finishes last), so no file is read again for
        the report. */
    std::vector<FileOutcome> analyseFiles (const RunRequest& request, RunListener& listener);
}
