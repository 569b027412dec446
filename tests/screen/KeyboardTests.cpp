// Return and Escape on the patcher's screen, in every state it shows, and
// through the application's window.


#include "ScreenFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kelvo::test;

namespace
{

const juce::KeyPress returnKey { juce::KeyPress::returnKey };
const juce::KeyPress escapeKey { juce::KeyPress::escapeKey };

// A key as the window system hands it over: to the focused component, or to
// the window when nothing has the focus, and on to the parents until one
// takes it.
bool press (juce::Component& window, const juce::KeyPress& key)
{
    return window.getPeer() != nullptr && window.getPeer()->handleKeyPress (key);
}

juce::var latestReply (const juce::String& tag, const juce::String& assetName, juce::int64 size, const juce::String& path,
                       double delay = 0)
{
    auto* response = new juce::DynamicObject();
    response->setProperty ("body", juce::JSON::toString (releaseReply (tag, "Notes.", assetName, size, {}, path), true));
    response->setProperty ("delay", delay);
    return juce::var (response);
}

juce::var scriptWith (const juce::var& latest, const juce::var& slowDownload = {})
{
    auto* script = new juce::DynamicObject();
    script->setProperty ("/latest", latest);

    if (! slowDownload.isVoid())
        script->setProperty ("/download/slow", slowDownload);

    return juce::var (script);
}

class Keyboard : public ScreenFixture
{
protected:
    void SetUp() override
    {
        ScreenFixture::SetUp();
        ASSERT_TRUE (makeReleaseArchive (archive, KELVO_NEXT_VERSION));
    }

    bool waitForTitle (const juce::String& title, int timeoutMs = 20000)
    {
        return runLoopUntil ([&] { return titleOf (*screen).getText() == title; }, timeoutMs);
    }

    // With the buttons' actions swapped for counters: Return presses the
    // primary button exactly when it shows, Escape the secondary one, and
    // other keys press nothing. The actions are put back afterwards.
    void expectKeysPressTheShownButtons (const juce::String& state, const juce::String& primaryText,
                                         const juce::String& secondaryText)
    {
        auto& s = *screen;
        ASSERT_EQ (titleOf (s).getText(), state);
        auto& primary = primaryOf (s);
        auto& secondary = secondaryOf (s);
        EXPECT_EQ (primary.isVisible() ? primary.getButtonText() : juce::String(), primaryText) << state;
        EXPECT_EQ (secondary.getButtonText(), secondaryText) << state;

        const auto keptPrimary = primary.onClick;
        const auto keptSecondary = secondary.onClick;
        int primaryPresses = 0, secondaryPresses = 0;

        if (keptPrimary)
            primary.onClick = [&] { ++primaryPresses; };

        secondary.onClick = [&] { ++secondaryPresses; };

        EXPECT_EQ (press (s, returnKey), primaryText.isNotEmpty()) << state;
        EXPECT_EQ (primaryPresses, primaryText.isNotEmpty() ? 1 : 0) << state;
        EXPECT_EQ (secondaryPresses, 0) << state;

        EXPECT_TRUE (press (s, escapeKey)) << state;
        EXPECT_EQ (secondaryPresses, 1) << state;

        EXPECT_FALSE (press (s, juce::KeyPress (' '))) << state;
        EXPECT_FALSE (press (s, juce::KeyPress ('a'))) << state;
        EXPECT_EQ (primaryPresses + secondaryPresses, primaryText.isNotEmpty() ? 2 : 1) << state;

        // The notes pass both keys on, so they reach the screen from there too.
        EXPECT_FALSE (notesOf (s).keyPressed (returnKey)) << state;
        EXPECT_FALSE (notesOf (s).keyPressed (escapeKey)) << state;

        primary.onClick = keptPrimary;
        secondary.onClick = keptSecondary;
    }

    juce::File archive { releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz") };
};

TEST_F (Keyboard, ReturnAndEscapePressTheButtonsOfEveryState)
{
    ReleaseHost host (archive.getParentDirectory(), "v" KELVO_NEXT_VERSION);
    lookUpAt (host);
    const auto good = latestReply ("v" KELVO_NEXT_VERSION, archive.getFileName(), archive.getSize(), "/download/" + archive.getFileName());
    // About 8 seconds of download: 4 MB in 16 kB pieces, 30 ms apart.
    auto* slow = new juce::DynamicObject();
    slow->setProperty ("body_size", 4000000);
    slow->setProperty ("chunk_size", 16384);
    slow->setProperty ("chunk_delay", 0.03);

    host.script (scriptWith (latestReply ("v" KELVO_NEXT_VERSION, "Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz", 4000000, "/download/slow", 1.5),
                             juce::var (slow)));

    // The buttons never take the focus themselves.
    auto& s = openScreen (installRoot);
    EXPECT_FALSE (primaryOf (s).getWantsKeyboardFocus());
    EXPECT_FALSE (secondaryOf (s).getWantsKeyboardFocus());

    expectKeysPressTheShownButtons ("Checking for updates", "", "Close");

    ASSERT_TRUE (waitForTitle ("Kelvo " KELVO_NEXT_VERSION " is available"));
    expectKeysPressTheShownButtons ("Kelvo " KELVO_NEXT_VERSION " is available", "Update to " KELVO_NEXT_VERSION, "Not now");

    // The real actions, by keyboard: Return updates, Escape cancels, Return tries again.
    EXPECT_TRUE (press (s, returnKey));
    expectKeysPressTheShownButtons ("Updating to Kelvo " KELVO_NEXT_VERSION, "", "Cancel");
    EXPECT_TRUE (press (s, escapeKey));
    ASSERT_TRUE (waitForTitle ("Update cancelled", 10000));
    expectKeysPressTheShownButtons ("Update cancelled", "Try again", "Close");

    host.script (scriptWith (latestReply ("v" KELVO_NEXT_VERSION, archive.getFileName(), archive.getSize(), "/download/gone.tar.gz")));
    EXPECT_TRUE (press (s, returnKey));
    EXPECT_EQ (titleOf (s).getText(), "Checking for updates");
    ASSERT_TRUE (waitForTitle ("Kelvo " KELVO_NEXT_VERSION " is available"));
    EXPECT_TRUE (press (s, returnKey));
    ASSERT_TRUE (waitForTitle ("The update didn't work"));
    expectKeysPressTheShownButtons ("The update didn't work", "Try again", "Close");

    host.script (scriptWith (juce::JSON::parse (R"({"status":500})")));
    EXPECT_TRUE (press (s, returnKey));
    ASSERT_TRUE (waitForTitle ("Couldn't check for updates"));
    expectKeysPressTheShownButtons ("Couldn't check for updates", "Try again", "Close");

    host.script (scriptWith (latestReply ("v" KELVO_VERSION, archive.getFileName(), archive.getSize(), "/download/x")));
    EXPECT_TRUE (press (s, returnKey));
    ASSERT_TRUE (waitForTitle ("Kelvo is up to date"));
    expectKeysPressTheShownButtons ("Kelvo is up to date", "", "Close");

    host.script (scriptWith (good));
    openScreen (installRoot);
    ASSERT_TRUE (waitForTitle ("Kelvo " KELVO_NEXT_VERSION " is available"));
    EXPECT_TRUE (press (*screen, returnKey));
    ASSERT_TRUE (waitForTitle ("Kelvo " KELVO_NEXT_VERSION " is installed"));
    expectKeysPressTheShownButtons ("Kelvo " KELVO_NEXT_VERSION " is installed", "Open Kelvo", "Close");
    EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_NEXT_VERSION);

    openScreen (temp.dir.getChildFile ("nowhere"));
    ASSERT_TRUE (waitForTitle ("Kelvo " KELVO_NEXT_VERSION " is available"));
    expectKeysPressTheShownButtons ("Kelvo " KELVO_NEXT_VERSION " is available", "Open release page", "Close");
}

// The application's window, where the keys arrive while nothing inside it has
// the focus: they reach the screen, and "Close" asks the application to quit.
TEST (KeyboardWindow, KeysReachTheScreenThroughTheWindow)
{
    juce::ScopedJuceInitialiser_GUI gui;
    lookUpNowhere();

    CountingApplication app;
    app.initialise ({});
    ASSERT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 1);
    auto* window = juce::TopLevelWindow::getTopLevelWindow (0);
    auto* screen = dynamic_cast<PatcherComponent*> (dynamic_cast<juce::DocumentWindow&> (*window).getContentComponent());
    ASSERT_NE (screen, nullptr);
    ASSERT_TRUE (runLoopUntil ([&] { return titleOf (*screen).getText() == "Couldn't check for updates"; }, 10000));

    EXPECT_TRUE (press (*window, escapeKey));
    EXPECT_EQ (app.quitRequests, 1);

    EXPECT_TRUE (press (*window, returnKey));
    EXPECT_EQ (titleOf (*screen).getText(), "Checking for updates");

    app.shutdown();
    quitting = false; // for tests that run after this one in the same process
}

} // namespace
