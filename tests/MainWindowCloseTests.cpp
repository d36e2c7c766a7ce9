// The window's close request, read from the server by Xlib ahead of the framework.
#include "QueuedXEvents.h"
#include "TestSupport.h"

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

using namespace korvex::test;

namespace
{
    struct WindowThatRecordsCloses final : public juce::DocumentWindow
    {
        WindowThatRecordsCloses()
            : DocumentWindow ("close test", juce::Colours::darkgrey, DocumentWindow::allButtons, false)
        {
            setUsingNativeTitleBar (true);
            centreWithSize (200, 100);
            addToDesktop();
            setVisible (true);
        }

        void closeButtonPressed() override { closeRequested = true; }

        bool closeRequested = false;
    };

    /** Asks the window to close from another client, as a window manager's close button
        does, and returns once the server has passed the request on. */
    void sendCloseRequest (::Window window)
    {
        auto* other = XOpenDisplay (nullptr);
        ASSERT_NE (other, nullptr);

        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom (other, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (other, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (other, window, False, NoEventMask, &event);
        XSync (other, False);
        XCloseDisplay (other);
    }
}

TEST (MainWindowShutdown, ACloseRequestReadWhileAwaitingAReplyIsStillHandled)
{
    WindowThatRecordsCloses window;
    QueuedXEventDispatcher dispatcher;
    pumpUntil ([] { return false; }, 500);   // mapped and painted: the connection falls quiet

    sendCloseRequest ((::Window) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle());

    // A reply awaited on the message thread (as a paint waits for its completion) reads the
    // request into Xlib's queue, so the connection's socket never shows it as readable.
    {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        juce::XWindowSystemUtilities::ScopedXLock xLock;
        juce::X11Symbols::getInstance()->xSync (display, False);
    }

    EXPECT_TRUE (pumpUntil ([&] { return window.closeRequested; }, 10000));
}
