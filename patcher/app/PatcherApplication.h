#pragma once

// Kelvo Patcher's application: one window holding the screen, and an orderly
// quit that waits for a running installation step.

#include "Look.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kelvo::patcher
{

class PatcherApplication : public juce::JUCEApplication
{
public:
    ~PatcherApplication() override = default;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    /** Opens the window with the screen for the installation the command
        line names, or the one beside the patcher. */
    void initialise (const juce::String&) override;

    /** Closes the window, then returns only once a running installation step
        has put the whole release in place or rolled back. */
    void shutdown() override;

    /** Every way to quit ends here: the close button, the screen's buttons,
        SIGINT and SIGTERM. */
    void systemRequestedQuit() override;

    /** The window: its close button asks to quit, and the screen answers the
        keys whichever of the two has the focus. */
    class Window : public juce::DocumentWindow
    {
    public:
        using juce::DocumentWindow::DocumentWindow;

        void closeButtonPressed() override;
        bool keyPressed (const juce::KeyPress& key) override;
    };

private:
    Look look;
    std::unique_ptr<Window> window;
};

} // namespace kelvo::patcher
