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

        if (! S_ISREG (info.st_mode))
            return describeNonRegularFile (info.st_mode);

        // Without blocking, in case the file was swapped for a FIFO since.
        const auto descriptor = ::open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);

        if (descriptor < 0)
            return describeSystemError (errno);

        ::close (descriptor);
        return {};
    }
}
