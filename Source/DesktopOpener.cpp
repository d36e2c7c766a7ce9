#include "DesktopOpener.h"

#if JUCE_LINUX || JUCE_BSD
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
extern char** environ;
#endif

// Hands the file to the desktop's opener as one argument, with no shell between,
// so nothing in the path is ever interpreted and the file itself is never run.
void openWithDefaultProgram (const juce::File& file)
{
#if JUCE_LINUX || JUCE_BSD
    if (! file.exists())
        return;

    const auto path = file.getFullPathName().toStdString();
    std::string opener ("xdg-open");
    char* argv[] = { opener.data(), const_cast<char*> (path.c_str()), nullptr };

    // In a session of its own, like a program the desktop starts.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    const auto started = posix_spawnp (&pid, "xdg-open", nullptr, &attributes, argv, environ) == 0;
    posix_spawnattr_destroy (&attributes);

    if (! started)
        return;

    try
    {
        std::thread ([pid] { int status = 0; waitpid (pid, &status, 0); }).detach();   // no zombie left
    }
    catch (const std::system_error&)
    {}
#else
    file.startAsProcess();
#endif
}
