/*
 * Tests of install() and cleanUpOldFiles(), covering which part of an unpacked release becomes the
 * installation and how failures leave it. Some tests call the engine in-process. Others run the
 * probe in a child with the fault shim preloaded, where environment settings such as
 * KELVO_FAIL_RENAME, KELVO_FAIL_SYNCFS, KELVO_KEEP or KELVO_FAIL_SYNC_NUMBER make one step fail.
 * Both kinds compare plain message strings, "ok" on success. Full listings taken before and after,
 * which cover content, mode, modification time and link text, prove that a failed run changed
 * nothing.
 */
#include "InstallHelpers.h"

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
    // Turns a Result into the same text the probe prints, so in-process and child-process runs are
    // checked against identical strings.
    juce::String messageOf (const juce::Result& result)
    {
        return result.wasOk() ? juce::String ("ok") : result.getErrorMessage();
    }

    // The engine handles the release's top-level entries in the file system's own
    // listing order; the tests ask for the same listing to know which comes last.
    juce::StringArray namesInListingOrder (const juce::File& dir)
    {
        juce::StringArray names;
        for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
            names.add (f.getFileName());
        return names;
    }

    // The environment settings come before the probe path in the env command line, so the shim
    // sees them only in the child. The layout is passed as text: "folder" or "bundle".
    juce::String installInChild (const juce::StringArray& environment, const juce::File& unpacked,
                                 const juce::File& root, const char* layout = "folder")
    {
        return probe (environment, { "install", unpacked.getFullPathName(), root.getFullPathName(), layout });
    }

    // An installation in box/install that still holds lib.old from an earlier
    // update, and a release unpacked in box/unpacked.
    juce::File installationWithLeftOverBackup (const TempFolder& box)
    {
        const auto root = box / "install";
        write (root.getChildFile ("Kelvo"), "old");
        write (root.getChildFile ("lib/a.so"), "old a");
        write (root.getChildFile ("lib.old/stale.so"), "from an earlier update");
        write (box / "unpacked/Kelvo", "new");
        write (box / "unpacked/lib/a.so", "new a");
        return root;
    }

    // The executable Contents/MacOS/Kelvo and version.txt both carry the version, so reading
    // version.txt afterwards tells which bundle ended up in place.
    juce::File makeBundle (const juce::File& bundle, const juce::String& version)
    {
        write (bundle.getChildFile ("Contents/MacOS/Kelvo"), "kelvo " + version, fs::perms (0755));
        write (bundle.getChildFile ("Contents/Resources/version.txt"), version);
        return bundle;
    }
}

// The installation holds Kelvo, lib and notes.txt; the release unpacks to
// unpacked/Kelvo-Linux with Kelvo, lib and share.
TEST (Install, WrappedReleaseReplacesOnlyItsOwnEntries)
{
    TempFolder box;
    const auto root = box / "install";
    write (root.getChildFile ("Kelvo"), "old kelvo", fs::perms (0755));
    write (root.getChildFile ("lib/a.so"), "old a");
    write (root.getChildFile ("lib/only-in-old.so"), "old only");
    write (root.getChildFile ("notes.txt"), "the user's notes");
    // Captured with its modification time, so the check at the end also fails if notes.txt was
    // rewritten with the same text.
    const auto notesBefore = listing (root)["notes.txt"];

    // The staging folder lies inside the installation itself. The release is wrapped in
    // Kelvo-Linux, so that folder, not unpacked, must be taken as the release root.
    const auto unpacked = box / "install/.kelvo-update/unpacked";
    write (unpacked.getChildFile ("Kelvo-Linux/Kelvo"), "new kelvo", fs::perms (0755));
    write (unpacked.getChildFile ("Kelvo-Linux/lib/a.so"), "new a");
    write (unpacked.getChildFile ("Kelvo-Linux/share/icon.png"), "icon");

    EXPECT_EQ (messageOf (install (unpacked, root, Layout::folder)), "ok");

    EXPECT_EQ (root.getChildFile ("Kelvo").loadFileAsString(), "new kelvo");
    EXPECT_EQ (modeOf (root.getChildFile ("Kelvo")), 0755u);
    EXPECT_EQ (root.getChildFile ("lib/a.so").loadFileAsString(), "new a");
    // lib is replaced as a whole rather than merged, so a file only the old lib had is gone.
    EXPECT_FALSE (root.getChildFile ("lib/only-in-old.so").exists());
    EXPECT_EQ (root.getChildFile ("share/icon.png").loadFileAsString(), "icon");
    EXPECT_EQ (listing (root)["notes.txt"], notesBefore);
    // No backup survives a successful installation, e.g. neither Kelvo.old nor lib.old.
    EXPECT_TRUE (root.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old").isEmpty());
}

TEST (Install, ReleaseRootIsTheFolderOfTheShallowestKelvoFile)
{
    struct Case
    {
        const char* what;
        // Because each file holds its own path, the text of the installed Kelvo names the file
        // that was chosen. For example, "deep/er/Kelvo" versus "Kelvo" yields "Kelvo".
        juce::StringArray files;   // each file's content is its own path
        juce::String expectedKelvo;
    };

    const Case cases[] {
        { "top level", { "Kelvo", "lib/a.so" }, "Kelvo" },
        { "depth 0 beats depth 2", { "deep/er/Kelvo", "Kelvo", "deep/er/lib.so" }, "Kelvo" },
        { "a folder named Kelvo does not count", { "Kelvo/inside.txt", "wrap/Kelvo" }, "wrap/Kelvo" },
        { "hidden wrapping folder", { ".build/Kelvo-2.0/Kelvo" }, ".build/Kelvo-2.0/Kelvo" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder box;
        const auto root = box / "install";
        write (root.getChildFile ("Kelvo"), "old");

        for (const auto& path : c.files)
            write (box.dir.getChildFile ("unpacked/" + path), path);

        EXPECT_EQ (messageOf (install (box / "unpacked", root, Layout::folder)), "ok");
        EXPECT_EQ (root.getChildFile ("Kelvo").loadFileAsString(), c.expectedKelvo);
    }
}

TEST (Install, NoKelvoFileLeavesInstallationAsItWas)
{
    TempFolder box;
    const auto root = box / "install";
    write (root.getChildFile ("Kelvo"), "old");
    write (root.getChildFile ("lib/a.so"), "old a");
    write (box / "unpacked/wrap/lib/a.so", "new a");
    (box / "unpacked/wrap/Kelvo").createDirectory();
    const auto before = listing (root);

    EXPECT_EQ (messageOf (install (box / "unpacked", root, Layout::folder)), "The download doesn't contain Kelvo.");
    EXPECT_EQ (listing (root), before);
}

TEST (Install, MissingInstallRootFailsAtTheFirstEntry)
{
    TempFolder box;
    write (box / "unpacked/Kelvo", "new");
    write (box / "unpacked/lib/a.so", "new a");
    const auto root = box / "nowhere/install";

    // The installation's parent folder does not exist, so the first entry in listing order fails
    // to move. The test checks that the missing folders are not created along the way.
    EXPECT_EQ (messageOf (install (box / "unpacked", root, Layout::folder)),
               "Couldn't copy " + namesInListingOrder (box / "unpacked")[0] + " into " + root.getFullPathName() + ". Nothing was changed.");
    EXPECT_FALSE ((box / "nowhere").exists());
}

TEST (Install, DeletableLeftOverBackupMakesWay)
{
    TempFolder box;
    const auto root = installationWithLeftOverBackup (box);

    // lib.old can be deleted, so the old lib takes that name and is then removed; no numbered
    // lib2.old appears.
    EXPECT_EQ (messageOf (install (box / "unpacked", root, Layout::folder)), "ok");
    EXPECT_EQ (root.getChildFile ("lib/a.so").loadFileAsString(), "new a");
    EXPECT_FALSE (root.getChildFile ("lib.old").exists());
    EXPECT_FALSE (root.getChildFile ("lib2.old").exists());
}

TEST (Install, UndeletableLeftOverBackupLeadsToNumberedBackup)
{
    TempFolder box;
    const auto root = installationWithLeftOverBackup (box);

    // Neither lib.old nor lib2.old can be deleted in the child, so lib2.old
    // keeps the replaced lib for us to see.
    const auto keep = "KELVO_KEEP=" + root.getChildFile ("lib.old").getFullPathName() + ":" + root.getChildFile ("lib2.old").getFullPathName();
    // With lib.old kept, the replaced lib goes to lib2.old. Since lib2.old is also kept, it still
    // holds the old a.so afterwards, while Kelvo's backup is removed as usual.
    EXPECT_EQ (installInChild ({ "LD_PRELOAD=" + shimPath(), keep }, box / "unpacked", root), "ok");

    EXPECT_EQ (root.getChildFile ("lib/a.so").loadFileAsString(), "new a");
    EXPECT_EQ (root.getChildFile ("lib.old/stale.so").loadFileAsString(), "from an earlier update");
    EXPECT_EQ (root.getChildFile ("lib2.old/a.so").loadFileAsString(), "old a");
    EXPECT_FALSE (root.getChildFile ("Kelvo.old").exists());

    // Run in-process without the shim, so both kept backups can now be deleted.
    cleanUpOldFiles (root, Layout::folder);
    EXPECT_FALSE (root.getChildFile ("lib.old").exists());
    EXPECT_FALSE (root.getChildFile ("lib2.old").exists());
}

// A move fails half-way through: entries before the failing one have been
// swapped in (some replacing installed ones, one new), so the rollback has
// work to do. The installation must end up exactly as it was.
TEST (Install, FailedMoveRollsBackToTheExactInstallation)
{
    enum class Fails { replacing, copyingOverExisting, copyingNew };

    for (const auto fails : { Fails::replacing, Fails::copyingOverExisting, Fails::copyingNew })
    {
        SCOPED_TRACE ((int) fails);
        TempFolder box;
        const auto root = box / "install";
        // The release sits in staging inside the installation, wrapped in Kelvo-Linux. It has four
        // folders, two files and a link "current" pointing to lib.
        const auto newRoot = box / "install/.kelvo-update/unpacked/Kelvo-Linux";

        write (newRoot.getChildFile ("Kelvo"), "new kelvo", fs::perms (0755));
        write (newRoot.getChildFile ("licence.txt"), "new licence");
        for (const juce::String folder : { "lib", "share", "doc", "extras" })
            write (newRoot.getChildFile (folder + "/file"), "new " + folder);
        makeLink (newRoot.getChildFile ("current"), "lib");

        // The entry handled last is the one made to fail. fresh is the first entry unless that is
        // also the last, and it is kept out of the installation so at least one swapped-in entry
        // is new.
        const auto order = namesInListingOrder (newRoot);
        const auto last = order[order.size() - 1];
        const auto fresh = order[0] != last ? order[0] : order[1];

        // The installation holds every entry of the release but `fresh`, and the
        // failing entry too unless it is to be new; plus entries of its own.
        for (const auto& name : order)
            if (name != fresh && ! (fails == Fails::copyingNew && name == last))
                write (root.getChildFile (name + "/old"), "old " + name, fs::perms (0700));
        write (root.getChildFile ("Kelvo"), "old kelvo", fs::perms (0755));
        write (root.getChildFile ("notes.txt"), "the user's notes");
        root.getChildFile ("current").deleteRecursively();
        makeLink (root.getChildFile ("current"), "gone");
        // Removing last here makes it absent even when it is Kelvo or current, which the lines
        // above recreate after the loop.
        if (fails == Fails::copyingNew)
            root.getChildFile (last).deleteRecursively (false);

        const auto beforeWithoutStaging = listingWithout (root, ".kelvo-update");

        // In the replacing case the installed entry cannot be moved aside. In the other two cases
        // the release's entry cannot be moved in, with EXDEV over an existing entry and EACCES for
        // a new one.
        const auto failing = fails == Fails::replacing ? root.getChildFile (last) : newRoot.getChildFile (last);
        const auto result = installInChild ({ "LD_PRELOAD=" + shimPath(), "KELVO_FAIL_RENAME=" + failing.getFullPathName(),
                                              fails == Fails::copyingNew ? "KELVO_FAIL_ERRNO=EACCES" : "KELVO_FAIL_ERRNO=EXDEV" },
                                            box / "install/.kelvo-update/unpacked", root);

        // A failure moving the installed entry aside asks the user to close it. A failure moving
        // the new entry in says the installation was left unchanged.
        EXPECT_EQ (result, fails == Fails::replacing ? "Couldn't replace " + last + ". Close it and try again."
                                                     : "Couldn't copy " + last + " into " + root.getFullPathName() + ". Nothing was changed.");

        // The staging folder is left out because the engine may change it. Everything else,
        // including the dangling current link and the 0700 modes, must match exactly.
        EXPECT_EQ (listingWithout (root, ".kelvo-update"), beforeWithoutStaging);
    }
}

TEST (Install, ReleaseSearchSurvivesLinkCyclesAndStaysInsideTheTree)
{
    TempFolder box;
    const auto root = box / "install";
    write (root.getChildFile ("Kelvo"), "old");
    write (box / "elsewhere/Kelvo", "not from the release");
    write (box / "elsewhere/evil", "not from the release");

    const auto unpacked = box / "unpacked";
    // Kelvo sits two folders down. The links form cycles (loop to "..", self to ".", a/b and c/a
    // to each other) and one link points outside the tree, so the search must neither loop nor
    // leave the tree.
    write (unpacked.getChildFile ("deep/wrap/Kelvo"), "new");
    makeLink (unpacked.getChildFile ("deep/wrap/loop"), "..");
    makeLink (unpacked.getChildFile ("deep/self"), ".");
    makeLink (unpacked.getChildFile ("a/b"), "../c");
    makeLink (unpacked.getChildFile ("c/a"), "../a");
    makeLink (unpacked.getChildFile ("out"), (box / "elsewhere").getFullPathName());

    EXPECT_EQ (messageOf (install (unpacked, root, Layout::folder)), "ok");
    EXPECT_EQ (root.getChildFile ("Kelvo").loadFileAsString(), "new");
    // loop arrives as a link, not as a copy of what it points to. Nothing from elsewhere, such as
    // evil, is brought in.
    EXPECT_TRUE (root.getChildFile ("loop").isSymbolicLink());
    EXPECT_FALSE (root.getChildFile ("evil").exists());
    EXPECT_EQ ((box / "elsewhere/Kelvo").loadFileAsString(), "not from the release");
}

TEST (Install, BundleKeepsItsNameAndDropsItsBackup)
{
    TempFolder box;
    // The installed bundle's name differs from the release's Kelvo.app and must be kept. The
    // hidden ".My Kelvo.app.old" is a leftover backup that must go, while the neighbouring
    // Other.app must stay.
    const auto bundle = makeBundle (box / "Apps/My Kelvo.app", "1.0");
    write (box / "Apps/.My Kelvo.app.old/stale", "left over");
    write (box / "Apps/Other.app/x", "someone else's");
    makeBundle (box / "Apps/.kelvo-update/unpacked/Kelvo-2.0/Kelvo.app", "2.0");

    EXPECT_EQ (messageOf (install (box / "Apps/.kelvo-update/unpacked", bundle, Layout::macBundle)), "ok");
    EXPECT_EQ (bundle.getChildFile ("Contents/Resources/version.txt").loadFileAsString(), "2.0");
    EXPECT_TRUE (isInstall (bundle, Layout::macBundle));
    EXPECT_FALSE ((box / "Apps/.My Kelvo.app.old").exists());
    EXPECT_TRUE ((box / "Apps/Other.app/x").existsAsFile());
}

TEST (Install, BundleFailuresLeaveTheBundleAsItWas)
{
    enum class Setup { noBundle, shallowestIncomplete, bundleCannotMoveAside, newBundleCannotMoveIn };

    for (const auto setup : { Setup::noBundle, Setup::shallowestIncomplete, Setup::bundleCannotMoveAside, Setup::newBundleCannotMoveIn })
    {
        SCOPED_TRACE ((int) setup);
        TempFolder box;
        const auto apps = box / "Apps";
        const auto bundle = makeBundle (apps.getChildFile ("My Kelvo.app"), "1.0");
        const auto unpacked = box / "unpacked";
        write (unpacked.getChildFile ("readme.txt"), "readme");

        // The shallowest Kelvo.app has only version.txt and no Contents/MacOS/Kelvo. The complete
        // one deeper down must still not be taken, so this setup expects the same message as no
        // bundle at all.
        if (setup == Setup::shallowestIncomplete)
        {
            write (unpacked.getChildFile ("Kelvo.app/Contents/Resources/version.txt"), "2.0");
            makeBundle (unpacked.getChildFile ("deeper/Kelvo.app"), "2.0");
        }
        else if (setup != Setup::noBundle)
        {
            makeBundle (unpacked.getChildFile ("Kelvo.app"), "2.0");
        }

        const auto before = listing (apps);
        juce::String failing, expected = "The download doesn't contain Kelvo.app.";

        if (setup == Setup::bundleCannotMoveAside)
        {
            // Moving the installed bundle aside fails. The message names both the bundle and the
            // folder that must be writable.
            failing = bundle.getFullPathName();
            expected = "Couldn't replace " + bundle.getFullPathName() + ". Check that you can write to " + apps.getFullPathName() + ".";
        }
        else if (setup == Setup::newBundleCannotMoveIn)
        {
            failing = unpacked.getChildFile ("Kelvo.app").getFullPathName();
            expected = "Couldn't move the new Kelvo.app into place. The old one is untouched.";
        }

        // Each setup compares the whole Apps folder, including the untouched 1.0 bundle, with the
        // listing taken before.
        EXPECT_EQ (installInChild ({ "LD_PRELOAD=" + shimPath(), "KELVO_FAIL_RENAME=" + failing }, unpacked, bundle, "bundle"), expected);
        EXPECT_EQ (listing (apps), before);
    }
}

// A sync of the new files that fails stops the installation before anything
// moves, for a folder and for a bundle: nothing of the installation changes,
// and no record of swaps is left for the next start to act on.
TEST (Install, AFailedSyncOfTheNewFilesStopsBeforeAnyMove)
{
    for (const auto* layout : { "folder", "bundle" })
    {
        SCOPED_TRACE (layout);
        TempFolder box;
        const auto apps = box / "Apps";
        const bool isBundle = juce::String (layout) == "bundle";
        // For a folder layout the installation is Apps/Kelvo; for a bundle layout it is
        // Apps/Kelvo.app.
        const auto root = isBundle ? makeBundle (apps.getChildFile ("Kelvo.app"), "1.0") : apps.getChildFile ("Kelvo");
        const auto unpacked = box / "unpacked";

        if (isBundle)
        {
            makeBundle (unpacked.getChildFile ("Kelvo.app"), "2.0");
        }
        else
        {
            write (root.getChildFile ("Kelvo"), "old kelvo", fs::perms (0755));
            write (root.getChildFile ("lib/a.so"), "old a");
            write (unpacked.getChildFile ("Kelvo"), "new kelvo", fs::perms (0755));
            write (unpacked.getChildFile ("lib/a.so"), "new a");
            write (unpacked.getChildFile ("share/icon.png"), "icon");
        }

        const auto before = listing (apps);
        EXPECT_EQ (installInChild ({ "LD_PRELOAD=" + shimPath(), "KELVO_FAIL_SYNCFS=1" }, unpacked, root, layout),
                   "Couldn't write the update to the disk. Nothing was changed.");
        EXPECT_EQ (listing (apps), before);

        // The same installation goes through once the disk syncs again.
        EXPECT_EQ (installInChild ({}, unpacked, root, layout), "ok");
        EXPECT_NE (listing (apps), before);
    }
}

// A sync that fails once every entry is in (the installation's last) is
// reported; the backups and the record stay for the next start, which
// finishes the installation.
TEST (Install, AFailedSyncAfterTheLastMoveIsReportedAndFinishedAtTheNextStart)
{
    const auto setUp = [] (const TempFolder& box)
    {
        const auto root = box / "Kelvo";
        write (root.getChildFile ("Kelvo"), "old kelvo", fs::perms (0755));
        write (root.getChildFile ("lib/a.so"), "old a");
        write (box / "unpacked/Kelvo", "new kelvo", fs::perms (0755));
        write (box / "unpacked/lib/a.so", "new a");
        return root;
    };

    // How many syncs an installation makes: the last of them is the one to fail.
    TempFolder counted;
    const auto countFile = counted / "count";
    EXPECT_EQ (installInChild ({ "LD_PRELOAD=" + shimPath(), "KELVO_COUNT_TO=" + countFile.getFullPathName() },
                               counted / "unpacked", setUp (counted)), "ok");
    const auto syncs = countFile.loadFileAsString().fromFirstOccurrenceOf ("syncs ", false, false).getIntValue();
    ASSERT_GT (syncs, 2);

    TempFolder box;
    const auto root = setUp (box);
    // Failing sync number `syncs` hits the last sync, which comes after every entry has moved in.
    // That is why the new Kelvo is already in place.
    EXPECT_EQ (installInChild ({ "LD_PRELOAD=" + shimPath(), "KELVO_FAIL_SYNC_NUMBER=" + juce::String (syncs) }, box / "unpacked", root),
               "The update is in place, but the disk reported an error. Check the disk before you start Kelvo.");
    EXPECT_EQ (root.getChildFile ("Kelvo").loadFileAsString(), "new kelvo");
    // The backup and the record of swaps remain, so hasUnfinishedInstall reports true for the next
    // start.
    EXPECT_TRUE (root.getChildFile ("lib.old/a.so").existsAsFile());
    EXPECT_TRUE (hasUnfinishedInstall (root, Layout::folder));

    // The next start's clean-up finishes the installation: lib holds the new files, and no *.old
    // entry remains.
    cleanUpOldFiles (root, Layout::folder);
    EXPECT_EQ (root.getChildFile ("lib/a.so").loadFileAsString(), "new a");
    EXPECT_FALSE (hasUnfinishedInstall (root, Layout::folder));
    EXPECT_TRUE (root.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old").isEmpty());
}
