#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    /** A private Xvfb for the tests that open windows and dialogs, unless a display is
        already given. Xvfb picks a free display number itself and reports it. */
    class PrivateDisplay
    {
    public:
        PrivateDisplay()
        {
            if (std::getenv ("DISPLAY") != nullptr)
                return;

            int fds[2];

            if (pipe (fds) != 0)
                return;

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addclose (&actions, fds[0]);   // before the dup2: it may be fd 3
            posix_spawn_file_actions_adddup2 (&actions, fds[1], 3);

            char* argv[] = { (char*) "Xvfb", (char*) "-displayfd", (char*) "3", (char*) "-screen", (char*) "0",
                             (char*) "1024x768x24", (char*) "-nolisten", (char*) "tcp", (char*) "-noreset", nullptr };

            const auto spawned = posix_spawnp (&pid, "Xvfb", &actions, nullptr, argv, environ) == 0;
            posix_spawn_file_actions_destroy (&actions);
            close (fds[1]);

            std::string number;
            char c;

            while (spawned && read (fds[0], &c, 1) == 1 && c != '\n')
                number += c;

            close (fds[0]);

            if (! number.empty())
                setenv ("DISPLAY", (":" + number).c_str(), 1);
        }

        ~PrivateDisplay()
        {
            if (pid > 0)
            {
                kill (pid, SIGTERM);
                waitpid (pid, nullptr, 0);
            }
        }

    private:
        pid_t pid = 0;
    };
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    PrivateDisplay display;
    juce::ScopedJuceInitialiser_GUI juce;   // a message manager for components, timers and dialogs
    return RUN_ALL_TESTS();
}
