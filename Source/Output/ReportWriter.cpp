/*
 * Turns the outcomes of a run into one HTML page with PNG pictures and optional WAV excerpts. An
 * outcome first becomes a ReportedFile, through reportStepRuleFile or reportModelFile, so that the
 * page code hardly depends on the detector. writeSection then writes a file's pictures and returns
 * its HTML, and summaryTable makes a row per file. writeReport keeps the order: the folder is
 * checked before StagedReport touches it, pictures go in file by file, index.html comes last, and
 * commit moves everything into place. ReportedFile points into the outcomes, so they must outlive
 * it.
 */
#include "ReportWriter.h"

#include "CliSupport/CliSupport.h"
#include "Engine/Core/ResultFormats.h"
#include "EventText.h"
#include "Pictures/ReportPictures.h"
#include "ReportFolder.h"

#include <map>
#include <optional>
#include <utility>

namespace korvex::cli
{
    namespace
    {
        using NamedValues = std::vector<std::pair<juce::String, juce::String>>;

        /** One line of the summary at the top: a file's measures, a line per channel. */
        struct SummaryRow
        {
            // The count as text, as a file without a result, or a step rule file whose samples
            // were not read, leaves the cell empty.
            juce::String channels;
            // Parallel lists: entry n of each belongs to the same channel, so every channel must
            // add exactly one entry to all four or the lines of a row no longer match up.
            juce::StringArray frequencies, levels, noiseFloors, eventsByType;
            // Finished HTML, unlike the other members, and put into the page without escaping.
            juce::String verdict;
        };

        /** One file's part of the report, in the terms of the detector that analysed it. */
        struct ReportedFile
        {
            juce::File file;
            juce::String problem;   // why the file has no result; empty when it has one
            // Plain text; valueTable escapes it.
            NamedValues values;
            SummaryRow summary;
            double sampleRate = 0.0;
            juce::uint64 length = 0;
            std::vector<Event> events;                 // those listed, in order of position
            // May exceed events.size() under the step rule, whose log stops listing at some point;
            // the model sets it to events.size().
            juce::uint64 eventCount = 0;               // all found, listed or not
            // Also tells the detectors apart later on: it is set, even to 0, for a step rule file
            // with a result and stays empty for the model.
            std::optional<double> allowedDifference;   // the step rule's limit, drawn under its steps
            // Not owned: it points into the FileOutcome this was made from, and is null when that
            // holds no samples.
            const ReportSamples* samples = nullptr;    // what the run read for the pictures
        };

        // What the page is made of once the outcomes are converted; files keeps the order of the
        // outcomes, which gives each file its number.
        struct ReportRun
        {
            bool model = false;
            // Extra rows for the page's header table; stays empty for the model.
            NamedValues settings;
            std::vector<ReportedFile> files;
        };

        // Put inside the page itself, so the page needs no file beside it but its pictures and
        // excerpts. The class names must match those written by valueTable, legendOf, markOf,
        // verdictOf, summaryTable and writeSection. When printed, each file starts on a new page
        // and a row of the events table is not split between two.
        const char* const styleSheet = R"(
body { font-family: "DejaVu Sans", Verdana, sans-serif; font-size: 14px; color: #202020; margin: 24px; }
h1 { font-size: 22px; margin: 0 0 12px 0; }
h2 { font-size: 18px; margin: 0 0 6px 0; word-break: break-all; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: 3px 10px 3px 0; vertical-align: top; white-space: nowrap; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
table.events th { border-bottom: 1px solid #999999; }
table.events td { border-bottom: 1px solid #e0e0e0; }
.file { border-top: 2px solid #1f4e9c; margin-top: 28px; padding-top: 12px; }
.path { color: #666666; margin: 0 0 8px 0; word-break: break-all; }
.problem { color: #c62828; font-weight: bold; }
.note { color: #555555; font-style: italic; }
img { display: block; max-width: 100%; height: auto; }
table.summary { margin-top: 14px; }
table.summary th { border-bottom: 1px solid #999999; }
table.summary td { border-bottom: 1px solid #e0e0e0; }
.pass { color: #2e7d32; font-weight: bold; }
.fail { color: #c62828; font-weight: bold; }
.legend { margin: 2px 0 10px 0; }
.mark { display: inline-block; width: 12px; height: 12px; margin: 0 5px 0 0; vertical-align: -1px; }
.legend .mark { margin-left: 14px; }
details summary { cursor: pointer; color: #1f4e9c; }
@media print { .file { page-break-before: always; } table.events tr { page-break-inside: avoid; } }
)";

        /** Text for the page: control characters as visible escapes, markup characters as entities. */
        juce::String escapeHtml (const juce::String& text)
        {
            // Kept in a local because the character pointer below walks through this string's own
            // storage.
            const auto visible = escapeControlCharacters (text);
            juce::String escaped;

            // One pass over the characters, so the ampersand of an entity just added is not
            // escaped a second time: "a<b" becomes "a&lt;b" and not "a&amp;lt;b".
            for (auto p = visible.getCharPointer(); ! p.isEmpty();)
            {
                const auto c = p.getAndAdvance();

                switch (c)
                {
                    case '&': escaped += "&amp;"; break;
                    case '<': escaped += "&lt;"; break;
                    case '>': escaped += "&gt;"; break;
                    case '"': escaped += "&quot;"; break;
                    case '\'': escaped += "&#39;"; break;
                    default: escaped += juce::String::charToString (c); break;
                }
            }

            return escaped;
        }

        juce::String decibels (double value)
        {
            // Takes a linear amplitude, as the detectors store it, and not a value already in
            // decibels.
            return juce::String (toDecibels (value), 1) + " dBFS";
        }

        juce::String timeOf (juce::uint64 position, double sampleRate)
        {
            // Goes by way of milliseconds, which is coarser than a sample; the events table
            // therefore prints the exact sample number beside the time.
            return formatLength (samplesToMilliseconds (position, sampleRate));
        }

        juce::String plural (juce::uint64 count, const char* noun)
        {
            // Only adds an "s", so the noun must be one with a regular plural. Zero takes the
            // plural too: "0 events", "1 event", "2 events".
            return juce::String (count) + " " + noun + (count == 1 ? "" : "s");
        }

        juce::String valueTable (const NamedValues& values)
        {
            // Names and values are both escaped here, so callers pass plain text; markup passed in
            // would show up as text on the page.
            juce::String html = "<table class=\"values\">\n";

            for (const auto& [name, value] : values)
                html << "<tr><th>" << escapeHtml (name) << "</th><td>" << escapeHtml (value) << "</td></tr>\n";

            return html + "</table>\n";
        }

        bool writePicture (StagedReport& report, const juce::String& name, const juce::Image& image)
        {
            // The PNG is built in memory because StagedReport::write takes a whole file at once.
            // When this returns false, the reason is in the report's getFailure().
            juce::MemoryOutputStream png;
            juce::PNGImageFormat().writeImageToStream (image, png);
            return report.write (name, png.getData(), png.getDataSize());
        }

        /** A WAV of the file's rate, channels and sample format. */
        juce::MemoryBlock makeExcerpt (const ReportSamples& samples, double sampleRate, const juce::AudioBuffer<float>& excerpt)
        {
            juce::MemoryBlock bytes;
            // Floating point files get 32 bits. Others are rounded up to whole bytes and kept
            // within 8 to 32: 12 bits become 16, 20 become 24, and 64 are held at 32.
            const auto bits = samples.floatingPoint ? 32 : juce::jlimit (8, 32, (samples.bitsPerSample + 7) / 8 * 8);

            {
                // The inner scope matters: the writer completes the WAV header, and the stream its
                // block, only when they are destroyed, so bytes may be returned only after the
                // closing brace.
                auto stream = std::make_unique<juce::MemoryOutputStream> (bytes, false);
                std::unique_ptr<juce::AudioFormatWriter> writer (
                    juce::WavAudioFormat().createWriterFor (stream.get(), sampleRate, (unsigned int) excerpt.getNumChannels(), bits, {}, 0));

                // No writer could be made for this rate, channel count and bit depth. The
                // unique_ptr still owns the stream here and frees it; the empty block tells the
                // caller of the failure.
                if (writer == nullptr)
                    return {};

                // Must come after the null check: released earlier, the stream would leak on
                // failure, and not released at all, it would be deleted twice.
                stream.release();   // the writer owns it now

                if (! writer->writeFromAudioSampleBuffer (excerpt, 0, excerpt.getNumSamples()))
                    return {};
            }

            return bytes;
        }

        /** A square in the colour that marks the type in the overview. */
        juce::String markOf (EventType type)
        {
            // Without the alpha, the colour is the six digits RRGGBB that CSS expects after the
            // "#"; with it, CSS would read the eight digits in the wrong order.
            return "<span class=\"mark\" style=\"background: #" + eventTypeColour (type).toDisplayString (false) + "\"></span>";
        }

        /** Each type that occurs with its count, in the order of the types: "2 click, 1 drop". */
        juce::String countByType (const std::vector<Event>& events)
        {
            // A map sorts by the value of the enum, which gives the order of the types whatever
            // the order of the events, and holds only types that occur.
            std::map<EventType, juce::uint64> counts;

            for (const auto& event : events)
                ++counts[event.type];

            juce::StringArray parts;

            for (const auto& [type, count] : counts)
                parts.add (juce::String (count) + " " + eventTypeName (type));

            return parts.isEmpty() ? juce::String ("none") : parts.joinIntoString (", ");
        }

        /** The overview's key: each type of event marked in it, with how many. */
        juce::String legendOf (const std::vector<Event>& events)
        {
            // Counts the events passed in, which are the listed ones; under the step rule the sum
            // can be lower than the number of errors found.
            std::map<EventType, juce::uint64> counts;

            for (const auto& event : events)
                ++counts[event.type];

            juce::String html = "<p class=\"legend\">Marked:";

            for (const auto& [type, count] : counts)
                html << "<span class=\"entry\">" << markOf (type) << eventTypeName (type) << " (" << juce::String (count) << ")</span>";

            return html + "</p>\n";
        }

        /** One file's section of the page, its pictures written as it goes. */
        struct Section
        {
            // Complete only when written is true; after a failed write it breaks off in the middle
            // and the caller drops it.
            juce::String html;
            // Not fatal: the section is still complete, and writeReport names the file on standard
            // error at the end.
            juce::String unreadable;   // why the file's samples could not be read for its pictures
            bool written = true;       // false: a report file could not be written
        };

        // Appends to the HTML in page order and writes each picture just before the markup that
        // refers to it. Every return with written still true has closed the file's div, so
        // sections can simply be joined. fileNumber counts from 1 and must match the links of
        // summaryTable.
        Section writeSection (StagedReport& folder, const ReportOptions& options, const ReportedFile& reported, int fileNumber)
        {
            Section section;
            auto& html = section.html;
            html << "<div class=\"file\" id=\"file" << fileNumber << "\">\n<h2>" << escapeHtml (reported.file.getFileName()) << "</h2>\n"
                 << "<p class=\"path\">" << escapeHtml (reported.file.getFullPathName()) << "</p>\n";

            if (reported.problem.isNotEmpty())
            {
                html << "<p class=\"problem\">Not analysed: " << escapeHtml (reported.problem) << "</p>\n</div>\n";
                return section;
            }

            html << valueTable (reported.values);

            // Names the files as isReportFileName expects: file number 2 gives file2-overview.png,
            // file2-event1.png and file2-event1.wav.
            const auto prefix = "file" + juce::String (fileNumber);
            const auto* samples = reported.samples;

            if (samples == nullptr || samples->problem.isNotEmpty())
            {
                section.unreadable = samples == nullptr ? juce::String ("none were read") : samples->problem;
                html << "<p class=\"problem\">No pictures: the file's samples could not be read (" << escapeHtml (section.unreadable) << ")</p>\n";
                // Cleared so that the tests below treat samples with a problem just like samples
                // that were never there.
                samples = nullptr;
            }
            else
            {
                const auto overviewImage = drawOverviewPicture ({ reported.sampleRate, reported.length, samples->overview, reported.events });

                if (! writePicture (folder, prefix + "-overview.png", overviewImage))
                {
                    // The reason is held by the StagedReport; writeReport prints it and gives up
                    // the whole report.
                    section.written = false;
                    return section;
                }

                // The real pixel size goes into the tag so that the browser can keep the room free
                // before the picture loads.
                html << "<img src=\"" << prefix << "-overview.png\" width=\"" << overviewImage.getWidth() << "\" height=\"" << overviewImage.getHeight()
                     << "\" alt=\"Level over the whole file with its events marked\" />\n";

                if (! reported.events.empty())
                    html << legendOf (reported.events);
            }

            // Event n is paired with the samples at the same index, so only the shorter of the two
            // lists can be drawn. With 350 events listed and samples for 200, rows 1 to 200 get a
            // picture and 201 to 350 none; without samples it is 0.
            const auto pictured = samples == nullptr ? 0 : juce::jmin ((int) reported.events.size(), (int) samples->events.size());

            // Compares all found with those listed. It can hold only for the step rule, since
            // reportModelFile sets the two equal.
            if (reported.eventCount > reported.events.size())
                html << "<p class=\"note\">" << plural (reported.eventCount, "error") << " found; the first " << (int) reported.events.size()
                     << " are listed and pictured, as in the error log.</p>\n";

            // A separate limit from the one above, set by the samples that were gathered and not
            // by the list. Left out without samples, as the page already says there are no
            // pictures.
            if (samples != nullptr && pictured < (int) reported.events.size())
                html << "<p class=\"note\">Pictures of the first " << pictured << " of " << (int) reported.events.size()
                     << " events; the rest are listed without one.</p>\n";

            if (reported.events.empty())
            {
                // The step rule speaks of errors, the model of events; a set allowedDifference
                // means the step rule.
                html << "<p>No " << (reported.allowedDifference ? "errors" : "events") << ".</p>\n</div>\n";
                return section;
            }

            html << "<table class=\"events\">\n<tr><th>#</th><th>Time</th><th>Sample</th><th>Channel</th><th>Type</th><th>Size</th><th>Picture</th>"
                 << (options.excerpts ? "<th>Excerpt</th>" : "") << "</tr>\n";

            for (int index = 0; index < (int) reported.events.size(); ++index)
            {
                const auto& event = reported.events[(size_t) index];
                const auto number = juce::String (index + 1);
                // Serves as the row's id, as the name of the picture and as that of the excerpt,
                // for instance file1-event3.
                const auto name = prefix + "-event" + number;
                const auto description = juce::String (eventTypeName (event.type)) + ", channel " + juce::String (event.channel) + ", "
                                       + timeOf (event.position, reported.sampleRate) + " (sample " + juce::String (event.position) + ")";

                html << "<tr id=\"" << name << "\"><td class=\"n\">" << number << "</td><td>" << timeOf (event.position, reported.sampleRate)
                     << "</td><td class=\"n\">" << juce::String (event.position) << "</td><td class=\"n\">" << event.channel << "</td><td>"
                     << markOf (event.type) << eventTypeName (event.type) << "</td><td class=\"n\">" << escapeHtml (formatEventSize (event)) << "</td><td>";

                if (index >= pictured)
                {
                    // The row's picture cell is already open here. With excerpts the table has
                    // eight columns instead of seven, so one more empty cell is needed to fill the
                    // row.
                    html << (options.excerpts ? "</td><td></td></tr>\n" : "</td></tr>\n");
                    continue;
                }

                // Safe to dereference: pictured is 0 when samples is null, so such rows have left
                // the loop body above.
                const auto& shown = samples->events[(size_t) index];
                const auto image = drawEventPicture ({ reported.sampleRate, shown, reported.allowedDifference, "#" + number + " " + description });

                if (! writePicture (folder, name + ".png", image))
                {
                    section.written = false;
                    return section;
                }

                // Folded, so that the page stays a list; each picture opens where it is.
                html << "<details><summary>picture</summary><img src=\"" << name << ".png\" width=\"" << image.getWidth() << "\" height=\""
                     << image.getHeight() << "\" alt=\"" << escapeHtml (description) << "\" /></details>";

                // Follows the picture, so only pictured events get an excerpt. It closes the
                // picture cell and leaves its own cell open for the row ending below.
                if (options.excerpts)
                {
                    jassert (shown.allChannels.getNumChannels() > 0);   // the run was asked for every channel
                    const auto excerpt = makeExcerpt (*samples, reported.sampleRate, shown.allChannels);

                    if (excerpt.isEmpty() || ! folder.write (name + ".wav", excerpt.getData(), excerpt.getSize()))
                    {
                        section.written = false;
                        return section;
                    }

                    html << "</td><td><a href=\"" << name << ".wav\">" << name << ".wav</a>";
                }

                html << "</td></tr>\n";
            }

            html << "</table>\n</div>\n";
            return section;
        }

        /** The verdict of the summary: analysed and clean, or not. */
        juce::String verdictOf (const FileOutcome& outcome)
        {
            // Asked first, because a file without a result is neither a pass nor a fail.
            if (! outcome.hasResult())
                return "<span class=\"problem\">not analysed</span>";

            return outcome.passes() ? "<span class=\"pass\">pass</span>" : "<span class=\"fail\">fail</span>";
        }

        // The part that both detectors share. The caller must then add the values, the event count
        // and the rest of the summary, but only when the outcome has a result.
        ReportedFile reportedFile (const FileOutcome& outcome)
        {
            ReportedFile reported;
            reported.file = outcome.file;
            reported.problem = outcome.problem;
            reported.summary.verdict = verdictOf (outcome);

            if (! outcome.hasResult())
            {
                // The reason takes the place of the event counts in the summary row; the channel,
                // frequency, level and noise columns stay empty.
                reported.summary.eventsByType.add (outcome.problem);
                return reported;
            }

            reported.sampleRate = outcome.sampleRate;
            reported.length = outcome.lengthInSamples;
            reported.events = outcome.listedEvents();
            // Points at the samples inside the outcome instead of copying them.
            reported.samples = outcome.reportSamples ? &*outcome.reportSamples : nullptr;

            // The overview has one entry per channel. For the step rule this is the only source of
            // the count; reportModelFile replaces it with its own.
            if (reported.samples != nullptr && ! reported.samples->overview.empty())
                reported.summary.channels = juce::String ((int) reported.samples->overview.size());

            return reported;
        }

        // Takes its figures from outcome.stepRule, and leaves early for a file without a result,
        // whose row reportedFile has already completed.
        ReportedFile reportStepRuleFile (const FileOutcome& outcome)
        {
            auto reported = reportedFile (outcome);

            if (! outcome.hasResult())
                return reported;

            const auto& result = outcome.stepRule;

            reported.values = {
                { "Length", formatLength (result.lengthMs) + " (" + juce::String (result.lengthInSamples) + " samples)" },
                { "Sample rate", formatKilohertz (result.sampleRate) },
                { "Frequency", juce::String (result.sineFrequency) + " Hz" },
                { "Peak", juce::String (result.peak, 4) + " FS (" + decibels (result.peak) + ")" },
                { "Allowed difference", juce::String (result.allowedDifference, 6) + " FS (sensitivity " + juce::String (result.sensitivity, 3) + ")" },
                { "Tone", "from " + timeOf (result.signalStart, result.sampleRate) + " to " + timeOf (result.signalEnd, result.sampleRate) },
                { "Errors", juce::String (result.errorCount) },
            };

            // The step rule looks at the first channel's steps alone, and measures no noise.
            auto& summary = reported.summary;
            // One entry in each of the four lists, for the single channel that is measured; the
            // Channels column can still show more.
            summary.frequencies.add (juce::String (result.sineFrequency) + " Hz");
            summary.levels.add (decibels (result.peak));
            summary.noiseFloors.add ("-");
            summary.eventsByType.add (result.errorCount == 0 ? juce::String ("none") : juce::String (result.errorCount) + " step");

            // The full count and not the size of the listed events; the difference brings up the
            // note in writeSection.
            reported.eventCount = result.errorCount;
            reported.allowedDifference = result.allowedDifference;
            return reported;
        }

        // Each channel gives one row in the file's table of values and one line in each column of
        // its summary row.
        ReportedFile reportModelFile (const FileOutcome& outcome)
        {
            auto reported = reportedFile (outcome);

            if (! outcome.hasResult())
                return reported;

            const auto& channels = outcome.channels;

            reported.values = { { "Length", timeOf (reported.length, reported.sampleRate) + " (" + juce::String (reported.length) + " samples)" },
                                { "Sample rate", formatKilohertz (reported.sampleRate) },
                                { "Channels", juce::String ((int) channels.size()) } };
            reported.summary.channels = juce::String ((int) channels.size());

            for (const auto& channel : channels)
            {
                // Empty for a channel without a tone. Its text then gives the reason if there is
                // one, and ends in ": failed" where the channel had to hold a tone or ", as
                // allowed" where it did not.
                const auto figures = toneFigures (channel, outcome.nominalFrequency);
                auto value = figures
                               ? describeToneFigures (*figures) + ", " + plural (channel.events.size(), "event")
                               : "no tone" + (channel.noTone ? " (" + describeNoTone (*channel.noTone) + ")" : juce::String())
                                     + (outcome.mustHoldTone (channel.channel) ? ": failed" : ", as allowed");

                if (channel.clippedSamples > 0)
                    value << ", " << plural (channel.clippedSamples, "clipped sample");

                // Keeps only what follows the first ", " of the description, as the row is already
                // named after the channel. Were there no ", " in that text, nothing would be added
                // after the semicolon.
                if (channel.periodic)
                    value << "; " << describePeriodic (channel.channel, *channel.periodic).fromFirstOccurrenceOf (", ", false, false);

                reported.values.emplace_back ("Channel " + juce::String (channel.channel), value);

                auto& summary = reported.summary;
                summary.eventsByType.add (countByType (channel.events));

                if (! figures)
                {
                    // Placeholders, so that this channel still takes up a line in each column and
                    // those after it stay level.
                    summary.frequencies.add ("no tone");
                    summary.levels.add ("-");
                    summary.noiseFloors.add ("-");
                    continue;
                }

                // A channel may hold several tones; they are joined with " + " into one entry, so
                // the channel still takes up a single line.
                juce::StringArray frequencies, levels;

                for (const auto& component : figures->tones)
                {
                    frequencies.add (formatHertz (component.frequency, 2));
                    levels.add (decibels (component.amplitude));
                }

                summary.frequencies.add (frequencies.joinIntoString (" + "));
                summary.levels.add (levels.joinIntoString (" + "));
                // A bound is only a limit on the floor, not a measured value, hence the "below".
                summary.noiseFloors.add ((figures->noiseFloor.bound ? "below " : "") + formatDbfs (figures->noiseFloor.value));
            }

            // The model's events are all listed, so none are left to mention in a note.
            reported.eventCount = reported.events.size();
            reported.values.emplace_back ("Events", juce::String (reported.eventCount));
            return reported;
        }

        /** A line per file, each linked to its section; a line per channel within. */
        juce::String summaryTable (const std::vector<ReportedFile>& files)
        {
            juce::String html = "<table class=\"summary\">\n<tr><th>File</th><th>Channels</th><th>Frequency</th><th>Level</th><th>Noise floor</th>"
                                "<th>Events by type</th><th>Verdict</th></tr>\n";
            // Escapes each value before joining; done the other way round, the line breaks
            // themselves would be escaped and shown as text.
            const auto lines = [] (const juce::StringArray& values) {
                juce::StringArray escaped;

                for (const auto& value : values)
                    escaped.add (escapeHtml (value));

                return escaped.joinIntoString ("<br />");
            };

            for (size_t i = 0; i < files.size(); ++i)
            {
                const auto& summary = files[i].summary;
                // The number in the link is the index plus 1, the same that writeReport gives to
                // writeSection, so the first row leads to "file1".
                html << "<tr><td><a href=\"#file" << (int) i + 1 << "\">" << escapeHtml (files[i].file.getFileName()) << "</a></td><td class=\"n\">"
                     << summary.channels << "</td><td class=\"n\">" << lines (summary.frequencies) << "</td><td class=\"n\">" << lines (summary.levels)
                     << "</td><td class=\"n\">" << lines (summary.noiseFloors) << "</td><td>" << lines (summary.eventsByType) << "</td><td>"
                     << summary.verdict << "</td></tr>\n";
            }

            return html + "</table>\n";
        }
    }

    ReportSampleRequest reportSampleRequest (const ReportOptions& options)
    {
        // Every channel's samples are asked for only when excerpts are wanted, as makeExcerpt
        // needs them. Of 350 events in a file, the last 150 are listed without a picture.
        return { 200, options.excerpts };
    }

    bool writeReport (const ReportOptions& options, const std::vector<FileOutcome>& outcomes, DetectorKind detector, const AnalysisSettings& stepRuleSettings)
    {
        ReportRun run { detector == DetectorKind::model, {}, {} };

        if (! run.model)
        {
            // A frequency of 0 in the settings means that it is found from the file, not a tone of
            // 0 Hz.
            const auto frequency = stepRuleSettings.sineFrequency == 0 ? juce::String ("auto") : juce::String (stepRuleSettings.sineFrequency) + " Hz";
            run.settings = { { "Frequency", frequency }, { "Sensitivity", juce::String (stepRuleSettings.sensitivity, 3) } };
        }

        for (const auto& outcome : outcomes)
            run.files.push_back (run.model ? reportModelFile (outcome) : reportStepRuleFile (outcome));

        const auto fail = [&] (const juce::String& why) {
            printError (why);
            return false;
        };

        juce::Array<juce::File> inputs;

        // Includes files that could not be analysed, since those must not be replaced either.
        for (const auto& file : run.files)
            inputs.add (file.file);

        // Has to come before the StagedReport is made, because its constructor may already create
        // the folder.
        if (const auto problem = whyReportFolderIsUnusable (options.folder, inputs); problem.isNotEmpty())
            return fail ("will not write the report to " + escapeControlCharacters (options.folder.getFullPathName()) + ": " + problem);

        // Any return before the commit runs its destructor, which removes the files written so
        // far, and the folder too if this run made it.
        StagedReport folder (options.folder);
        juce::String sections;
        juce::StringArray unreadable;
        juce::uint64 total = 0;
        int analysed = 0;

        for (size_t i = 0; i < run.files.size(); ++i)
        {
            const auto& reported = run.files[i];
            // Files that were not analysed keep their number: if the second of three fails, the
            // pictures are named file1 and file3.
            auto section = writeSection (folder, options, reported, (int) i + 1);

            if (! section.written)
                return fail (folder.getFailure());

            // Only noted for now. The report is still completed and committed, and the messages
            // follow once it is in place.
            if (section.unreadable.isNotEmpty())
                unreadable.add (escapeControlCharacters (reported.file.getFullPathName()) + ": no pictures, the file's samples could not be read ("
                                + section.unreadable + ")");

            // Files without a result count neither towards the total nor as analysed.
            if (reported.problem.isEmpty())
            {
                total += reported.eventCount;
                ++analysed;
            }

            sections << section.html;
        }

        const auto noun = run.model ? "event" : "error";
        NamedValues header { { "Written", juce::Time::getCurrentTime().toString (true, true, true, true) },
                             { "Detector", run.model ? "model: every channel against a fitted tone" : "step rule: the first channel's steps" } };
        header.insert (header.end(), run.settings.begin(), run.settings.end());
        header.emplace_back ("Files", juce::String ((int) run.files.size()) + ", " + juce::String (analysed) + " analysed");
        header.emplace_back (run.model ? "Events in all" : "Errors in all", juce::String (total));

        juce::String page;
        page << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n<title>Korvex report</title>\n<style>" << styleSheet
             << "</style>\n</head>\n<body>\n<h1>Korvex report</h1>\n"
             << valueTable (header) << summaryTable (run.files) << sections << "<p class=\"note\">" << plural (total, noun) << " in "
             << plural ((juce::uint64) analysed, "file") << ".</p>\n</body>\n</html>\n";

        // Points into page, which must therefore stay alive and unchanged until the write below is
        // done.
        const auto bytes = page.toUTF8();

        // sizeInBytes counts the terminating null, which must not end up in the file: "abc" gives
        // 4, and 3 are written. The commit is tried only if the page was written.
        if (! folder.write ("index.html", bytes.getAddress(), bytes.sizeInBytes() - 1) || ! folder.commit())
            return fail (folder.getFailure());

        for (const auto& line : unreadable)
            printError (line);

        // False here does not mean that there is no report: it is in place, but at least one file
        // in it has no pictures.
        return unreadable.isEmpty();
    }
}
