// The patcher's command line, its window and its ways to quit, including the
// wait for a running installation step.


#include "CommandLine.h"
#include "ProgressLine.h"
#include "ScreenFixture.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <sstream>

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

TEST (CommandLine, TheFirstRecognisedRequestChoosesTheFaceWithoutAWindow)
{
    struct Row
    {
        juce::StringArray args;
        Request request;
        Output output;
        Verbosity verbosity;
        WhenKelvoRuns whenKelvoRuns;
        std::optional<juce::File> root;
    };

    const Row rows[] {
        { {}, Request::openWindow, Output::text, Verbosity::normal, WhenKelvoRuns::stop, {} },
        { { "--check" }, Request::check, Output::text, Verbosity::normal, WhenKelvoRuns::stop, {} },
        { { "--check", "--json", "--quiet" }, Request::check, Output::json, Verbosity::quiet, WhenKelvoRuns::stop, {} },
        { { "--wait", "--update", "--install", "/srv/k" }, Request::update, Output::text, Verbosity::normal, WhenKelvoRuns::wait,
          juce::File ("/srv/k") },
        { { "--go-back" }, Request::goBack, Output::text, Verbosity::normal, WhenKelvoRuns::stop, {} },
        // The first request counts; --version and --help among them.
        { { "--update", "--check" }, Request::update, Output::text, Verbosity::normal, WhenKelvoRuns::stop, {} },
        { { "--check", "--help" }, Request::check, Output::text, Verbosity::normal, WhenKelvoRuns::stop, {} },
        { { "--help", "--check" }, Request::showHelp, Output::text, Verbosity::normal, WhenKelvoRuns::stop, {} },
        // A folder is a folder whatever its name.
        { { "--install", "--update" }, Request::openWindow, Output::text, Verbosity::normal, WhenKelvoRuns::stop,
          juce::File::getCurrentWorkingDirectory().getChildFile ("--update") },
        { { "--check", "--install", "--json" }, Request::check, Output::text, Verbosity::normal, WhenKelvoRuns::stop,
          juce::File::getCurrentWorkingDirectory().getChildFile ("--json") },
        // Matched exactly.
        { { "--Check", "--update=1", "-json", "--WAIT" }, Request::openWindow, Output::text, Verbosity::normal, WhenKelvoRuns::stop, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.args.joinIntoString (" "));
        const auto line = parseCommandLine (row.args);
        EXPECT_EQ (line.request, row.request);
        EXPECT_EQ (line.output, row.output);
        EXPECT_EQ (line.verbosity, row.verbosity);
        EXPECT_EQ (line.whenKelvoRuns, row.whenKelvoRuns);
        EXPECT_EQ (line.installRoot, row.root);
        EXPECT_EQ (needsNoWindow (line.request), row.request != Request::openWindow);
    }
}

//==============================================================================
// The progress line on standard error: rewritten in place on a terminal, a
// line per step elsewhere, nothing when quiet.
TEST (ProgressLine, IsRewrittenOnATerminalAndALinePerStepElsewhere)
{
    using kelvo::updater::TransferProgress;
    const auto mb = juce::int64 (1024 * 1024);

    // What each style writes for the same reports.
    const auto write = [&] (ProgressLine::Style style, int columns)
    {
        std::ostringstream out;
        ProgressLine line (out, style, columns);
        line.step ("Updating to Kelvo 9.9.0");
        line.show ({}, TransferProgress { 0.1, 1 * mb, 10 * mb });   // the engine names no step for a transfer
        line.show ({}, TransferProgress { 0.2, 2 * mb, 10 * mb });   // within 100 ms: not written again
        line.show ("Checking the download...", TransferProgress { 0.87 });
        line.show ("Checking the download...", TransferProgress { 0.87 });
        line.end();
        return juce::String (out.str());
    };

    EXPECT_EQ (write (ProgressLine::Style::linePerStep, 80),
               "Updating to Kelvo 9.9.0\nDownloading...\nChecking the download...\n");
    EXPECT_EQ (write (ProgressLine::Style::silent, 80), "");

    const juce::String clear { "\x1b[K" };
    EXPECT_EQ (write (ProgressLine::Style::rewritten, 80),
               "\rUpdating to Kelvo 9.9.0" + clear + "\rDownloading... 1.0 of 10.0 MB" + clear
                   + "\rChecking the download..." + clear + "\r" + clear);

    // A narrow terminal: the line is cut one short of its width, so it never wraps.
    const auto narrow = write (ProgressLine::Style::rewritten, 24);
    EXPECT_TRUE (narrow.contains ("\rDownloading... 1.0 of 1" + clear)) << narrow;
    EXPECT_TRUE (narrow.contains ("\rChecking the download.." + clear)) << narrow;
}

TEST (ProgressLine, ATransferShowsItsSpeedAndTimeLeftOnceARateIsKnown)
{
    using kelvo::updater::TransferMeter;
    const auto mb = juce::int64 (1024 * 1024);
    const auto dot = juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 "));

    TransferMeter meter;
    EXPECT_EQ (meter.describe (0, 0, 1000, kelvo::updater::Speed::shown), "");  // no total: nothing to say
    EXPECT_EQ (meter.describe (0, 100 * mb, 1000, kelvo::updater::Speed::shown), "0.0 of 100.0 MB");
    EXPECT_EQ (meter.describe (50 * mb, 100 * mb, 3000, kelvo::updater::Speed::shown),
               "50.0 of 100.0 MB" + dot + "25.0 MB/s" + dot + "about 2 s left");
    EXPECT_EQ (meter.describe (60 * mb, 100 * mb, 4000), "60.0 of 100.0 MB" + dot + "about 2 s left");
    // Started over: the rate is measured afresh.
    EXPECT_EQ (meter.describe (1 * mb, 100 * mb, 4500, kelvo::updater::Speed::shown), "1.0 of 100.0 MB");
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
