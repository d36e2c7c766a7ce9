/*
 * Builds a report in a hidden folder inside its destination and swaps it in by renames. A
 * StagedReport is used in order: the constructor makes the folders, write() adds files, and a
 * final commit() locks the destination, sets old files aside, moves the new ones in and tries to
 * undo this if a move fails; the destructor removes what was not committed. The first failure is
 * kept, and later write() and commit() calls then return false at once. Both
 * whyReportFolderIsUnusable() and commit() use the list left in the folder to tell Korvex's files
 * from others.
 */
#include "ReportFolder.h"

#include "CliSupport/OutputFiles.h"
#include "Engine/Core/ResultFormats.h"
#include "Engine/Formats/FileChecks.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::cli
{
    namespace
    {
        // The names of the files of the report in the folder, one a line after the first:
        // what the next report may replace.
        constexpr const char* listName = ".korvex-report";
        // Compared exactly with the first line when a list is read back, so changing it makes
        // existing reports count as foreign.
        constexpr const char* listHeading = "Files of the Korvex report in this folder";

        /** A descriptor closed when it goes. */
        struct Descriptor
        {
            // Takes ownership of the descriptor. A negative value from a failed open is allowed
            // and is not closed; callers test value themselves.
            explicit Descriptor (int fd) : value (fd) {}
            ~Descriptor()
            {
                if (value >= 0)
                    ::close (value);
            }

            int value;

            JUCE_DECLARE_NON_COPYABLE (Descriptor)
        };

        // The pointer leads into the File's own string, so it must not outlive the File. A
        // temporary passed in lasts until the end of the full expression, which covers a system
        // call made in it.
        const char* path (const juce::File& file)
        {
            return file.getFullPathName().toRawUTF8();
        }

        // Describes the entry itself and not what a link leads to, so a dangling link still counts
        // as present. Any failure, not just a missing entry, gives nothing.
        std::optional<struct stat> entryInfo (int folder, const std::string& name)
        {
            struct stat info
            {};

            if (::fstatat (folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return std::nullopt;

            return info;
        }

        // A folder that cannot be listed gives an empty set, just as one without entries would.
        // The listing includes "." and "..", which callers drop through isReportFileName().
        std::set<std::string> namesIn (int folder)
        {
            std::set<std::string> names;
            const auto copy = ::dup (folder);

            if (copy < 0)
                return names;

            if (auto* listing = ::fdopendir (copy))
            {
                while (const auto* entry = ::readdir (listing))
                    names.insert (entry->d_name);

                ::closedir (listing);
            }
            else
            {
                ::close (copy);
            }

            return names;
        }

        /** Up to the first bytes of a regular file in the folder, links not followed. */
        std::string beginningOf (int folder, const std::string& name, size_t limit)
        {
            // O_NONBLOCK keeps the open from waiting on a named pipe. The type is then checked on
            // the open descriptor, so it is the type of the very file that is read.
            const Descriptor file (::openat (folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat info
            {};

            if (file.value < 0 || ::fstat (file.value, &info) != 0 || ! S_ISREG (info.st_mode))
                return {};

            std::string bytes (limit, '\0');
            const auto count = ::read (file.value, bytes.data(), limit);
            bytes.resize (count > 0 ? (size_t) count : 0);
            return bytes;
        }

        /** The report files in the folder that Korvex wrote: those its list names, or, in a
            folder from before the list, every one beside a page that is a Korvex report. */
        std::set<std::string> namesKorvexWrote (int folder)
        {
            std::set<std::string> names;
            const auto list = beginningOf (folder, listName, 1 << 20);

            // A list that is absent, empty or unreadable falls through to the page check below.
            // One with another heading yields no names, so report files beside it count as
            // foreign.
            if (! list.empty())
            {
                juce::StringArray lines;
                lines.addLines (juce::String::fromUTF8 (list.data(), (int) list.size()));

                if (lines[0] == listHeading)
                    for (int i = 1; i < lines.size(); ++i)
                        if (isReportFileName (lines[i]))
                            names.insert (lines[i].toStdString());

                return names;
            }

            // The title has to lie within the first 4096 bytes of the page.
            if (beginningOf (folder, "index.html", 4096).find ("<title>Korvex report</title>") == std::string::npos)
                return names;

            for (const auto& name : namesIn (folder))
                if (isReportFileName (name))
                    names.insert (name);

            return names;
        }

        /** The first file in the folder with a report's name that Korvex did not write, or
            that is not a plain file or link (those are all it replaces), or an empty string. */
        juce::String foreignReportFile (int folder, const std::set<std::string>& candidates)
        {
            const auto korvexWrote = namesKorvexWrote (folder);

            // The set is in byte order, so file10-overview.png is named before file2-overview.png.
            for (const auto& name : candidates)
            {
                const auto info = entryInfo (folder, name);

                if (! info)
                    continue;

                // A link is acceptable because a rename or unlink acts on the link and leaves its
                // target alone. A folder under a report's name is refused even when the list names
                // it.
                if (korvexWrote.count (name) == 0 || ! (S_ISREG (info->st_mode) || S_ISLNK (info->st_mode)))
                    return juce::String::fromUTF8 (name.c_str());
            }

            return {};
        }

        // Takes errno as it stands at the call, which is why commit() puts its saved value back
        // first.
        juce::String systemError()
        {
            return describeSystemError (errno);
        }
    }

    // Decides which files a report may write, list or replace, so a new kind of report file has to
    // be added here too.
    bool isReportFileName (const juce::String& name)
    {
        if (name == "index.html")
            return true;

        // fileN-overview.png, fileN-eventM.png, fileN-eventM.wav
        const auto digitsAt = [&] (int start) {
            auto end = start;

            while (end < name.length() && juce::CharacterFunctions::isDigit (name[end]))
                ++end;

            return end > start ? end : -1;
        };

        if (! name.startsWith ("file"))
            return false;

        const auto afterFile = digitsAt (4);

        if (afterFile < 0)
            return false;

        const auto rest = name.substring (afterFile);

        if (rest == "-overview.png")
            return true;

        if (! rest.startsWith ("-event"))
            return false;

        // The 6 is the length of "-event". For "file12-event3.wav" afterFile is 6, the digits
        // start at 12, afterEvent is 13 and ".wav" remains.
        const auto afterEvent = digitsAt (afterFile + 6);
        return afterEvent > 0 && (name.substring (afterEvent) == ".png" || name.substring (afterEvent) == ".wav");
    }

    // An empty string means that the folder can be used. Nothing is created here, so the answer
    // holds only for the moment of the call, and commit() checks for foreign files again.
    juce::String whyReportFolderIsUnusable (const juce::File& folder, const juce::Array<juce::File>& inputs)
    {
        // The folder, or the nearest one above it that exists and that it would be made in.
        auto existing = folder;

        // The root is its own parent, which ends the climb.
        while (! existing.exists() && existing.getParentDirectory() != existing)
            existing = existing.getParentDirectory();

        if (! existing.isDirectory())
            return existing == folder ? juce::String ("it is not a folder") : existing.getFullPathName() + " is not a folder";

        // Making entries in a folder needs both write and search permission on it.
        if (::access (path (existing), W_OK | X_OK) != 0)
        {
            // Saved before the strings are built, as that could change errno.
            const auto error = errno;
            return (existing == folder ? juce::String() : existing.getFullPathName() + ": ") + describeSystemError (error);
        }

        // A folder that does not exist yet holds neither inputs nor foreign files, so the
        // remaining checks do not apply.
        if (existing != folder)
            return {};

        // Only inputs directly in the folder matter, since a report writes nothing into subfolders
        // of its own.
        for (const auto& input : inputs)
            if (input.getParentDirectory() == folder && isReportFileName (input.getFileName()))
                return "it holds " + input.getFileName() + ", one of the files to analyse, which a report could replace";

        const Descriptor descriptor (::open (path (folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        if (descriptor.value < 0)
            return systemError();

        std::set<std::string> reportNames;

        for (const auto& name : namesIn (descriptor.value))
            if (isReportFileName (name))
                reportNames.insert (name);

        if (const auto foreign = foreignReportFile (descriptor.value, reportNames); foreign.isNotEmpty())
            return "it holds " + foreign + ", which Korvex did not write and will not replace";

        return {};
    }

    //==============================================================================
    StagedReport::StagedReport (const juce::File& reportFolder)
        : folder (reportFolder)
    {
        // Held over the whole constructor, so that making a folder and registering it are covered
        // together.
        const CleanupSignalsHeldBack heldBack;

        juce::Array<juce::File> missing;

        // Collected from the deepest up: for /a/b/c with only /a present this gives /a/b/c, then
        // /a/b.
        for (auto f = folder; ! f.exists() && f.getParentDirectory() != f; f = f.getParentDirectory())
            missing.add (f);

        // Made from the top down, taken back from the bottom up.
        for (int i = missing.size(); --i >= 0;)
        {
            // An already existing folder is an error here too, so madeFolders holds only folders
            // this object created and may remove.
            if (::mkdir (path (missing[i]), 0777) != 0)
            {
                fail ("could not make the report's folder " + escapeControlCharacters (missing[i].getFullPathName()) + ": " + systemError());
                return;
            }

            // Inserting at the front leaves the deepest folder first, the order in which the
            // destructor must remove them. The slots stay parallel to the folders.
            madeFolders.insert (0, missing[i]);
            madeFolderSlots.insert (0, registerPendingFolder (missing[i], false));
        }

        // Staging inside the destination keeps both on one file system, which the renames in
        // commit() need.
        const auto pattern = folder.getFullPathName() + "/.korvex-report-XXXXXX";
        // mkdtemp() overwrites the X's in place, so it needs a writable copy with room for the
        // terminating zero.
        juce::HeapBlock<char, true> name (pattern.getNumBytesAsUTF8() + 1);
        std::memcpy (name.get(), pattern.toRawUTF8(), pattern.getNumBytesAsUTF8() + 1);

        if (::mkdtemp (name.get()) == nullptr)
        {
            fail ("could not make a folder for the new report in " + escapeControlCharacters (folder.getFullPathName()) + ": " + systemError());
            return;
        }

        staging = juce::File (juce::String::fromUTF8 (name.get()));
        stagingSlot = registerPendingFolder (staging, true);
    }

    StagedReport::~StagedReport()
    {
        if (committed)
            return;

        const CleanupSignalsHeldBack heldBack;
        // The staging folder lies in the report's folder, so it must go before that can be
        // removed. rmdir() takes only empty folders, so one that has since gained other content
        // stays.
        removeStaging();

        for (int i = 0; i < madeFolders.size(); ++i)
        {
            ::rmdir (path (madeFolders[i]));
            unregisterPendingFolder (madeFolderSlots[i]);
        }
    }

    // Keeps the first reason, as later failures tend to follow from it, and returns false so that
    // callers can return its result directly.
    bool StagedReport::fail (const juce::String& why)
    {
        if (failure.isEmpty())
            failure = why;

        return false;
    }

    // Empties the staging folder by the names in written, since rmdir() fails on anything left
    // over. Clearing staging makes a second call do nothing, as does a constructor that failed
    // before setting it.
    void StagedReport::removeStaging()
    {
        if (staging == juce::File())
            return;

        for (const auto& name : written)
            ::unlink (path (staging.getChildFile (name)));

        ::unlink (path (staging.getChildFile (listName)));
        ::rmdir (path (staging));
        unregisterPendingFolder (stagingSlot);
        staging = juce::File();
    }

    // Each name may be written once, and only before commit(). A size of 0 makes an empty file.
    bool StagedReport::write (const juce::String& name, const void* data, size_t size)
    {
        if (failure.isNotEmpty())
            return false;

        jassert ((isReportFileName (name) || name == listName) && written.count (name.toStdString()) == 0);
        const auto target = staging.getChildFile (name);
        const auto shownName = escapeControlCharacters (folder.getChildFile (name).getFullPathName());
        // O_EXCL makes a repeated name fail instead of overwriting the earlier file.
        const Descriptor file (::open (path (target), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));

        if (file.value < 0)
            return fail ("could not write the report's " + shownName + ": " + systemError());

        // Recorded before any bytes are written, so that removeStaging() also deletes a file left
        // incomplete.
        written.insert (name.toStdString());

        // One call may take only part of the data: if 4 of 10 bytes are written, the next round
        // starts 4 further on with 6 left.
        for (auto* bytes = static_cast<const char*> (data); size > 0;)
        {
            const auto count = ::write (file.value, bytes, size);

            if (count < 0 && errno == EINTR)
                continue;

            if (count <= 0)
            {
                // A write of nothing sets no errno, so one is supplied for the message; without it
                // the loop could also spin forever.
                if (count == 0)
                    errno = ENOSPC;

                return fail ("could not write the report's " + shownName + ": " + systemError());
            }

            bytes += count;
            size -= (size_t) count;
        }

        return true;
    }

    bool StagedReport::commit()
    {
        if (failure.isNotEmpty())
            return false;

        const auto shownFolder = escapeControlCharacters (folder.getFullPathName());
        // Built before the list itself is written, so it does not name itself: the heading, then
        // for example "file1-overview.png" and "index.html".
        const auto list = juce::String (listHeading) + "\n" + [&] {
            juce::StringArray names;

            for (const auto& name : written)
                names.add (juce::String::fromUTF8 (name.c_str()));

            return names.joinIntoString ("\n");
        }() + "\n";

        if (! write (listName, list.toRawUTF8(), list.getNumBytesAsUTF8()))
            return false;

        // The list has no report file's name and would count as foreign in the check below.
        // removeStaging() deletes it separately.
        written.erase (listName);

        // The renames go through these descriptors, so they keep to the same two folders even if a
        // path changes meanwhile. Closing target on return also releases the lock taken on it.
        const Descriptor target (::open (path (folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const Descriptor source (::open (path (staging), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

        if (target.value < 0 || source.value < 0)
            return fail ("could not move the report into " + shownFolder + ": " + systemError());

        // Another report moving its files into this folder finishes first.
        while (::flock (target.value, LOCK_EX) != 0)
            if (errno != EINTR)
                return fail ("could not move the report into " + shownFolder + ": " + systemError());

        // Checked under the lock, because the folder may have changed while the report was being
        // made.
        if (const auto foreign = foreignReportFile (target.value, written); foreign.isNotEmpty())
            return fail ("will not write the report to " + shownFolder + ": it holds " + foreign + ", which Korvex did not write and will not replace");

        // Listed files that the new report lacks are included: if the old one had events 1 to 3
        // and the new one has only event 1, the files of 2 and 3 go as well.
        auto replaced = namesKorvexWrote (target.value);
        replaced.insert (listName);

        auto incoming = written;
        incoming.insert (listName);

        // The old files go aside first, so that a failure can put everything back.
        const auto asidePattern = folder.getFullPathName() + "/.korvex-old-XXXXXX";
        juce::HeapBlock<char, true> asideName (asidePattern.getNumBytesAsUTF8() + 1);
        std::memcpy (asideName.get(), asidePattern.toRawUTF8(), asidePattern.getNumBytesAsUTF8() + 1);

        // Held from before the old files leave until the function returns, so the swap and its
        // undoing are both covered.
        const CleanupSignalsHeldBack heldBack;

        if (::mkdtemp (asideName.get()) == nullptr)
            return fail ("could not move the report into " + shownFolder + ": " + systemError());

        const Descriptor aside (::open (asideName.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::vector<std::string> setAside, movedIn;
        // Carries the state through both loops: after the first failure neither moves anything
        // more, which also leaves errno as that failure set it.
        auto moved = aside.value >= 0;

        for (const auto& name : replaced)
        {
            // A listed file may have been deleted since, which is no failure.
            if (! moved || ! entryInfo (target.value, name))
                continue;

            moved = ::renameat (target.value, name.c_str(), aside.value, name.c_str()) == 0;

            if (moved)
                setAside.push_back (name);
        }

        for (const auto& name : incoming)
        {
            if (! moved)
                break;

            moved = ::renameat (source.value, name.c_str(), target.value, name.c_str()) == 0;

            if (moved)
                movedIn.push_back (name);
        }

        // Saved at once, since the renames and removals below may overwrite it.
        const auto error = errno;

        if (! moved)
        {
            // The new files return to staging first, freeing their names for the old ones. From
            // there the destructor deletes them.
            for (const auto& name : movedIn)
                ::renameat (target.value, name.c_str(), source.value, name.c_str());

            for (const auto& name : setAside)
                ::renameat (aside.value, name.c_str(), target.value, name.c_str());
        }

        // Old files are deleted only after a complete swap. If one could not be put back, it stays
        // in the aside folder, which rmdir() then leaves because it is not empty.
        for (const auto& name : moved ? setAside : std::vector<std::string>())
            ::unlinkat (aside.value, name.c_str(), 0);

        ::rmdir (asideName.get());

        if (! moved)
        {
            errno = error;
            return fail ("could not move the report into " + shownFolder + ": " + systemError());
        }

        // The files now belong to the destination, so only the empty staging folder is left to
        // remove.
        written.clear();
        removeStaging();

        // Folders made for this report now hold it and must no longer be cleaned up.
        for (const auto slot : madeFolderSlots)
            unregisterPendingFolder (slot);

        // Set last; from here the destructor does nothing.
        committed = true;
        return true;
    }
}
