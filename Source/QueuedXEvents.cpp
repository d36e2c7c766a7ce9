#include "QueuedXEvents.h"

#if JUCE_LINUX || JUCE_BSD
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <juce_gui_basics/juce_gui_basics.h>
#endif

namespace
{
    // Short enough that a queued click or close is not noticeably late, long enough to cost nothing.
    constexpr int checkIntervalMs = 50;
}

QueuedXEventDispatcher::QueuedXEventDispatcher()
{
#if JUCE_LINUX || JUCE_BSD
    startTimer (checkIntervalMs);
#endif
}

QueuedXEventDispatcher::~QueuedXEventDispatcher()
{
    stopTimer();
}

void QueuedXEventDispatcher::timerCallback()
{
#if JUCE_LINUX || JUCE_BSD
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();

    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;

    auto* display = windowSystem->getDisplay();
    auto& x11 = *juce::X11Symbols::getInstance();
    int queued = 0;

    {
        juce::XWindowSystemUtilities::ScopedXLock xLock;
        queued = x11.xEventsQueued (display, QueuedAlready);   // looks at Xlib's queue only, no I/O
    }

    // The handler registered for the connection's socket takes every queued event, as it
    // does when the socket becomes readable.
    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x11.xConnectionNumber (display));
#endif
}
