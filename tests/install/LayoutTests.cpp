/*
 * Checks the updater's layout rules against real files built in a TempFolder, for the folder and
 * macBundle layouts. isInstall decides what counts as an installation, stagingDirFor names the
 * update folder, and cleanUpOldFiles removes backups and staging. findInstall is reached only
 * through a copy of the probe program run with "where", so it is exercised as a separately started
 * process.
 */
#include "InstallHelpers.h"

using namespace kelvo::updater;
using namespace kelvo::test;

TEST (Layout, DefaultIsFolder)
{
    EXPECT_EQ (defaultLayout(), Layout::folder);
}

TEST (Layout, RecognisesOnlyWhatCountsAsAnInstallation)
{
    TempFolder box;
    write (box / "folder/Kelvo", "exe");
    (box / "kelvo-is-a-folder/Kelvo").createDirectory();
    (box / "empty").createDirectory();
    write (box / "bundle/Contents/MacOS/Kelvo", "exe");
    (box / "hollow-bundle/Contents/MacOS/Kelvo").createDirectory();

    // An installation needs a regular file named Kelvo: at the root for folder, under
    // Contents/MacOS for macBundle. A folder of that name, an empty or missing directory, or a
    // default juce::File all give false.
    const struct { juce::File dir; Layout layout; bool expected; } cases[] {
        { box / "folder", Layout::folder, true },
        { box / "folder", Layout::macBundle, false },
        { box / "folder/Kelvo", Layout::folder, false },
        { box / "kelvo-is-a-folder", Layout::folder, false },
        { box / "empty", Layout::folder, false },
        { box / "missing", Layout::folder, false },
        { juce::File(), Layout::folder, false },
        { box / "bundle", Layout::macBundle, true },
        { box / "bundle", Layout::folder, false },
        { box / "hollow-bundle", Layout::macBundle, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isInstall (c.dir, c.layout), c.expected) << c.dir.getFullPathName() << " layout " << (int) c.layout;
}

TEST (Layout, StagingFolderIsNamedButNotCreated)
{
    TempFolder box;
    const auto root = box / "not yet/Kelvo";
    const auto bundle = box / "Apps/My Kelvo.app";

    // For the folder layout the staging folder sits inside the installation root.
    EXPECT_EQ (stagingDirFor (root, Layout::folder), box / "not yet/Kelvo/.kelvo-update");
    // For a bundle it sits beside the bundle, in its parent: "Apps/My Kelvo.app" gives
    // "Apps/.kelvo-update".
    EXPECT_EQ (stagingDirFor (bundle, Layout::macBundle), box / "Apps/.kelvo-update");
    // stagingDirFor only computes a path, so neither parent folder exists afterwards.
    EXPECT_FALSE ((box / "not yet").exists());
    EXPECT_FALSE ((box / "Apps").exists());
}

TEST (Layout, FolderCleanUpDeletesTopLevelBackupsOnly)
{
    TempFolder box;
    const auto root = box / "install";
    // A user's file, an old library, a hidden backup, one deeper down and one in staging.
    for (const auto* path : { "Kelvo", "readme.old", "lib.old/a.so", ".hidden.old", "plugins/deep.old", ".kelvo-update/unpacked/x.old" })
        write (root.getChildFile (path), path);
    write (box / "elsewhere/precious.txt", "precious");
    makeLink (root.getChildFile ("link.old"), (box / "elsewhere").getFullPathName());

    cleanUpOldFiles (root, Layout::folder);

    // Only top-level names ending in .old are expected gone, whether files, folders, hidden names
    // or links.
    for (const auto* gone : { "readme.old", "lib.old", ".hidden.old", "link.old" })
        EXPECT_FALSE (root.getChildFile (gone).exists() || root.getChildFile (gone).isSymbolicLink()) << gone;

    // .old names below the top level, in plugins or in staging, are left alone.
    for (const auto* kept : { "Kelvo", "plugins/deep.old", ".kelvo-update/unpacked/x.old" })
        EXPECT_TRUE (root.getChildFile (kept).existsAsFile()) << kept;

    EXPECT_EQ ((box / "elsewhere/precious.txt").loadFileAsString(), "precious");
}

TEST (Layout, BundleCleanUpDeletesItsBackupAndStagingBesideIt)
{
    TempFolder box;
    const auto bundle = write (box / "Apps/My Kelvo.app/Contents/MacOS/Kelvo", "exe")
                            .getParentDirectory().getParentDirectory().getParentDirectory();
    // The bundle's backup is a hidden sibling named "." plus the bundle's name plus ".old".
    write (box / "Apps/.My Kelvo.app.old/Contents/MacOS/Kelvo", "old exe");
    write (box / "Apps/.kelvo-update/Kelvo.zip", "archive");
    // A .old name that isn't this bundle's backup must survive cleanup.
    write (box / "Apps/Other.app.old", "someone else's");

    cleanUpOldFiles (bundle, Layout::macBundle);

    EXPECT_FALSE ((box / "Apps/.My Kelvo.app.old").exists());
    EXPECT_FALSE ((box / "Apps/.kelvo-update").exists());
    EXPECT_TRUE (isInstall (bundle, Layout::macBundle));
    EXPECT_TRUE ((box / "Apps/Other.app.old").existsAsFile());
}

// The probe program copied into a folder plays the patcher: however it is
// started, findInstall must name the folder it really lies in.
TEST (Layout, FindInstallFollowsTheRealExecutable)
{
    TempFolder box;
    const auto install = box / "opt/kelvo";
    const auto patcher = install.getChildFile ("kelvo-patcher");
    write (install.getChildFile ("Kelvo"), "exe", fs::perms (0755));
    // The patcher is a copy of the probe program, so it really lies inside the installation.
    ASSERT_TRUE (juce::File (probePath()).copyFileTo (patcher));
    fs::permissions (patcher.getFullPathName().toStdString(), fs::perms (0755));

    // A chain of links, relative and absolute, in another folder.
    makeLink (box / "links/c", "../opt/kelvo/kelvo-patcher");
    // The chain mixes a relative link target resolved from links/ with an absolute one.
    makeLink (box / "links/b", (box / "links/c").getFullPathName());
    makeLink (box / "links/kelvo-update", "b");
    (box / "elsewhere").createDirectory();

    const auto elsewhere = (box / "elsewhere").getFullPathName();
    // Each start uses env -C to choose the working directory, mostly one outside the installation.
    // The printed path must still be the folder holding the real executable, not the link's folder
    // or the current directory.
    const struct { const char* how; juce::StringArray command; } starts[] {
        { "bare name through PATH", { "env", "-C", elsewhere, "PATH=" + install.getFullPathName(), "kelvo-patcher", "where" } },
        { "chain of links", { "env", "-C", elsewhere, (box / "links/kelvo-update").getFullPathName(), "where" } },
        { "chain of links through PATH", { "env", "-C", elsewhere, "PATH=" + (box / "links").getFullPathName(), "kelvo-update", "where" } },
        { "relative path from another folder", { "env", "-C", elsewhere, "../opt/kelvo/kelvo-patcher", "where" } },
        { "relative path from its own folder", { "env", "-C", install.getFullPathName(), "./kelvo-patcher", "where" } },
    };

    for (const auto& start : starts)
        EXPECT_EQ (run (Command (start.command).withErrorInOutput()).outText(), install.getFullPathName()) << start.how;

    // Without a Kelvo file beside it, or with a folder of that name, there is no installation.
    install.getChildFile ("Kelvo").deleteFile();
    // With Kelvo removed, where prints nothing.
    EXPECT_EQ (run (Command ({ patcher.getFullPathName(), "where" }).withErrorInOutput()).outText(), "");
    install.getChildFile ("Kelvo").createDirectory();
    // A folder named Kelvo doesn't count either.
    EXPECT_EQ (run (Command ({ patcher.getFullPathName(), "where" }).withErrorInOutput()).outText(), "");
}
