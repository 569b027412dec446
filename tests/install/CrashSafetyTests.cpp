// An installation cut short at any moment - the process killed right after any
// one of its changes to the file system - ends, once the next start has tidied
// up, as exactly the old release or exactly the new one, and the next update
// works from there.

#include "InstallHelpers.h"

#include <functional>
#include <iostream>
#include <set>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
    using Listing = std::map<std::string, std::string>;

    juce::String messageOf (const juce::Result& result)
    {
        return result.wasOk() ? juce::String ("ok") : result.getErrorMessage();
    }

    // cp -a keeps modes, times and links, so every copy lists the same.
    void copyTree (const juce::File& from, const juce::File& to)
    {
        to.getParentDirectory().createDirectory();
        EXPECT_EQ (run (Command ({ "cp", "-a", from.getFullPathName(), to.getFullPathName() }).withErrorInOutput()).status, 0) << to.getFullPathName();
    }

    // The installation and the release, made once; every attempt starts from a
    // fresh copy. `area` is the folder whose listing shows the outcome: the
    // installation itself (folder) or the folder that holds the bundle.
    struct Scenario
    {
        Layout layout;
        juce::String rootName; // the installation root inside the area; empty: the area itself
        juce::File oldArea, release, newArea;
        Listing oldState, newState;
    };

    struct Attempt
    {
        juce::File area, root, unpacked;
    };

    Attempt prepare (const Scenario& s, const juce::File& area)
    {
        copyTree (s.oldArea, area);
        const auto root = s.rootName.isEmpty() ? area : area.getChildFile (s.rootName);
        const auto unpacked = stagingDirFor (root, s.layout).getChildFile ("unpacked");
        copyTree (s.release, unpacked);
        return { area, root, unpacked };
    }

    Listing stateOf (const Attempt& a)
    {
        return listingWithout (a.area, ".kelvo-update");
    }

    // The expected outcome of a complete update: the old area with each entry of
    // the release root copied over the installed entry of the same name.
    void makeNewArea (Scenario& s, const juce::File& releaseRoot, const std::map<juce::String, juce::String>& renamed = {})
    {
        copyTree (s.oldArea, s.newArea);

        for (const auto& entry : releaseRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                             juce::File::FollowSymlinks::no))
        {
            const auto it = renamed.find (entry.getFileName());
            const auto target = s.newArea.getChildFile (it != renamed.end() ? it->second : entry.getFileName());
            target.deleteRecursively (false);
            copyTree (entry, target);
        }

        s.oldState = listing (s.oldArea);
        s.newState = listing (s.newArea);
        ASSERT_NE (s.oldState, s.newState);
    }

    // What a Kelvo folder of version `major`.0 holds: Kelvo, lib/, share/,
    // version.txt and LICENSE.txt.
    void writeKelvoFolder (const juce::File& root, int major)
    {
        const juce::String n (major);
        write (root.getChildFile ("Kelvo"), "#!/bin/sh\necho Kelvo " + n + ".0\n", fs::perms (0755));
        write (root.getChildFile ("lib/libkelvo.so." + n), "library " + n);
        makeLink (root.getChildFile ("lib/libkelvo.so"), "libkelvo.so." + n);
        write (root.getChildFile ("lib/plugins/eq.so"), "eq " + n, fs::perms (0755));
        write (root.getChildFile ("share/kelvo/themes/dark.json"), "dark " + n);
        write (root.getChildFile ("version.txt"), n + ".0");
        write (root.getChildFile ("LICENSE.txt"), "licence " + n, fs::perms (0444));
    }

    // Kelvo, lib/, share/, version.txt, LICENSE.txt and the user's notes.txt;
    // the release replaces all but the notes and brings doc/ as a new entry.
    Scenario folderScenario (const TempFolder& templates)
    {
        Scenario s { Layout::folder, {}, templates / "folder/old", templates / "folder/release", templates / "folder/new", {}, {} };
        const auto old = s.oldArea;
        writeKelvoFolder (old, 1);
        write (old.getChildFile ("notes.txt"), "the user's notes", fs::perms (0600));

        const auto release = s.release.getChildFile ("Kelvo-Linux");
        writeKelvoFolder (release, 2);
        write (release.getChildFile ("doc/manual.txt"), "manual 2");

        makeNewArea (s, release);
        return s;
    }

    // A bundle under a name of its own beside the user's file, replaced by the
    // release's Kelvo.app.
    Scenario bundleScenario (const TempFolder& templates)
    {
        Scenario s { Layout::macBundle, "My Kelvo.app", templates / "bundle/old", templates / "bundle/release", templates / "bundle/new", {}, {} };
        const auto old = s.oldArea.getChildFile ("My Kelvo.app/Contents");
        write (old.getChildFile ("MacOS/Kelvo"), "kelvo 1.0", fs::perms (0755));
        write (old.getChildFile ("Frameworks/libkelvo.1.dylib"), "library 1");
        makeLink (old.getChildFile ("Frameworks/libkelvo.dylib"), "libkelvo.1.dylib");
        write (old.getChildFile ("Resources/version.txt"), "1.0");
        write (s.oldArea.getChildFile ("notes.txt"), "the user's notes", fs::perms (0600));

        const auto release = s.release.getChildFile ("Kelvo-2.0/Kelvo.app/Contents");
        write (release.getChildFile ("MacOS/Kelvo"), "kelvo 2.0", fs::perms (0755));
        write (release.getChildFile ("Frameworks/libkelvo.2.dylib"), "library 2");
        makeLink (release.getChildFile ("Frameworks/libkelvo.dylib"), "libkelvo.2.dylib");
        write (release.getChildFile ("Resources/version.txt"), "2.0");

        makeNewArea (s, s.release.getChildFile ("Kelvo-2.0"), { { "Kelvo.app", "My Kelvo.app" } });
        return s;
    }

    Listing entriesBelow (const Listing& all, const std::string& top)
    {
        Listing part;
        for (const auto& [path, line] : all)
            if (path == top || path.rfind (top + "/", 0) == 0)
                part.emplace (path, line);
        return part;
    }

    // Names the outcome entry by entry: "old" or "new" when every top-level
    // entry is as in that release, "mixed" when some are old and some new, and
    // "lost" when an entry matches neither release (gone or damaged). Leftover
    // "*.old" entries are not looked at here.
    std::string outcomeOf (const Listing& now, const Listing& oldState, const Listing& newState)
    {
        std::set<std::string> tops;
        for (const auto* state : { &now, &oldState, &newState })
            for (const auto& entry : *state)
                tops.insert (fs::path (entry.first).begin()->string());

        bool fromOld = false, fromNew = false;

        for (const auto& top : tops)
        {
            if (juce::String (top).endsWith (".old"))
                continue;

            const auto part = entriesBelow (now, top);
            const bool isOld = part == entriesBelow (oldState, top);
            const bool isNew = part == entriesBelow (newState, top);

            if (! isOld && ! isNew)
                return "lost";

            fromOld |= ! isNew;
            fromNew |= ! isOld;
        }

        return fromOld && fromNew ? "mixed" : fromNew ? "new" : "old";
    }

    bool hasLeftOverBackup (const Attempt& a)
    {
        return ! a.area.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old").isEmpty()
            || ! a.root.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old").isEmpty();
    }

    // Kills an installation in a child right after its k-th change, for k = 1, 2, ...
    // until one runs to its end; after each kill the next start's clean-up runs,
    // then a complete update. Answers how many attempts ended in each outcome.
    std::map<std::string, int> killAtEveryPoint (const Scenario& s,
                                                 const std::function<juce::StringArray (const Attempt&)>& faults = {})
    {
        std::map<std::string, int> outcomes;

        for (int k = 1; k < 1000; ++k)
        {
            TempFolder box;
            const auto a = prepare (s, box / "area");
            juce::StringArray environment { "LD_PRELOAD=" + shimPath(), "KELVO_KILL_AFTER=" + juce::String (k) };
            if (faults)
                environment.addArray (faults (a));

            const auto output = probe (environment, { "install", a.unpacked.getFullPathName(), a.root.getFullPathName(),
                                                      s.layout == Layout::macBundle ? "bundle" : "folder" });
            if (output.isNotEmpty())
                break; // this attempt made fewer than k changes: every point has been tried

            cleanUpOldFiles (a.root, s.layout);
            const auto state = stateOf (a);
            const auto outcome = outcomeOf (state, s.oldState, s.newState);
            ++outcomes[outcome];

            EXPECT_TRUE (state == s.oldState || state == s.newState) << "killed after change " << k << ": " << outcome;
            EXPECT_FALSE (hasLeftOverBackup (a)) << "killed after change " << k;

            // The next update, as the update flow runs it.
            stagingDirFor (a.root, s.layout).deleteRecursively (false);
            copyTree (s.release, a.unpacked);
            EXPECT_EQ (messageOf (install (a.unpacked, a.root, s.layout)), "ok") << "killed after change " << k;
            EXPECT_EQ (stateOf (a), s.newState) << "killed after change " << k;
        }

        std::cout << "kill points:";
        for (const auto& [outcome, count] : outcomes)
            std::cout << ' ' << outcome << ' ' << count;
        std::cout << std::endl;

        return outcomes;
    }

    // The scenario that `make` builds in a private folder, killed at every point.
    std::map<std::string, int> killAtEveryPoint (Scenario (*make) (const TempFolder&),
                                                 const std::function<juce::StringArray (const Attempt&)>& faults = {})
    {
        TempFolder templates;
        return killAtEveryPoint (make (templates), faults);
    }
}

TEST (CrashSafety, FolderInstallationKilledAtAnyChangeEndsOldOrNew)
{
    auto outcomes = killAtEveryPoint (folderScenario);

    EXPECT_GT (outcomes["old"], 0);
    EXPECT_GT (outcomes["new"], 0);
}

TEST (CrashSafety, BundleKilledAtAnyChangeEndsOldOrNew)
{
    auto outcomes = killAtEveryPoint (bundleScenario);

    EXPECT_GT (outcomes["old"], 0);
    EXPECT_GT (outcomes["new"], 0);
}

// The last entry of the release cannot move in, so the installation rolls
// back; it is killed at every point on the way there and back.
TEST (CrashSafety, RollbackKilledAtAnyChangeEndsOld)
{
    auto outcomes = killAtEveryPoint (folderScenario, [] (const Attempt& a)
    {
        const auto releaseRoot = a.unpacked.getChildFile ("Kelvo-Linux");
        const auto entries = releaseRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                         juce::File::FollowSymlinks::no);
        return juce::StringArray { "KELVO_FAIL_RENAME=" + entries.getLast().getFullPathName(), "KELVO_FAIL_ERRNO=EACCES" };
    });

    EXPECT_EQ (outcomes["new"], 0);
    EXPECT_GT (outcomes["old"], 0);
}

// Killed right after "Kelvo" went aside, the folder has no "Kelvo"; the
// patcher in it still finds it, and the clean-up at start makes it whole.
TEST (CrashSafety, InstallationWithoutItsKelvoIsStillFoundAndRepaired)
{
    TempFolder templates;
    const auto s = folderScenario (templates);

    for (int k = 1; k < 100; ++k)
    {
        TempFolder box;
        const auto a = prepare (s, box / "area");
        const auto output = probe ({ "LD_PRELOAD=" + shimPath(), "KELVO_KILL_AFTER=" + juce::String (k) },
                                   { "install", a.unpacked.getFullPathName(), a.root.getFullPathName(), "folder" });
        ASSERT_TRUE (output.isEmpty()) << "the installation ended without ever leaving the folder without Kelvo";

        if (isInstall (a.root, Layout::folder))
            continue;

        EXPECT_TRUE (hasUnfinishedInstall (a.root, Layout::folder));

        const auto patcher = a.root.getChildFile ("KelvoPatcher");
        ASSERT_TRUE (juce::File (probePath()).copyFileTo (patcher));
        fs::permissions (patcher.getFullPathName().toStdString(), fs::perms (0755));
        EXPECT_EQ (run (Command ({ patcher.getFullPathName(), "where" }).withErrorInOutput()).outText(), a.root.getFullPathName());

        cleanUpOldFiles (a.root, Layout::folder);
        EXPECT_TRUE (isInstall (a.root, Layout::folder));
        EXPECT_FALSE (hasUnfinishedInstall (a.root, Layout::folder));
        patcher.deleteFile();
        EXPECT_EQ (stateOf (a), s.oldState);
        return;
    }
}
