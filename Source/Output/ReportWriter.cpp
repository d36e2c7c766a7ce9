#include "ReportWriter.h"

#include "CliSupport/CliSupport.h"
#include "CliSupport/OutputFiles.h"
#include "Engine/Core/ResultFormats.h"
#include "Engine/Formats/FileChecks.h"
#include "Engine/Model/FittedTone.h"
#include "Engine/Model/ToneMeasurement.h"
#include "EventText.h"
#include "Pictures/ReportPictures.h"
#include "ReportFolder.h"

#include <cerrno>
#include <optional>
#include <unistd.h>
#include <utility>

namespace korvex::cli
{
    namespace
    {
        using NamedValues = std::vector<std::pair<juce::String, juce::String>>;

        /** One file's part of the report, in the terms of the detector that analysed it. */
        struct ReportedFile
        {
            juce::File file;
            juce::String problem;   // why the file has no result; empty when it has one
            NamedValues values;
            std::vector<Event> events;                          // those listed, in order of position
            juce::uint64 eventCount = 0;                        // all found, listed or not
            std::vector<std::vector<double>> toneFrequencies;   // the model's tones of each channel (none: no tone), fitted over its samples
            std::optional<double> allowedDifference;            // the step rule's limit, drawn under its steps
        };

        struct ReportRun
        {
            bool model = false;
            NamedValues settings;
            std::vector<ReportedFile> files;
        };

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
@media print { .file { page-break-before: always; } table.events tr { page-break-inside: avoid; } }
)";

        /** Text for the page: control characters as visible escapes, markup characters as entities. */
        juce::String escapeHtml (const juce::String& text)
        {
            const auto visible = escapeControlCharacters (text);
            juce::String escaped;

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
            return juce::String (toDecibels (value), 1) + " dBFS";
        }

        juce::String timeOf (juce::uint64 position, double sampleRate)
        {
            return formatLength (samplesToMilliseconds (position, sampleRate));
        }

        juce::String plural (juce::uint64 count, const char* noun)
        {
            return juce::String (count) + " " + noun + (count == 1 ? "" : "s");
        }

        juce::String valueTable (const NamedValues& values)
        {
            juce::String html = "<table class=\"values\">\n";

            for (const auto& [name, value] : values)
                html << "<tr><th>" << escapeHtml (name) << "</th><td>" << escapeHtml (value) << "</td></tr>\n";

            return html + "</table>\n";
        }

        bool writePicture (StagedReport& report, const juce::String& name, const juce::Image& image)
        {
            juce::MemoryOutputStream png;
            juce::PNGImageFormat().writeImageToStream (image, png);
            return report.write (name, png.getData(), png.getDataSize());
        }

        /** The samples a picture shows: the event's span, at most a second of it, and 2 ms
            each side; and those the model's tone is fitted to, a block more each side. */
        struct EventWindow
        {
            juce::uint64 spanStart, spanEnd;
            juce::uint64 shownStart, shownEnd;
            juce::uint64 readStart, readEnd;
        };

        EventWindow windowOf (const Event& event, double sampleRate, const std::vector<double>& toneFrequencies, juce::uint64 length)
        {
            EventWindow window {};
            // A step is the pair of samples it lies between; its position is the later one.
            window.spanStart = event.type == EventType::step && event.position > 0 ? event.position - 1 : event.position;
            const auto spanLength = event.type == EventType::step ? 2 : juce::jlimit ((juce::uint64) 1, (juce::uint64) sampleRate, event.length);
            window.spanEnd = juce::jmin (length, window.spanStart + spanLength);

            const auto margin = (juce::uint64) std::ceil (0.002 * sampleRate);
            const auto fitMargin = margin + (juce::uint64) fittedBlockSize (toneFrequencies, sampleRate);
            window.shownStart = window.spanStart > margin ? window.spanStart - margin : 0;
            window.shownEnd = juce::jmin (length, window.spanEnd + margin);
            window.readStart = window.spanStart > fitMargin ? window.spanStart - fitMargin : 0;
            window.readEnd = juce::jmin (length, window.spanEnd + fitMargin);
            return window;
        }

        /** A WAV of the same rate, channels and sample format as the file. */
        juce::MemoryBlock makeExcerpt (juce::AudioFormatReader& reader, const juce::AudioBuffer<float>& samples)
        {
            juce::MemoryBlock bytes;
            const auto bits = reader.usesFloatingPointData ? 32 : juce::jlimit (8, 32, ((int) reader.bitsPerSample + 7) / 8 * 8);

            {
                auto stream = std::make_unique<juce::MemoryOutputStream> (bytes, false);
                std::unique_ptr<juce::AudioFormatWriter> writer (
                    juce::WavAudioFormat().createWriterFor (stream.get(), reader.sampleRate, (unsigned int) reader.numChannels, bits, {}, 0));

                if (writer == nullptr)
                    return {};

                stream.release();   // the writer owns it now

                if (! writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()))
                    return {};
            }

            return bytes;
        }

        /** One file's section of the page, its pictures written as it goes. */
        struct Section
        {
            juce::String html;
            juce::String unreadable;   // why the file could not be read again for its pictures
            bool written = true;       // false: a report file could not be written
        };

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

            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            UninterruptedAnalysis observer;
            const auto opened = openAudioFile (formats, reported.file, observer);
            const auto prefix = "file" + juce::String (fileNumber);

            const auto noPictures = [&] (const juce::String& why) {
                section.unreadable = why;
                html << "<p class=\"problem\">No pictures: the file could not be read again (" << escapeHtml (why) << ")</p>\n</div>\n";
                return section;
            };

            if (opened.reader == nullptr)
                return noPictures (opened.problem);

            auto& reader = *opened.reader;
            const auto numChannels = (int) reader.numChannels;
            const auto sampleRate = reader.sampleRate;

            FileOverview overview { sampleRate, opened.length, {}, reported.events };
            overview.channels.assign ((size_t) numChannels, ColumnRanges (opened.length, overviewColumns));

            {
                constexpr int chunk = 1 << 16;
                juce::AudioBuffer<float> buffer (numChannels, chunk);

                for (juce::uint64 position = 0; position < opened.length; position += chunk)
                {
                    const auto count = (int) juce::jmin ((juce::uint64) chunk, opened.length - position);

                    if (! reader.read (&buffer, 0, count, (juce::int64) position, true, true))
                        return noPictures ("a read failed");

                    for (int c = 0; c < numChannels; ++c)
                        overview.channels[(size_t) c].add (position, buffer.getReadPointer (c), count);
                }
            }

            const auto overviewImage = drawOverviewPicture (overview);

            if (! writePicture (folder, prefix + "-overview.png", overviewImage))
            {
                section.written = false;
                return section;
            }

            html << "<img src=\"" << prefix << "-overview.png\" width=\"" << overviewImage.getWidth() << "\" height=\"" << overviewImage.getHeight()
                 << "\" alt=\"Level over the whole file with its events marked\" />\n";

            const auto pictured = juce::jmin ((int) reported.events.size(), maxPicturesPerFile);

            if (reported.eventCount > reported.events.size())
                html << "<p class=\"note\">" << plural (reported.eventCount, "error") << " found; the first " << (int) reported.events.size()
                     << " are listed and pictured, as in the error log.</p>\n";

            if (pictured < (int) reported.events.size())
                html << "<p class=\"note\">Pictures of the first " << pictured << " of " << (int) reported.events.size()
                     << " events; the rest are listed without one.</p>\n";

            if (reported.events.empty())
            {
                html << "<p>No " << (reported.allowedDifference ? "errors" : "events") << ".</p>\n</div>\n";
                return section;
            }

            html << "<table class=\"events\">\n<tr><th>#</th><th>Time</th><th>Sample</th><th>Channel</th><th>Type</th><th>Size</th><th>Picture</th></tr>\n";

            for (int index = 0; index < (int) reported.events.size(); ++index)
            {
                const auto& event = reported.events[(size_t) index];
                const auto number = juce::String (index + 1);
                const auto description = juce::String (eventTypeName (event.type)) + ", channel " + juce::String (event.channel) + ", "
                                       + timeOf (event.position, sampleRate) + " (sample " + juce::String (event.position) + ")";

                html << "<tr><td class=\"n\">" << number << "</td><td>" << timeOf (event.position, sampleRate) << "</td><td class=\"n\">"
                     << juce::String (event.position) << "</td><td class=\"n\">" << event.channel << "</td><td>" << eventTypeName (event.type)
                     << "</td><td class=\"n\">" << escapeHtml (formatEventSize (event)) << "</td><td>";

                if (index >= pictured)
                {
                    html << "</td></tr>\n";
                    continue;
                }

                const auto channel = juce::jlimit (0, numChannels - 1, event.channel - 1);
                const auto toneFrequencies = (size_t) channel < reported.toneFrequencies.size() ? reported.toneFrequencies[(size_t) channel] : std::vector<double>();
                const auto window = windowOf (event, sampleRate, toneFrequencies, opened.length);

                juce::AudioBuffer<float> samples (numChannels, (int) (window.readEnd - window.readStart));

                if (! reader.read (&samples, 0, samples.getNumSamples(), (juce::int64) window.readStart, true, true))
                    return noPictures ("a read failed");

                const auto* channelSamples = samples.getReadPointer (channel);
                const std::vector<float> read (channelSamples, channelSamples + samples.getNumSamples());
                const auto shownOffset = (int) (window.shownStart - window.readStart);
                const auto shownCount = (int) (window.shownEnd - window.shownStart);

                EventView view;
                view.sampleRate = sampleRate;
                view.firstSample = window.shownStart;
                view.samples.assign (read.begin() + shownOffset, read.begin() + shownOffset + shownCount);
                view.spanStart = window.spanStart;
                view.spanEnd = window.spanEnd;
                view.allowedStep = reported.allowedDifference;
                view.title = "#" + number + " " + description;

                if (! toneFrequencies.empty())
                {
                    const auto tone = fitToneAroundSpan (read, toneFrequencies, sampleRate, (int) (window.spanStart - window.readStart),
                                                         (int) (window.spanEnd - window.readStart));

                    if (! tone.empty())
                        view.fittedTone.assign (tone.begin() + shownOffset, tone.begin() + shownOffset + shownCount);
                }

                const auto name = prefix + "-event" + number;
                const auto image = drawEventPicture (view);

                if (! writePicture (folder, name + ".png", image))
                {
                    section.written = false;
                    return section;
                }

                html << "<img src=\"" << name << ".png\" width=\"" << image.getWidth() << "\" height=\"" << image.getHeight() << "\" alt=\""
                     << escapeHtml (description) << "\" />";

                if (options.excerpts)
                {
                    juce::AudioBuffer<float> shown (samples.getArrayOfWritePointers(), numChannels, shownOffset, shownCount);
                    const auto excerpt = makeExcerpt (reader, shown);

                    if (excerpt.isEmpty() || ! folder.write (name + ".wav", excerpt.getData(), excerpt.getSize()))
                    {
                        section.written = false;
                        return section;
                    }

                    html << "<a href=\"" << name << ".wav\">excerpt (" << name << ".wav)</a>";
                }

                html << "</td></tr>\n";
            }

            html << "</table>\n</div>\n";
            return section;
        }

        ReportedFile reportStepRuleFile (const FileOutcome& outcome)
        {
            ReportedFile reported;
            reported.file = outcome.file;
            reported.problem = outcome.problem;

            if (! outcome.hasResult())
                return reported;

            const auto& result = outcome.stepRule;

            reported.values = {
                { "Length", formatLength (result.lengthMs) + " (" + juce::String (result.lengthInSamples) + " samples)" },
                { "Sample rate", formatSampleRate (result.sampleRate) },
                { "Frequency", juce::String (result.sineFrequency) + " Hz" },
                { "Peak", juce::String (result.peak, 4) + " FS (" + decibels (result.peak) + ")" },
                { "Allowed difference", juce::String (result.allowedDifference, 6) + " FS (sensitivity " + juce::String (result.sensitivity, 3) + ")" },
                { "Tone", "from " + timeOf (result.signalStart, result.sampleRate) + " to " + timeOf (result.signalEnd, result.sampleRate) },
                { "Errors", juce::String (result.errorCount) },
            };

            for (const auto& glitch : result.listedGlitches)
                reported.events.push_back ({ 1, glitch.position, 1, EventType::step, glitch.difference });

            reported.eventCount = result.errorCount;
            reported.allowedDifference = result.allowedDifference;
            return reported;
        }

        ReportedFile reportModelFile (const FileOutcome& outcome)
        {
            ReportedFile reported;
            reported.file = outcome.file;
            reported.problem = outcome.problem;

            if (! outcome.hasResult())
                return reported;

            const auto lengthInSamples = outcome.lengthInSamples;
            const auto sampleRate = outcome.sampleRate;
            const auto& channels = outcome.channels;

            reported.values = { { "Length", timeOf (lengthInSamples, sampleRate) + " (" + juce::String (lengthInSamples) + " samples)" },
                                { "Sample rate", formatSampleRate (sampleRate) },
                                { "Channels", juce::String ((int) channels.size()) } };

            for (const auto& channel : channels)
            {
                const auto figures = toneFigures (channel, outcome.nominalFrequency);
                auto value = figures
                               ? describeToneFigures (*figures) + ", " + plural (channel.events.size(), "event")
                               : "no tone" + (channel.noTone ? " (" + describeNoTone (*channel.noTone) + ")" : juce::String())
                                     + (outcome.mustHoldTone (channel.channel) ? ": failed" : ", as allowed");

                if (channel.clippedSamples > 0)
                    value << ", " << plural (channel.clippedSamples, "clipped sample");

                if (channel.periodic)
                    value << "; " << describePeriodic (channel.channel, *channel.periodic).fromFirstOccurrenceOf (", ", false, false);

                reported.values.emplace_back ("Channel " + juce::String (channel.channel), value);
                reported.toneFrequencies.emplace_back();

                if (figures)
                    for (const auto& component : figures->tones)
                        reported.toneFrequencies.back().push_back (component.frequency);
                reported.events.insert (reported.events.end(), channel.events.begin(), channel.events.end());
            }

            std::stable_sort (reported.events.begin(), reported.events.end(), [] (const Event& a, const Event& b) { return a.position < b.position; });
            reported.eventCount = reported.events.size();
            reported.values.emplace_back ("Events", juce::String (reported.eventCount));
            return reported;
        }
    }

    bool writeReport (const ReportOptions& options, const std::vector<FileOutcome>& outcomes, DetectorKind detector, const AnalysisSettings& stepRuleSettings)
    {
        ReportRun run { detector == DetectorKind::model, {}, {} };

        if (! run.model)
        {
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

        for (const auto& file : run.files)
            inputs.add (file.file);

        if (const auto problem = whyReportFolderIsUnusable (options.folder, inputs); problem.isNotEmpty())
            return fail ("will not write the report to " + escapeControlCharacters (options.folder.getFullPathName()) + ": " + problem);

        StagedReport folder (options.folder);
        juce::String sections;
        juce::StringArray unreadable;
        juce::uint64 total = 0;
        int analysed = 0;

        for (size_t i = 0; i < run.files.size(); ++i)
        {
            const auto& reported = run.files[i];
            auto section = writeSection (folder, options, reported, (int) i + 1);

            if (! section.written)
                return fail (folder.getFailure());

            if (section.unreadable.isNotEmpty())
                unreadable.add (escapeControlCharacters (reported.file.getFullPathName()) + ": no pictures, the file could not be read again ("
                                + section.unreadable + ")");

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
             << valueTable (header) << sections << "<p class=\"note\">" << plural (total, noun) << " in " << plural ((juce::uint64) analysed, "file")
             << ".</p>\n</body>\n</html>\n";

        const auto bytes = page.toUTF8();

        if (! folder.write ("index.html", bytes.getAddress(), bytes.sizeInBytes() - 1) || ! folder.commit())
            return fail (folder.getFailure());

        for (const auto& line : unreadable)
            printError (line);

        return unreadable.isEmpty();
    }
}
