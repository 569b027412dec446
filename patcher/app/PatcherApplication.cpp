#include "PatcherApplication.h"
#include "CommandLine.h"
#include "InstallSteps.h"
#include "KelvoVersion.h"
#include "PatcherComponent.h"

#include <csignal>

namespace kelvo::patcher
{

namespace
{
    // The system asks a program to end with SIGTERM (at log-out, for instance),
    // but JUCE turns only SIGINT into a quit request. Passing SIGTERM on as SIGINT
    // makes it an orderly quit, which waits for a running installation step.
    void quitOnTerminate()
    {
        struct sigaction action {};
        action.sa_handler = [] (int) { ::raise (SIGINT); };
        sigemptyset (&action.sa_mask);
        ::sigaction (SIGTERM, &action, nullptr);
    }
} // namespace

const juce::String PatcherApplication::getApplicationName()    { return "Kelvo Patcher"; }
const juce::String PatcherApplication::getApplicationVersion() { return KELVO_VERSION; }
// JUCE's own rule is one lock file for the whole machine, which any other
// user could hold; main() keeps one patcher per user instead.
bool PatcherApplication::moreThanOneInstanceAllowed()          { return true; }

void PatcherApplication::initialise (const juce::String&)
{
    juce::LookAndFeel::setDefaultLookAndFeel (&look);
    quitOnTerminate();

    const auto line = parseCommandLine (getCommandLineParameterArray());
    auto* screen = new PatcherComponent (line.installRoot.value_or (kelvo::updater::findInstall()), line.startedBy);

    auto newWindow = std::make_unique<Window> ("Kelvo Patcher", colours::window, juce::DocumentWindow::closeButton);
    newWindow->setUsingNativeTitleBar (true);
    newWindow->setContentOwned (screen, true);
    newWindow->setResizable (false, false);
    newWindow->centreWithSize (newWindow->getWidth(), newWindow->getHeight());
    newWindow->setVisible (true);
    window = std::move (newWindow);
}

void PatcherApplication::shutdown()
{
    window.reset();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);

    // The window is gone already; the process ends only once a running
    // installation step has put the whole release in place or rolled back.
    waitForInstallSteps();
}

void PatcherApplication::systemRequestedQuit()
{
    quit();
}

void PatcherApplication::Window::closeButtonPressed()
{
    requestQuit();
}

// The window itself has the focus unless the notes do; either way the
// screen answers the keys.
bool PatcherApplication::Window::keyPressed (const juce::KeyPress& key)
{
    auto* screen = getContentComponent();
    return screen != nullptr && screen->keyPressed (key);
}

} // namespace kelvo::patcher
