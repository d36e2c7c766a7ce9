/*
 * Ties two owned objects to the application's life: initialise() makes the window and then the X
 * event dispatcher, and shutdown() releases them in the opposite order. Closing the window does
 * not delete it; it asks the application to quit.
 */
#pragma once

#include "QueuedXEvents.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The application: one fixed-size window holding the main component. */
class KorvexApplication final : public juce::JUCEApplication
{
public:
    KorvexApplication() = default;

    const juce::String getApplicationName() override { return "Korvex"; }
    const juce::String getApplicationVersion() override { return KORVEX_VERSION; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name);
        // Defined in the .cpp, where MainComponent is a complete type: the unique_ptr below cannot
        // delete a type that is only forward-declared.
        ~MainWindow() override;

        void closeButtonPressed() override;

    private:
        std::unique_ptr<MainComponent> mainComponent;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<QueuedXEventDispatcher> queuedXEvents;   // so a queued close request is never stranded
};
