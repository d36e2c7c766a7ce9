/*
 * Makes a private folder for one report in the user's cache and hands a finished page to the
 * desktop's browser. The two functions share no state; a caller makes the folder, has the report
 * written there and then opens its page. Neither throws a failure on: the first returns nothing
 * and fills its argument with the reason, the second returns the reason as text.
 */
#include "ReportOpening.h"

#include "Engine/Core/ResultFormats.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace korvex::cli
{
    namespace
    {
        juce::File userCacheFolder()
        {
            // A relative XDG_CACHE_HOME is not a cache folder: it is ignored, as by other programs.
            if (const auto* cache = std::getenv ("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
                return juce::File (juce::CharPointer_UTF8 (cache));

            return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
        }
    }

    std::optional<juce::File> makeReportFolderInCache (juce::String& failure)
    {
        // The fallback to ~/.cache also covers an empty variable, since its first character is not
        // a slash.
        const auto parent = userCacheFolder().getChildFile ("korvex");

        if (const auto made = parent.createDirectory(); made.failed())
        {
            failure = "could not make " + escapeControlCharacters (parent.getFullPathName()) + ": " + made.getErrorMessage();
            return std::nullopt;
        }

        // mkdtemp makes the folder and picks a name no other run has taken, in one step.
        auto name = parent.getChildFile (juce::Time::getCurrentTime().formatted ("report-%Y-%m-%d-%H%M%S-XXXXXX"))
                        .getFullPathName()
                        .toStdString();

        // The template is overwritten in place: the six X's become the chosen letters, so name
        // must be a writable buffer and holds the real path only after this call succeeds.
        if (::mkdtemp (name.data()) == nullptr)
        {
            failure = "could not make a folder in " + escapeControlCharacters (parent.getFullPathName()) + ": " + juce::String (std::strerror (errno));
            return std::nullopt;
        }

        return juce::File (juce::String (juce::CharPointer_UTF8 (name.c_str())));
    }

    juce::String openInBrowser (const juce::File& page)
    {
        const auto path = page.getFullPathName().toStdString();
        std::string opener ("xdg-open");
        // The list must end in a null pointer. The path is one argument of its own, so spaces or
        // quotes in it need no escaping.
        char* argv[] = { opener.data(), const_cast<char*> (path.c_str()), nullptr };

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init (&files);
        posix_spawn_file_actions_addopen (&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID);

        // Not waited for: a browser started by the opener may run as long as the user likes.
        pid_t pid = 0;
        const auto error = posix_spawnp (&pid, opener.c_str(), &files, &attributes, argv, environ);

        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&files);

        // The error number is the return value here, not errno. Zero means only that the opener
        // was started, not that a page was shown.
        if (error != 0)
            return "could not start xdg-open to show " + escapeControlCharacters (page.getFullPathName()) + ": " + juce::String (std::strerror (error));

        return {};
    }
}
