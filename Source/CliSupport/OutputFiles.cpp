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
        constexpr int claimedSlot = 1, filledSlot = 2;

        // Large enough that a long tone is written in a few hundred calls.
        constexpr size_t bufferSize = 1 << 20;

        int registerPending (const juce::File& file)
        {
            const auto path = file.getFullPathName();

            if (path.getNumBytesAsUTF8() >= PATH_MAX)
                return -1;

            // Claim a slot first, then fill it, then show it to the handler: two files
            // made at once never write into the same slot.
            for (int slot = 0; slot < maxPendingFiles; ++slot)
            {
                int expected = 0;

                if (pendingInUse[(size_t) slot].compare_exchange_strong (expected, claimedSlot))
                {
                    std::memcpy (pendingPaths[(size_t) slot].data(), path.toRawUTF8(), path.getNumBytesAsUTF8() + 1);
                    pendingInUse[(size_t) slot].store (filledSlot);
                    return slot;
                }
            }

            return -1;
        }

        void unregisterPending (int slot)
        {
            if (slot >= 0)
                pendingInUse[(size_t) slot].store (0);
        }

        void removePendingFilesAndDie (int signalNumber)
        {
            for (size_t slot = 0; slot < pendingPaths.size(); ++slot)
                if (pendingInUse[slot].load() == filledSlot)
                    ::unlink (pendingPaths[slot].data());

            // End by the signal itself, so the caller's shell sees 128 + its number.
            ::signal (signalNumber, SIG_DFL);
            ::raise (signalNumber);
        }

        constexpr int cleanupSignals[] = { SIGINT, SIGTERM, SIGHUP };

        /** Holds back the signals that remove unfinished files while one is made and
            registered: one that arrived between the two would leave it behind. */
        class CleanupSignalsHeldBack
        {
        public:
            CleanupSignalsHeldBack()
            {
                sigset_t held;
                sigemptyset (&held);

                for (const auto signalNumber : cleanupSignals)
                    sigaddset (&held, signalNumber);

                pthread_sigmask (SIG_BLOCK, &held, &previous);
            }

            ~CleanupSignalsHeldBack() { pthread_sigmask (SIG_SETMASK, &previous, nullptr); }

        private:
            sigset_t previous {};
        };

        mode_t creationMode()
        {
            const auto mask = ::umask (0);
            ::umask (mask);
            return 0666 & ~mask;
        }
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
        buffer.clear();
        return written;
    }

    bool ReplacementFile::write (const void* data, size_t size)
    {
        if (descriptor < 0 || failure.isNotEmpty())
            return false;

        const auto* bytes = static_cast<const char*> (data);
        position += (juce::int64) size;

        if (buffer.size() + size > bufferSize && ! writeBuffered())
            return false;

        if (size > bufferSize)
            return writeToDescriptor (bytes, size);

        buffer.insert (buffer.end(), bytes, bytes + size);
        return true;
    }

    bool ReplacementFile::setPosition (juce::int64 newPosition)
    {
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
        const auto mode = ::stat (target.getFullPathName().toRawUTF8(), &old) == 0 ? (old.st_mode & 07777) : creationMode();
        const auto newPath = temporary.getFullPathName().toRawUTF8();

        if (::chmod (newPath, mode) != 0 || ::rename (newPath, target.getFullPathName().toRawUTF8()) != 0)
        {
            fail (errno);
            discard();
            return false;
        }

        committed = true;
        unregisterPending (slot);
        return true;
    }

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
