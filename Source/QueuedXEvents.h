#pragma once

#include <juce_events/juce_events.h>

/** Hands X events that Xlib has already read from the server, but the framework has not
    yet dispatched, to the framework's event handler.

    The framework dispatches X events when the display connection's socket becomes
    readable. A call on the message thread that waits for a reply from the server (a
    paint waiting for its shared-memory completion, a focus or pointer query) reads
    every event that has arrived by then into Xlib's own queue; the socket is then empty,
    so those events wait until something else arrives from the server. A close request
    read that way waited for ever on an idle window, and the app never quit. A quick
    look at Xlib's queue on the message thread, a few times a second, ends that wait.

    Create one on the message thread once the first window exists; it does nothing where
    there is no X display. */
class QueuedXEventDispatcher final : private juce::Timer
{
public:
    QueuedXEventDispatcher();
    ~QueuedXEventDispatcher() override;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (QueuedXEventDispatcher)
};
