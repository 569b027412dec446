// What stands in the way of replacing an installation: the programs that run
// from it.

#include "InstallHelpers.h"
#include "Waiting.h"

#include <csignal>
#include <functional>
#include <set>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
// A copy of sleep at `path`, so that a process runs with that program file.
juce::File sleeperAt (const juce::File& path)
{
    path.getParentDirectory().createDirectory();
    juce::File ("/bin/sleep").copyFileTo (path);
    path.setExecutePermission (true);
    return path;
}

std::set<int> runningFrom (const juce::File& root)
{
    const auto found = programsRunningFrom (root);
    return { found.begin(), found.end() };
}
} // namespace

TEST (InstallChecks, ListsOnlyProgramsRunningFromTheInstallation)
{
    TempFolder box;
    const auto root = box / "Kelvo 1";
    Child kelvo (Command ({ sleeperAt (root.getChildFile ("Kelvo")).getFullPathName(), "30" }));
    Child helper (Command ({ sleeperAt (root.getChildFile ("lib/helper")).getFullPathName(), "30" }));
    Child replaced (Command ({ sleeperAt (root.getChildFile ("old")).getFullPathName(), "30" }));
    Child beside (Command ({ sleeperAt (box / "Kelvo 10/Kelvo").getFullPathName(), "30" }));  // a name that starts alike
    Child outside (Command ({ sleeperAt (box / "Kelvo").getFullPathName(), "30" }));
    // The installation's KelvoMCP, kept by an AI application, and the same
    // after an update deleted it under the running bridge.
    Child bridge (Command ({ sleeperAt (root.getChildFile ("KelvoMCP")).getFullPathName(), "30" }));
    Child oldBridge (Command ({ sleeperAt (root.getChildFile ("KelvoMCP.old")).getFullPathName(), "30" }));
    ASSERT_TRUE (waitUntil ([&] { return runningFrom (root).size() == 3; }, 5000, 20)) << runningFrom (root).size();

    // A program file deleted while it runs is still the installation's.
    root.getChildFile ("old").deleteFile();
    root.getChildFile ("KelvoMCP.old").deleteFile();
    const std::set<int> expected { kelvo.pid(), helper.pid(), replaced.pid() };
    EXPECT_EQ (runningFrom (root), expected);

    // The folder through a link is the same installation.
    ASSERT_TRUE (root.createSymbolicLink (box / "link", false));
    EXPECT_EQ (runningFrom (box / "link"), expected);

    // One that ended is not listed, though not yet waited for.
    kelvo.signal (SIGKILL);
    ASSERT_TRUE (waitUntil ([&] { return runningFrom (root).size() == 2; }, 5000, 20));
    EXPECT_EQ (runningFrom (root), (std::set<int> { helper.pid(), replaced.pid() }));
    EXPECT_TRUE (runningFrom (box / "missing").empty());
}

TEST (InstallChecks, WaitEndsSoonAfterTheLastProgramAndOnCancel)
{
    TempFolder box;
    const auto root = box / "Kelvo";
    EXPECT_TRUE (waitForProgramsToQuit (root, [] (const juce::String&) { ADD_FAILURE() << "waited for nothing"; return true; }).wasOk());

    Child kelvo (Command ({ sleeperAt (root.getChildFile ("Kelvo")).getFullPathName(), "30" }));
    ASSERT_TRUE (waitUntil ([&] { return ! programsRunningFrom (root).empty(); }, 5000, 20));

    juce::StringArray statuses;
    const auto cancelled = waitForProgramsToQuit (root, [&] (const juce::String& status) { statuses.add (status); return statuses.size() < 2; });
    EXPECT_EQ (cancelled.getErrorMessage(), "Cancelled.");
    EXPECT_EQ (statuses, juce::StringArray (kelvoRunningStatus(), kelvoRunningStatus()));
    EXPECT_EQ (kelvoRunningStatus(), "Kelvo is running. Save your work and quit Kelvo to finish the update.");

    // Kelvo quits during the wait: the wait ends within a second of it.
    juce::uint32 quitAt = 0;
    const auto waited = waitForProgramsToQuit (root, [&] (const juce::String&)
    {
        if (quitAt == 0)
        {
            kelvo.signal (SIGTERM);
            quitAt = juce::Time::getMillisecondCounter();
        }
        return true;
    });
    EXPECT_TRUE (waited.wasOk());
    EXPECT_LT (juce::Time::getMillisecondCounter() - quitAt, 1000u);
}
