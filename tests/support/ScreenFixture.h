#pragma once

// The patcher's screen and application, with what the tests that drive them
// share: the screen's controls by name, a fixture that opens the screen on an
// installation, and an application whose quit requests are counted.

#include "PatcherHarness.h"

#include "CommandLine.h"
#include "InstallSteps.h"
#include "Look.h"
#include "PatcherApplication.h"
#include "PatcherComponent.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using namespace kelvo::test;
using namespace kelvo::patcher;
using namespace kelvo::updater;


// The screen's controls, by their component IDs.
inline juce::Label& titleOf (PatcherComponent& s)          { return controlOf<juce::Label> (s, "title"); }
inline juce::Label& messageOf (PatcherComponent& s)        { return controlOf<juce::Label> (s, "message"); }
inline juce::TextEditor& notesOf (PatcherComponent& s)     { return controlOf<juce::TextEditor> (s, "notes"); }
inline juce::ProgressBar& progressOf (PatcherComponent& s) { return controlOf<juce::ProgressBar> (s, "progress"); }
inline juce::TextButton& primaryOf (PatcherComponent& s)   { return controlOf<juce::TextButton> (s, "primary"); }
inline juce::TextButton& secondaryOf (PatcherComponent& s) { return controlOf<juce::TextButton> (s, "secondary"); }

// The patcher's look as the default, an installation of 0.8.0 in "Kelvo"
// inside a private folder, and the screen once a test opens it.
class ScreenFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel (&look);
        makeInstallation (installRoot, "0.8.0");
    }

    void TearDown() override
    {
        screen.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    // Opens the screen on the desktop, as the application does; its first
    // check starts at once.
    PatcherComponent& openScreen (const juce::File& root, StartedBy startedBy = StartedBy::user)
    {
        screen = std::make_unique<PatcherComponent> (root, startedBy);
        screen->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        return *screen;
    }

    // Runs the message loop while the screen shows `title`; false when it
    // still does after `timeoutMs`.
    bool waitWhile (const juce::String& title, int timeoutMs = 20000)
    {
        return runLoopUntil ([&] { return titleOf (*screen).getText() != title; }, timeoutMs);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    Look look;
    TempFolder temp;
    juce::File installRoot { temp.dir.getChildFile ("Kelvo") };
    juce::File releaseDir { temp.dir.getChildFile ("release") };
    std::unique_ptr<PatcherComponent> screen;
};

// The application with its quit requests counted instead of acted on.
struct CountingApplication : PatcherApplication
{
    void systemRequestedQuit() override { ++quitRequests; }
    int quitRequests = 0;
};

} // namespace
