#pragma once

#include "Engine/Core/Detector.h"
#include "Engine/Formats/AudioFile.h"
#include "ToneMeasurement.h"

#include <vector>

namespace korvex
{
    /** What the model detector found in one channel. */
    struct ChannelModelResult
    {
        int channel = 1;             // the first channel is 1
        ToneMeasurement tone;        // no tone: no events either
        std::vector<Event> events;   // in order of position
        bool aborted = false;        // stopped early: by the observer, or because the file shrank
        bool fileShrank = false;
    };

    /** The model detector's analysis of one channel (from 0) of an opened file: the
        tone's measurement, then one pass over its loud stretch. Each channel reads the
        file on its own, so channels can be analysed at once with a reader each. */
    ChannelModelResult analyseChannelWithModel (const OpenedAudioFile& opened, int channel, AnalysisObserver& observer);
}
