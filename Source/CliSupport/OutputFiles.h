#pragma once

#include <juce_core/juce_core.h>

#include <csignal>
#include <sys/types.h>
#include <vector>

namespace korvex::cli
{
    /** Ctrl-C and SIGTERM remove every unfinished output file before the program ends by
        the signal, and a file-size limit makes a write fail instead of killing the program.
        Call once, before any output file is made. */
    void installOutputCleanup();

    /** Registers a folder with that cleanup: the files in it are removed first when
        removeContents is set, then the folder itself, deeper folders before those above
        them. Returns a slot for unregisterPendingFolder, or -1 when none is free. Register
        while the signals are held back (below). */
    int registerPendingFolder (const juce::File& folder, bool removeContents);
    void unregisterPendingFolder (int slot);

    /** Holds back the signals of that cleanup for its lifetime: while an output is made
        and registered, or while a report's files are moved into place, a signal would
        otherwise leave it half done. A held signal arrives when this goes. */
    class CleanupSignalsHeldBack
    {
    public:
        CleanupSignalsHeldBack();
        ~CleanupSignalsHeldBack();

    private:
        sigset_t previous {};

        JUCE_DECLARE_NON_COPYABLE (CleanupSignalsHeldBack)
    };

    /** The file a path names, links followed: two paths with the same identity are one file. */
    struct FileIdentity
    {
        dev_t device = 0;
        ino_t inode = 0;

        bool operator== (const FileIdentity& other) const noexcept
        {
            return device == other.device && inode == other.inode;
        }
    };

    std::optional<FileIdentity> identityOf (const juce::File& file);

    /** Why the program may not write this target, or an empty string when it may: it must
        not exist or be a regular file (or a link to one) that may be written, in a folder
        that exists. Nothing that is not a regular file is ever replaced. */
    juce::String whyTargetIsUnusable (const juce::File& target);

    /** A new file written beside its target and moved over it only when complete, so the
        target holds either its old bytes or all the new ones. Until commit the file is
        registered with the cleanup above; the destructor removes it unless committed.
        Writes are gathered in a large buffer, so a writer handing over small blocks costs
        few system calls. Every write is checked, and the first failure is kept with the
        system's reason. */
    class ReplacementFile final : public juce::OutputStream
    {
    public:
        explicit ReplacementFile (const juce::File& target);
        ~ReplacementFile() override;

        /** Why the new file could not be made or written, or an empty string. */
        const juce::String& getFailure() const noexcept { return failure; }

        bool write (const void* data, size_t size) override;
        bool setPosition (juce::int64 newPosition) override;
        juce::int64 getPosition() override { return position; }
        void flush() override {}

        /** Closes the new file and moves it over the target; on a failure (of this or any
            earlier write) removes it, leaves the target as it was and returns false, with
            the reason in getFailure(). */
        bool commit();

    private:
        void fail (int error);
        void discard();
        bool writeToDescriptor (const char* bytes, size_t size);
        bool writeBuffered();

        juce::File target, temporary;
        juce::String failure;
        std::vector<char> buffer;
        juce::int64 position = 0;
        int descriptor = -1;
        int slot = -1;
        bool committed = false;

        JUCE_DECLARE_NON_COPYABLE (ReplacementFile)
    };
}
