/*
 * Checks a freshly built main component: the texts, values and states its controls start with,
 * then the exact bounds of its children before and after a resize. Both tests look controls up by
 * component ID, so the IDs are part of what is tested. Each test gets its own fixture with a new
 * home folder and a new component, and neither starts a run.
 */
#include "TestSupport.h"

#include "MainComponent.h"

using namespace korvex;
using namespace korvex::test;

namespace
{
    class MainWindowFace : public ::testing::Test
    {
    protected:
        // Members are built in this order and destroyed in reverse. The home lies inside temp, and
        // the component comes after it because the log header is expected under that home as soon
        // as the fixture stands.
        TempFolder temp;
        ScopedHome home { temp.file ("home") };
        MainComponent component;

        template <typename ComponentType>
        ComponentType& find (const juce::String& id)
        {
            // Searches direct children only. The cast gives null for a missing ID and also for a
            // control of another type, so both end in the exception below.
            auto* child = dynamic_cast<ComponentType*> (component.findChildWithID (id));

            // The function returns a reference, so it cannot report a failed lookup with null or
            // an ASSERT macro; GoogleTest turns the exception into a test failure.
            if (child == nullptr)
                throw std::runtime_error (("no child " + id).toStdString());

            return *child;
        }

        juce::String labelText (const juce::String& id) { return find<juce::Label> (id).getText(); }
    };
}

TEST_F (MainWindowFace, ControlsStartWithTheirTextsAndValues)
{
    const std::pair<const char*, const char*> buttons[] = {
        { "openButton", "Open File(s)" },
        { "analyzeButton", "Analyze" },
        { "cancelButton", "Cancel" },
        { "showLogButton", "Show Log" },
        { "clearLogButton", "Clear Log" },
        { "generateSineButton", "Generate Sine" },
        { "aboutButton", "About This" },
    };

    for (const auto& [id, text] : buttons)
    {
        EXPECT_EQ (find<juce::TextButton> (id).getButtonText(), text);
        EXPECT_TRUE (find<juce::TextButton> (id).isEnabled());
    }

    const std::pair<const char*, const char*> labels[] = {
        { "sensitivityLabel", "Sensitivity" },
        { "frequencyLabel", "Sine frequency (Hz): " },
        { "fileLabel", "File: " },
        { "lengthLabel", "Length:" },
        { "sampleRateLabel", "Samplerate:" },
        { "sineFrequencyLabel", "Sine Frequency:" },
        { "errorsInFileLabel", "Errors in File:" },
        { "errorsTotalLabel", "Errors Total: 0" },
        { "statusLabel", "Korvex by Ardevo Audio. Open file(s) to start!" },
    };

    for (const auto& [id, text] : labels)
        EXPECT_EQ (labelText (id), text) << id;

    auto& slider = find<juce::Slider> ("sensitivitySlider");
    // The interval of 0 means the slider does not snap, so the value is compared with all its
    // digits, while the text is cut to three decimals: 0.99009... reads "0.990".
    EXPECT_EQ (slider.getValue(), 0.9900990099009901);
    EXPECT_EQ (slider.getMinimum(), 5.0 / 6.0);
    EXPECT_EQ (slider.getMaximum(), 1.0);
    EXPECT_EQ (slider.getInterval(), 0.0);
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), "0.990");
    EXPECT_EQ (slider.getTextBoxPosition(), juce::Slider::TextBoxRight);
    EXPECT_EQ (slider.getTextBoxWidth(), 50);
    EXPECT_EQ (slider.getTextBoxHeight(), 20);
    EXPECT_FALSE (slider.isTextBoxEditable() == false);

    auto& frequency = find<juce::ComboBox> ("frequencyBox");
    EXPECT_EQ (frequency.getNumItems(), 1);
    // JUCE returns 0 when the text matches no item, so -1 shows that "Auto" is a real item with
    // that ID.
    EXPECT_EQ (frequency.getSelectedId(), -1);
    EXPECT_EQ (frequency.getText(), "Auto");
    EXPECT_TRUE (frequency.isTextEditable());

    EXPECT_EQ (component.getUiState(), MainComponent::waiting);
    EXPECT_EQ (component.getProcessorThread().getState(), AudioProcessorThread::idle);
    EXPECT_TRUE (home.logFile().loadFileAsString().startsWith ("Korvex error log started at "));
}

TEST_F (MainWindowFace, ControlsSitWhereTheLayoutPutsThem)
{
    EXPECT_EQ (component.getBounds(), juce::Rectangle<int> (0, 0, 420, 280));

    const std::pair<const char*, juce::Rectangle<int>> layout[] = {
        { "openButton", { 20, 20, 100, 25 } },
        { "analyzeButton", { 20, 50, 100, 25 } },
        { "cancelButton", { 20, 80, 100, 25 } },
        { "showLogButton", { 20, 120, 100, 25 } },
        { "clearLogButton", { 20, 150, 100, 25 } },
        { "generateSineButton", { 20, 200, 100, 25 } },
        { "aboutButton", { 20, 230, 100, 25 } },
        { "sensitivityLabel", { 140, 20, 80, 20 } },
        { "sensitivitySlider", { 220, 20, 180, 20 } },
        { "frequencyLabel", { 140, 50, 300, 20 } },
        { "frequencyBox", { 280, 50, 100, 20 } },
        { "fileLabel", { 140, 80, 300, 20 } },
        { "lengthLabel", { 140, 110, 300, 20 } },
        { "sampleRateLabel", { 140, 140, 300, 20 } },
        { "sineFrequencyLabel", { 140, 170, 300, 20 } },
        { "errorsInFileLabel", { 140, 200, 300, 20 } },
        { "errorsTotalLabel", { 140, 230, 300, 20 } },
        { "statusLabel", { 10, 260, 400, 20 } },
    };

    for (const auto& [id, bounds] : layout)
        EXPECT_EQ (component.findChildWithID (id)->getBounds(), bounds) << id;

    // The frequency box lies inside its label's bounds and is drawn above it.
    EXPECT_GT (component.getIndexOfChildComponent (&find<juce::ComboBox> ("frequencyBox")),
               component.getIndexOfChildComponent (&find<juce::Label> ("frequencyLabel")));
    // JUCE paints children in index order, so the last index is the topmost one.
    EXPECT_EQ (component.getIndexOfChildComponent (&find<juce::Label> ("statusLabel")),
               component.getNumChildComponents() - 1);

    // Only the status line follows a larger size.
    component.setSize (500, 400);
    // The line keeps 10 pixels free on either side and sticks to the bottom: 500 - 20 = 480 wide,
    // and 400 - 20 = 380 from the top.
    EXPECT_EQ (find<juce::Label> ("statusLabel").getBounds(), juce::Rectangle<int> (10, 380, 480, 20));
    EXPECT_EQ (find<juce::Label> ("errorsTotalLabel").getBounds(), juce::Rectangle<int> (140, 230, 300, 20));
}
