// The real KelvoPatcher program on a private X server: one window of a fixed
// size, one instance at a time, and a clean end when asked to quit.

#include "Harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace patchertest;

namespace
{

juce::String commandOutput (const juce::StringArray& command)
{
    juce::ChildProcess child;

    if (! child.start (command, juce::ChildProcess::wantStdOut))
        return {};

    auto text = child.readAllProcessOutput();
    child.waitForProcessToFinish (5000);
    return text;
}

// The lines of the window tree that name the patcher's window.
juce::StringArray patcherWindows()
{
    juce::StringArray found;

    for (auto& line : juce::StringArray::fromLines (commandOutput ({ "xwininfo", "-root", "-tree" })))
        if (line.contains ("\"Kelvo Patcher\": "))
            found.add (line.trim());

    return found;
}

// KelvoPatcher started through a shell that records its pid before it
// becomes the patcher, so that the test can signal exactly this process.
class Patcher
{
public:
    explicit Patcher (const juce::File& folder) : pidFile (folder.getNonexistentChildFile ("patcher", ".pid")) {}

    ~Patcher()
    {
        if (process.isRunning() && pid() > 0)
            ::kill (pid(), SIGKILL);

        process.waitForProcessToFinish (5000);
    }

    bool start (const juce::StringArray& arguments)
    {
        juce::StringArray command { "sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pidFile.getFullPathName(), KELVO_PATCHER };
        command.addArray (arguments);
        return process.start (command, 0);
    }

    int pid() const { return pidFile.loadFileAsString().trim().getIntValue(); }

    juce::ChildProcess process;

private:
    juce::File pidFile;
};

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A private HOME keeps JUCE away from the user's settings folder.
        ::setenv ("HOME", temp.dir.getChildFile ("home").getFullPathName().toRawUTF8(), 1);
        temp.dir.getChildFile ("home").createDirectory();
        ::setenv ("KELVO_UPDATE_URL", "http://127.0.0.1:1/latest", 1);
        makeInstallation (installRoot, "0.8.0");
    }

    bool waitForWindows (int count, int timeoutMs = 10000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (patcherWindows().size() != count && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (100);

        return patcherWindows().size() == count;
    }

    TempDir temp;
    juce::File installRoot { temp.dir.getChildFile ("Kelvo") };
};

TEST_F (ProgramTest, OpensOneCentredFixedWindowAndASecondStartEndsAtOnce)
{
    Patcher first (temp.dir);
    ASSERT_TRUE (first.start ({ "--install", installRoot.getFullPathName() }));
    ASSERT_TRUE (waitForWindows (1));

    // 520 x 360 centred on the 1024 x 768 screen of the private display.
    EXPECT_TRUE (patcherWindows()[0].contains ("520x360+252+204")) << patcherWindows()[0];

    Patcher second (temp.dir);
    ASSERT_TRUE (second.start ({ "--install", installRoot.getFullPathName(), "--from-kelvo" }));
    EXPECT_TRUE (second.process.waitForProcessToFinish (5000));
    EXPECT_EQ (second.process.getExitCode(), 0u);

    EXPECT_TRUE (first.process.isRunning());
    EXPECT_EQ (patcherWindows().size(), 1);

    // Ctrl+C is a quit request: the window goes and the program ends cleanly.
    ASSERT_GT (first.pid(), 0);
    ::kill (first.pid(), SIGINT);
    EXPECT_TRUE (first.process.waitForProcessToFinish (5000));
    EXPECT_EQ (first.process.getExitCode(), 0u);
    EXPECT_TRUE (waitForWindows (0, 2000));
}

TEST_F (ProgramTest, TerminateSignalIsAnOrderlyQuit)
{
    // A shell waits for the patcher and records how it ended: 0 for an orderly
    // quit, 143 when SIGTERM killed it outright.
    const auto pidFile = temp.dir.getChildFile ("patcher.pid");
    const auto statusFile = temp.dir.getChildFile ("patcher.status");
    juce::ChildProcess shell;
    ASSERT_TRUE (shell.start (juce::StringArray { "sh", "-c", "s=\"$1\"; shift; \"$@\" & echo $! > \"$0\"; wait $!; echo $? > \"$s\"",
                                                  pidFile.getFullPathName(), statusFile.getFullPathName(), KELVO_PATCHER,
                                                  "--install", installRoot.getFullPathName() },
                              0));
    ASSERT_TRUE (waitForWindows (1));

    const auto pid = pidFile.loadFileAsString().trim().getIntValue();
    ASSERT_GT (pid, 0);
    ::kill (pid, SIGTERM);

    EXPECT_TRUE (shell.waitForProcessToFinish (5000));
    EXPECT_EQ (statusFile.loadFileAsString().trim(), "0");
    EXPECT_TRUE (waitForWindows (0, 2000));
}

} // namespace
