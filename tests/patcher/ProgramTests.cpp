// The real KelvoPatcher program on a private X server: one window of a fixed
// size, one instance at a time, and a clean end when asked to quit.

#include "PatcherHarness.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace kelvo::test;
using kelvo::test::Child;
using kelvo::test::Command;

namespace
{

// The lines of the window tree that name the patcher's window.
juce::StringArray patcherWindows()
{
    juce::StringArray found;
    const auto tree = kelvo::test::run (Command ({ "xwininfo", "-root", "-tree" }).withTimeLimit (5000));

    for (auto& line : juce::StringArray::fromLines (tree.outText()))
        if (line.contains ("\"Kelvo Patcher\": "))
            found.add (line.trim());

    return found;
}

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A private HOME keeps JUCE away from the user's settings folder.
        ::setenv ("HOME", temp.dir.getChildFile ("home").getFullPathName().toRawUTF8(), 1);
        temp.dir.getChildFile ("home").createDirectory();
        lookUpNowhere();
        makeInstallation (installRoot, "0.8.0");
    }

    bool waitForWindows (int count, int timeoutMs = 10000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (patcherWindows().size() != count && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (100);

        return patcherWindows().size() == count;
    }

    TempFolder temp;
    juce::File installRoot { temp.dir.getChildFile ("Kelvo") };
};

TEST_F (ProgramTest, OpensOneCentredFixedWindowAndASecondStartEndsAtOnce)
{
    Child first (Command ({ KELVO_PATCHER, "--install", installRoot.getFullPathName() }));
    ASSERT_GT (first.pid(), 0);
    ASSERT_TRUE (waitForWindows (1));

    // 520 x 360 centred on the 1024 x 768 screen of the private display.
    EXPECT_TRUE (patcherWindows()[0].contains ("520x360+252+204")) << patcherWindows()[0];

    Child second (Command ({ KELVO_PATCHER, "--install", installRoot.getFullPathName(), "--from-kelvo" }));
    ASSERT_GT (second.pid(), 0);
    EXPECT_TRUE (second.waitForExit (5000));
    EXPECT_EQ (second.exitStatus(), 0);

    EXPECT_TRUE (first.isRunning());
    EXPECT_EQ (patcherWindows().size(), 1);

    // Ctrl+C is a quit request: the window goes and the program ends cleanly.
    ASSERT_GT (first.pid(), 0);
    first.signal (SIGINT);
    EXPECT_TRUE (first.waitForExit (5000));
    EXPECT_EQ (first.exitStatus(), 0);
    EXPECT_TRUE (waitForWindows (0, 2000));
}

TEST_F (ProgramTest, TerminateSignalIsAnOrderlyQuit)
{
    // An orderly quit ends with status 0; SIGTERM's default action would end
    // the program by the signal, with no exit status at all.
    Child patcher (Command ({ KELVO_PATCHER, "--install", installRoot.getFullPathName() }));
    ASSERT_TRUE (waitForWindows (1));

    ASSERT_GT (patcher.pid(), 0);
    patcher.signal (SIGTERM);

    EXPECT_TRUE (patcher.waitForExit (5000));
    EXPECT_EQ (patcher.exitStatus(), 0);
    EXPECT_TRUE (waitForWindows (0, 2000));
}

} // namespace
