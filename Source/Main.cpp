#include "Main.h"

#include "MainComponent.h"

#include <BinaryData.h>

void KorvexApplication::initialise (const juce::String&)
{
    mainWindow = std::make_unique<MainWindow> (getApplicationName());
    queuedXEvents = std::make_unique<QueuedXEventDispatcher>();
}

void KorvexApplication::shutdown()
{
    queuedXEvents = nullptr;
    mainWindow = nullptr;
}

void KorvexApplication::anotherInstanceStarted (const juce::String&)
{
}

void KorvexApplication::systemRequestedQuit()
{
    quit();
}

//==============================================================================
KorvexApplication::MainWindow::MainWindow (const juce::String& name)
    : DocumentWindow (name,
                      juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                      DocumentWindow::allButtons,
                      false)
{
    const auto icon = juce::ImageFileFormat::loadFrom (BinaryData::Icon_png, (size_t) BinaryData::Icon_pngSize);

    setUsingNativeTitleBar (true);

    mainComponent = std::make_unique<MainComponent>();
    setContentOwned (mainComponent.get(), true);

    setResizable (false, true);
    centreWithSize (getWidth(), getHeight());

    // The native window is made only now, at its final size and place. Had it existed
    // from the start, changing the title bar would have recreated it and put it on
    // screen at the framework's default 128 x 128; on a busy machine the window
    // manager could then apply the resize late, after the framework had taken the
    // stale 128 x 128 back from the server, and the window stayed that size.
    addToDesktop();

    setIcon (icon);

    if (auto* peer = getPeer())
        peer->setIcon (icon);

    setVisible (true);
}

KorvexApplication::MainWindow::~MainWindow()
{
    // The component goes first, stopping its threads while the window still exists;
    // the window only keeps a safe pointer to it, so it is not deleted twice.
    mainComponent.reset();
}

void KorvexApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

START_JUCE_APPLICATION (KorvexApplication)
