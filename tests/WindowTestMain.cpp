#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

            pid = fork();

            if (pid == 0)
            {
                // The server goes when the tests go, and keeps out of their output.
                prctl (PR_SET_PDEATHSIG, SIGTERM);
                close (fds[0]);
                dup2 (fds[1], 3);
                const auto devNull = open ("/dev/null", O_RDWR);
                dup2 (devNull, STDIN_FILENO);
                dup2 (devNull, STDOUT_FILENO);
                dup2 (devNull, STDERR_FILENO);
                execlp ("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                        "-nolisten", "tcp", "-noreset", (char*) nullptr);
                _exit (127);
            }

            close (fds[1]);
            const bool spawned = pid > 0;

            std::string number;
            char c;

            while (spawned && read (fds[0], &c, 1) == 1 && c != '\n')
                number += c;

            close (fds[0]);

            if (number.empty())
                return;

            setenv ("DISPLAY", (":" + number).c_str(), 1);

            // A bare server has no window-manager atoms until a client makes them, and
            // windows are then created with references to atoms that do not exist.
            if (auto* x = XOpenDisplay (nullptr))
            {
                for (const auto* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING",
                                          "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                          "_NET_WM_STATE_HIDDEN" })
                    XInternAtom (x, name, False);

                XCloseDisplay (x);
            }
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
