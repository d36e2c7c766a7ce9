/*
 * Writes output files so that a target is replaced only by a complete file, and removes unfinished
 * ones when a signal ends the program. ReplacementFile gathers bytes in a buffer, writes them to a
 * temporary file beside the target, and commit renames that over it. Paths of temporary files and
 * folders sit in fixed tables shared with the signal handler; an atomic state per slot goes from
 * free to claimed to filled and back to free. installOutputCleanup has to run before the first
 * file is made, and ReplacementFile creates and registers its file with the signals held back.
 */
#include "OutputFiles.h"

#include "Engine/Formats/FileChecks.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvex::cli
{
    namespace
    {
        // Unfinished output files, for the signal handler: fixed storage and lock-free
        // flags only, since a handler may use nothing else.
        constexpr int maxPendingFiles = 4;
        std::array<std::array<char, PATH_MAX>, maxPendingFiles> pendingPaths {};
        std::array<std::atomic<int>, maxPendingFiles> pendingInUse {};
        // The handler removes filled slots only, so a path still being copied is not acted on. 0
        // means free.
        constexpr int claimedSlot = 1, filledSlot = 2;

        // Large enough that a long tone is written in a few hundred calls.
        constexpr size_t bufferSize = 1 << 20;

        /** Claims a free slot for the path, fills it, then shows it to the handler: two
            registrations at once never write into the same slot. */
        template <size_t numSlots, typename FillExtra>
        int claimSlot (std::array<std::atomic<int>, numSlots>& inUse, std::array<std::array<char, PATH_MAX>, numSlots>& paths,
                       const juce::File& file, FillExtra&& fillExtra)
        {
            const auto path = file.getFullPathName();

            // The byte count leaves out the terminating zero, so a path of PATH_MAX bytes would
            // not fit its slot.
            if (path.getNumBytesAsUTF8() >= PATH_MAX)
                return -1;

            for (size_t slot = 0; slot < numSlots; ++slot)
            {
                int expected = 0;

                if (inUse[slot].compare_exchange_strong (expected, claimedSlot))
                {
                    std::memcpy (paths[slot].data(), path.toRawUTF8(), path.getNumBytesAsUTF8() + 1);
                    fillExtra (slot);
                    inUse[slot].store (filledSlot);
                    return (int) slot;
                }
            }

            return -1;
        }

        int registerPending (const juce::File& file)
        {
            return claimSlot (pendingInUse, pendingPaths, file, [] (size_t) {});
        }

        void unregisterPending (int slot)
        {
            if (slot >= 0)
                pendingInUse[(size_t) slot].store (0);
        }

        // Folders for the handler, in the same way: a report's private folder, and the
        // folders a report made.
        constexpr int maxPendingFolders = 8;
        std::array<std::array<char, PATH_MAX>, maxPendingFolders> pendingFolderPaths {};
        std::array<std::atomic<int>, maxPendingFolders> pendingFolderInUse {};
        std::array<bool, maxPendingFolders> pendingFolderContents {};

        /** Removes the files in a folder with system calls a signal handler may make. */
        void removeFilesIn (const char* path)
        {
            // O_NOFOLLOW makes the open fail if the path itself is a link, so nothing is deleted
            // in the folder it points to.
            const auto folder = ::open (path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

            if (folder < 0)
                return;

            // The layout the kernel gives each getdents64 record; name runs on past its one
            // declared character to a terminating zero, and length is the step to the next record.
            struct Entry
            {
                ino64_t inode;
                off64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };

            alignas (8) static char entries[8192];

            for (;;)
            {
                const auto count = ::syscall (SYS_getdents64, folder, entries, sizeof (entries));

                if (count <= 0)
                    break;

                for (long at = 0; at < count;)
                {
                    const auto* entry = reinterpret_cast<const Entry*> (entries + at);
                    at += entry->length;

                    // Flag 0 removes files but not folders: a subfolder stays, and rmdir on this
                    // folder then fails, unless the subfolder was registered and went first.
                    if (std::strcmp (entry->name, ".") != 0 && std::strcmp (entry->name, "..") != 0)
                        ::unlinkat (folder, entry->name, 0);
                }
            }

            ::close (folder);
        }

        // Unlinks files, then takes folders from the longest path to the shortest: /out/a/b (8
        // characters) goes before /out/a (6), as rmdir needs an empty folder. done marks the ones
        // handled, since their slots stay filled. The signal raised at the end is blocked while
        // its own handler runs and takes its default action on return.
        void removePendingFilesAndDie (int signalNumber)
        {
            for (size_t slot = 0; slot < pendingPaths.size(); ++slot)
                if (pendingInUse[slot].load() == filledSlot)
                    ::unlink (pendingPaths[slot].data());

            // Deeper folders first: a longer path never lies above a shorter one.
            std::array<bool, maxPendingFolders> done {};

            for (;;)
            {
                int deepest = -1;
                size_t deepestLength = 0;

                for (int slot = 0; slot < maxPendingFolders; ++slot)
                {
                    const auto length = std::strlen (pendingFolderPaths[(size_t) slot].data());

                    if (! done[(size_t) slot] && pendingFolderInUse[(size_t) slot].load() == filledSlot && length >= deepestLength)
                    {
                        deepest = slot;
                        deepestLength = length;
                    }
                }

                if (deepest < 0)
                    break;

                done[(size_t) deepest] = true;

                if (pendingFolderContents[(size_t) deepest])
                    removeFilesIn (pendingFolderPaths[(size_t) deepest].data());

                ::rmdir (pendingFolderPaths[(size_t) deepest].data());
            }

            // End by the signal itself, so the caller's shell sees 128 + its number.
            ::signal (signalNumber, SIG_DFL);
            ::raise (signalNumber);
        }

        constexpr int cleanupSignals[] = { SIGINT, SIGTERM, SIGHUP };

        mode_t creationMode()
        {
            // umask can only be read by setting it, so the old mask is put straight back. With a
            // mask of 022 the result is 0644.
            const auto mask = ::umask (0);
            ::umask (mask);
            return 0666 & ~mask;
        }
    }

    CleanupSignalsHeldBack::CleanupSignalsHeldBack()
    {
        sigset_t held;
        sigemptyset (&held);

        for (const auto signalNumber : cleanupSignals)
            sigaddset (&held, signalNumber);

        pthread_sigmask (SIG_BLOCK, &held, &previous);
    }

    CleanupSignalsHeldBack::~CleanupSignalsHeldBack()
    {
        // Restoring the saved mask, rather than unblocking the three signals, lets these objects
        // nest: an inner one ending leaves the outer one's hold in place.
        pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    }

    int registerPendingFolder (const juce::File& folder, bool removeContents)
    {
        // The contents flag is set between claimed and filled, so the handler sees it together
        // with its path.
        return claimSlot (pendingFolderInUse, pendingFolderPaths, folder, [removeContents] (size_t slot) {
            pendingFolderContents[slot] = removeContents;
        });
    }

    void unregisterPendingFolder (int slot)
    {
        if (slot >= 0)
            pendingFolderInUse[(size_t) slot].store (0);
    }

    void installOutputCleanup()
    {
        struct sigaction action
        {};
        action.sa_handler = removePendingFilesAndDie;
        sigemptyset (&action.sa_mask);

        // A signal ignored from the start (nohup, a background job) stays ignored.
        for (const auto signalNumber : cleanupSignals)
        {
            struct sigaction previous
            {};

            if (::sigaction (signalNumber, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
                ::sigaction (signalNumber, &action, nullptr);
        }

        ::signal (SIGXFSZ, SIG_IGN);
    }

    std::optional<FileIdentity> identityOf (const juce::File& file)
    {
        struct stat info
        {};

        if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return std::nullopt;

        return FileIdentity { info.st_dev, info.st_ino };
    }

    juce::String whyTargetIsUnusable (const juce::File& target)
    {
        const auto path = target.getFullPathName().toRawUTF8();
        struct stat info
        {};

        if (::stat (path, &info) == 0)
        {
            if (! S_ISREG (info.st_mode))
                return describeNonRegularFile (info.st_mode);

            if (::access (path, W_OK) != 0)
                return describeSystemError (errno);

            return {};
        }

        if (errno != ENOENT)
            return describeSystemError (errno);

        const auto folder = target.getParentDirectory();

        if (! folder.isDirectory())
            return "its folder " + folder.getFullPathName() + " does not exist";

        return {};
    }

    //==============================================================================
    ReplacementFile::ReplacementFile (const juce::File& targetFile)
        : target (targetFile)
    {
        // A link is followed: the file it points to gets the new bytes, the link stays.
        if (target.isSymbolicLink())
            if (char* resolved = ::realpath (target.getFullPathName().toRawUTF8(), nullptr))
            {
                target = juce::File (juce::String::fromUTF8 (resolved));
                ::free (resolved);
            }

        // For /out/a.wav this gives /out/.a.wav.XXXXXX. The same folder keeps both names on one
        // file system, without which rename fails. mkostemp replaces the X's in place, so it needs
        // a writable copy.
        const auto pattern = target.getParentDirectory().getFullPathName() + "/." + target.getFileName() + ".XXXXXX";
        juce::HeapBlock<char, true> name (pattern.getNumBytesAsUTF8() + 1);
        std::memcpy (name.get(), pattern.toRawUTF8(), pattern.getNumBytesAsUTF8() + 1);

        {
            const CleanupSignalsHeldBack heldBack;
            descriptor = ::mkostemp (name.get(), O_CLOEXEC);

            if (descriptor < 0)
            {
                failure = "cannot create a file beside it: " + juce::String (std::strerror (errno));
                return;
            }

            temporary = juce::File (juce::String::fromUTF8 (name.get()));
            slot = registerPending (temporary);
        }

        buffer.reserve (bufferSize);
    }

    ReplacementFile::~ReplacementFile()
    {
        if (! committed)
            discard();
    }

    void ReplacementFile::fail (int error)
    {
        if (failure.isEmpty())
            failure = std::strerror (error);
    }

    bool ReplacementFile::writeToDescriptor (const char* bytes, size_t size)
    {
        // The system may take only part: of 1000 bytes with 600 written, the loop goes on with the
        // last 400. An interrupting signal gives EINTR, which is no failure.
        while (size > 0)
        {
            const auto written = ::write (descriptor, bytes, size);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
            {
                fail (written < 0 ? errno : ENOSPC);
                return false;
            }

            bytes += written;
            size -= (size_t) written;
        }

        return true;
    }

    bool ReplacementFile::writeBuffered()
    {
        const auto written = writeToDescriptor (buffer.data(), buffer.size());
        // Cleared even after a failure; the recorded failure already stops commit, so the lost
        // bytes cannot leave a gap in the target.
        buffer.clear();
        return written;
    }

    bool ReplacementFile::write (const void* data, size_t size)
    {
        if (descriptor < 0 || failure.isNotEmpty())
            return false;

        const auto* bytes = static_cast<const char*> (data);
        position += (juce::int64) size;

        // With 1000000 bytes waiting, a block of 100000 would pass 1048576, so the waiting bytes
        // go out first and the block starts the buffer anew. A block larger than the whole buffer
        // therefore finds it empty and can go straight to the descriptor in the right order.
        if (buffer.size() + size > bufferSize && ! writeBuffered())
            return false;

        if (size > bufferSize)
            return writeToDescriptor (bytes, size);

        buffer.insert (buffer.end(), bytes, bytes + size);
        return true;
    }

    bool ReplacementFile::setPosition (juce::int64 newPosition)
    {
        // Waiting bytes belong at the old position and have to be written before the descriptor
        // moves.
        if (descriptor < 0 || failure.isNotEmpty() || ! writeBuffered())
            return false;

        if (::lseek (descriptor, (off_t) newPosition, SEEK_SET) < 0)
        {
            fail (errno);
            return false;
        }

        position = newPosition;
        return true;
    }

    bool ReplacementFile::commit()
    {
        if (descriptor < 0 || failure.isNotEmpty() || ! writeBuffered())
        {
            discard();
            return false;
        }

        // Closing can report a late write error, so it is checked before the rename. descriptor is
        // reset at once, so that discard does not close the same number again.
        const auto closed = ::close (descriptor);
        descriptor = -1;

        if (closed != 0)
        {
            fail (errno);
            discard();
            return false;
        }

        struct stat old
        {};
        // mkostemp makes the file with mode 0600, so it takes the old target's permission bits, or
        // for a new target those the umask allows.
        const auto mode = ::stat (target.getFullPathName().toRawUTF8(), &old) == 0 ? (old.st_mode & 07777) : creationMode();
        const auto newPath = temporary.getFullPathName().toRawUTF8();

        // The mode is set before the rename, so the target does not appear with the temporary one
        // even for a moment.
        if (::chmod (newPath, mode) != 0 || ::rename (newPath, target.getFullPathName().toRawUTF8()) != 0)
        {
            fail (errno);
            discard();
            return false;
        }

        committed = true;
        // A signal before this line finds the temporary name already gone, so its unlink does not
        // touch the target.
        unregisterPending (slot);
        return true;
    }

    // May run twice, as when commit fails and the destructor follows: descriptor and slot are back
    // at -1, so nothing of another file is closed or freed. The slot is released after the unlink,
    // so a signal in between still finds the file registered.
    void ReplacementFile::discard()
    {
        if (descriptor >= 0)
            ::close (descriptor);

        descriptor = -1;

        if (temporary != juce::File())
            ::unlink (temporary.getFullPathName().toRawUTF8());

        unregisterPending (slot);
        slot = -1;
    }
}
