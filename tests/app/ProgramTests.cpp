// The real KelvoPatcher program on a private X server: one window of a fixed
// size, one instance per user at a time, and a clean end when asked to quit.

#include "KelvoVersion.h"
#include "PatcherHarness.h"
#include "Process.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <unistd.h>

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

class PatcherProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A private HOME keeps JUCE away from the user's settings folder.
        ::setenv ("HOME", temp.dir.getChildFile ("home").getFullPathName().toRawUTF8(), 1);
        temp.dir.getChildFile ("home").createDirectory();
        lookUpNowhere();
        makeInstallation (installRoot, KELVO_VERSION);
    }

    bool waitForWindows (int count, int timeoutMs = 10000)
    {
        return waitUntil ([&] { return patcherWindows().size() == count; }, timeoutMs, 100);
    }

    TempFolder temp;
    juce::File installRoot { temp.dir.getChildFile ("Kelvo") };
};

TEST_F (PatcherProgram, OpensOneCentredFixedWindowAndASecondStartEndsAtOnce)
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
}

// Ctrl+C and the system's terminate request are quit requests: the window goes
// and the program ends with status 0 (SIGTERM's default action would end it
// by the signal, with no exit status at all).
TEST_F (PatcherProgram, InterruptAndTerminateSignalsAreAnOrderlyQuit)
{
    for (const int quitSignal : { SIGINT, SIGTERM })
    {
        SCOPED_TRACE (quitSignal == SIGINT ? "SIGINT" : "SIGTERM");
        Child patcher (Command ({ KELVO_PATCHER, "--install", installRoot.getFullPathName() }));
        ASSERT_TRUE (waitForWindows (1));

        ASSERT_GT (patcher.pid(), 0);
        patcher.signal (quitSignal);

        EXPECT_TRUE (patcher.waitForExit (5000));
        EXPECT_EQ (patcher.exitStatus(), 0);
        EXPECT_TRUE (waitForWindows (0, 2000));
    }
}

// The rule is one patcher per user. Another user holds JUCE's lock file of
// the whole machine, as a local user could to silence the patcher, and the
// patcher opens its window all the same.
TEST_F (PatcherProgram, AnotherUsersLockStopsNothing)
{
    // The system's Python, which any user may run (python3 on the search path
    // may be one of root's own).
    if (::geteuid() != 0 || kelvo::test::run (Command ({ "id", "-u", "nobody" })).status != 0
        || ! juce::File ("/usr/bin/python3").existsAsFile())
        GTEST_SKIP() << "holding a lock as another user needs root, the user nobody and /usr/bin/python3";

    const juce::File machineWide ("/var/tmp/juceAppLock_Kelvo Patcher");
    const bool existedBefore = machineWide.exists();
    const auto holdAsNobody = "import fcntl, os, sys, time\n"
                              "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o644)\n"
                              "fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
                              "print('held', flush=True)\n"
                              "time.sleep(30)\n";
    Child holder (Command ({ "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             "/usr/bin/python3", "-c", holdAsNobody, machineWide.getFullPathName() }).withTimeLimit (40000),
                  Child::Streams::pipes);
    ASSERT_EQ (holder.readLine (10000), "held");

    Child patcher (Command ({ KELVO_PATCHER, "--install", installRoot.getFullPathName() }));
    EXPECT_TRUE (waitForWindows (1));

    patcher.signal (SIGINT);
    EXPECT_TRUE (patcher.waitForExit (5000));
    holder.signal (SIGTERM);
    holder.waitForExit (5000);

    if (! existedBefore)
        machineWide.deleteFile();
}

} // namespace
