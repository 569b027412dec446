// The patcher's command line, its window and its ways to quit, including the
// wait for a running installation step.


#include "ScreenFixture.h"
#include "Waiting.h"

#include <gtest/gtest.h>

using namespace kelvo::test;

namespace
{

//==============================================================================
TEST (CommandLine, InstallAndFromKelvoAreMatchedExactly)
{
    const juce::File found ("/opt/found");

    struct Row { juce::StringArray args; juce::File root; bool fromKelvo; };
    const Row rows[] {
        { {}, found, false },
        { { "--install", "/srv/kelvo" }, juce::File ("/srv/kelvo"), false },
        { { "--install", "/srv/kelvo", "--from-kelvo" }, juce::File ("/srv/kelvo"), true },
        { { "--from-kelvo", "--install", "/srv/kelvo" }, juce::File ("/srv/kelvo"), true },
        { { "--Install", "/srv/kelvo", "--FROM-KELVO" }, found, false },
        { { "-install", "/srv/kelvo", "--from-kelvo=1" }, found, false },
        { { "--install", "/srv/a", "--install", "/srv/b" }, juce::File ("/srv/a"), false },
        { { "--from-kelvo", "--install" }, found, true },
        { { "--install", "relative/dir" }, juce::File::getCurrentWorkingDirectory().getChildFile ("relative/dir"), false },
        // An empty folder names no installation, never the working folder,
        // whose "*.old" entries the screen would otherwise delete.
        { { "--install", "" }, juce::File(), false },
    };

    for (auto& row : rows)
    {
        const auto line = parseCommandLine (row.args);
        EXPECT_EQ (line.installRoot.value_or (found), row.root) << row.args.joinIntoString (" ");
        EXPECT_EQ (line.startedBy == StartedBy::kelvo, row.fromKelvo) << row.args.joinIntoString (" ");
    }
}

//==============================================================================
// The application object itself, on the private display.
TEST (Application, OpensOneFixedWindowAndEveryExitAsksToQuit)
{
    juce::ScopedJuceInitialiser_GUI gui;
    lookUpNowhere();

    CountingApplication app;
    EXPECT_EQ (app.getApplicationName(), "Kelvo Patcher");
    EXPECT_EQ (app.getApplicationVersion(), KELVO_VERSION);
    // JUCE's rule would take one lock for the whole machine; the program's
    // own per-user lock is tested on the real program.
    EXPECT_TRUE (app.moreThanOneInstanceAllowed());

    app.initialise ({});
    ASSERT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 1);
    auto* window = dynamic_cast<juce::DocumentWindow*> (juce::TopLevelWindow::getTopLevelWindow (0));
    ASSERT_NE (window, nullptr);

    EXPECT_EQ (window->getName(), "Kelvo Patcher");
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_FALSE (window->isResizable());
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getBackgroundColour(), colours::window);
    EXPECT_NE (dynamic_cast<Look*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);

    auto* screen = dynamic_cast<PatcherComponent*> (window->getContentComponent());
    ASSERT_NE (screen, nullptr);
    EXPECT_EQ (screen->getBounds().getWidth(), 520);
    EXPECT_EQ (screen->getBounds().getHeight(), 360);

    const auto area = juce::Desktop::getInstance().getDisplays().getDisplayForRect (window->getBounds())->userArea;
    EXPECT_NEAR (window->getBounds().getCentreX(), area.getCentreX(), 1);
    EXPECT_NEAR (window->getBounds().getCentreY(), area.getCentreY(), 1);

    // The close button and the screen's "Close" both go through the
    // application's quit request.
    window->closeButtonPressed();
    EXPECT_EQ (app.quitRequests, 1);

    auto& close = controlOf<juce::TextButton> (*screen, "secondary");
    runLoopUntil ([&] { return close.isVisible(); }, 5000);
    close.onClick();
    EXPECT_EQ (app.quitRequests, 2);

    // The real request quits at once.
    app.PatcherApplication::systemRequestedQuit();
    EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());

    // Shutdown closes the window at once but returns only after a running
    // installation step, and no step starts after it.
    std::atomic<bool> started { false }, finished { false };
    ASSERT_TRUE (juce::Thread::launch ([&]
    {
        runToCompletion ([&] { started = true; juce::Thread::sleep (300); finished = true; return juce::Result::ok(); });
    }));

    waitUntil ([&] { return started.load(); }, 10000, 1);

    app.shutdown();
    EXPECT_TRUE (finished.load());
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0);
    EXPECT_EQ (dynamic_cast<Look*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);

    bool ran = false;
    const auto refused = runToCompletion ([&] { ran = true; return juce::Result::ok(); });
    EXPECT_FALSE (ran);
    EXPECT_TRUE (refused.failed());
    EXPECT_EQ (runningInstallSteps.load(), 0);

    quitting = false; // for tests that run after this one in the same process
}

} // namespace
