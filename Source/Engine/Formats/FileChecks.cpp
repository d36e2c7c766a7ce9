/*
 * Turns the results of stat and open into short reasons why an input cannot be read, and
 * recognises recordings by their first bytes. The readability test settles the file type before it
 * opens anything, and an empty reason means that the file did open. The content test opens first
 * and checks the type on the descriptor, so both ask for a non-blocking open, which a FIFO cannot
 * hold up.
 */
#include "FileChecks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex
{
    juce::String describeSystemError (int error)
    {
        switch (error)
        {
            case ENOENT: return "no such file";
            case EACCES: return "permission denied";
            default: return std::strerror (error);
        }
    }

    juce::String describeNonRegularFile (mode_t mode)
    {
        if (S_ISDIR (mode))
            return "is a folder";
        if (S_ISFIFO (mode))
            return "is a FIFO, not a regular file";
        if (S_ISSOCK (mode))
            return "is a socket, not a regular file";
        if (S_ISCHR (mode) || S_ISBLK (mode))
            return "is a device, not a regular file";
        return "is not a regular file";
    }

    juce::String whyFileCannotBeRead (const juce::File& file)
    {
        const auto path = file.getFullPathName().toRawUTF8();
        struct stat info
        {};

        if (::stat (path, &info) != 0)
            return describeSystemError (errno);

        // The call to stat follows links, so a link is judged by its target: one to a folder gives
        // "is a folder".
        if (! S_ISREG (info.st_mode))
            return describeNonRegularFile (info.st_mode);

        // Without blocking, in case the file was swapped for a FIFO since.
        const auto descriptor = ::open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);

        if (descriptor < 0)
            return describeSystemError (errno);

        ::close (descriptor);
        return {};
    }

    bool beginsLikeARecording (const juce::File& file)
    {
        const auto descriptor = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

        if (descriptor < 0)
            return false;

        struct stat info
        {};
        unsigned char head[12] {};
        // A count of -1, from a failed fstat or read or from another file type, makes every test
        // below fail.
        const auto count = ::fstat (descriptor, &info) == 0 && S_ISREG (info.st_mode) ? ::read (descriptor, head, sizeof (head)) : -1;
        ::close (descriptor);

        // Compares only bytes that were read: of a 5-byte file, "RIFF" at 0 can match, but "WAVE"
        // at 8 needs 12 bytes and fails.
        const auto at = [&] (int offset, const char* tag) {
            const auto length = (ssize_t) std::strlen (tag);
            return count >= offset + length && std::memcmp (head + offset, tag, (size_t) length) == 0;
        };

        return ((at (0, "RIFF") || at (0, "RIFX") || at (0, "RF64") || at (0, "BW64")) && at (8, "WAVE"))
            || (at (0, "FORM") && (at (8, "AIFF") || at (8, "AIFC")))
            || at (0, "fLaC") || at (0, "OggS") || at (0, "caff") || at (0, ".snd") || at (0, "wvpk") || at (0, "ID3")
            || (count >= 2 && head[0] == 0xff && (head[1] & 0xe0) == 0xe0);   // an MPEG audio frame
    }
}
