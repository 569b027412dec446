// Entry names that JUCE's getChildFile would read as a home folder ("~",
// "~user", "~/x") are names like any other: through unpacking, installation,
// a rollback, the clean-up at start and a record of swaps they stay inside
// the installation, and the home folder is never touched. The engine runs in
// a child as an ordinary user with HOME at a sandbox holding a file, so a
// name resolved to a home lands there or is refused for want of rights.

#include "InstallHelpers.h"
#include "OrdinaryUser.h"
#include "Trees.h"

#include <sys/stat.h>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
    // `name` inside `folder`, joined without getChildFile, which would read a
    // leading "~" as a home folder.
    juce::File inside (const juce::File& folder, const juce::String& name)
    {
        return juce::File (folder.getFullPathName() + "/" + name);
    }

    juce::String identityOf (const juce::File& f)
    {
        struct stat info {};
        EXPECT_EQ (lstat (f.getFullPathName().toRawUTF8(), &info), 0) << f.getFullPathName();
        return juce::String ((juce::uint64) info.st_dev) + ":" + juce::String ((juce::uint64) info.st_ino);
    }

    juce::String recordOf (const juce::String& target, const juce::String& backup, const juce::String& entry)
    {
        return "{\"state\": \"swapping\", \"swaps\": [{\"target\": \"" + target + "\", \"backup\": \"" + backup
               + "\", \"entry\": \"" + entry + "\"}]}";
    }

    struct Row
    {
        const char* top;  // the entry at the release's top level
        const char* path; // the file in it (the entry itself when equal)
    };

    const Row rows[] {
        { "~", "~" },
        { "~root", "~root" },
        { "~nobody", "~nobody" },
        { "~", "~/x" },
        { "~.old", "~.old" },
    };

    // A sandbox home with a file, a release with Kelvo and the row's entry at
    // its top, that release as a tar and a zip archive, and an installation
    // that holds an older copy of the entry.
    struct Sandbox
    {
        explicit Sandbox (const Row& row) : top (row.top), path (row.path)
        {
            write (home.getChildFile ("keep.txt"), "the user's own file");
            write (tree.getChildFile ("Kelvo"), "#!/bin/sh\necho new\n", fs::perms (0755));
            write (inside (tree, path), "new");
            write (root.getChildFile ("Kelvo"), "#!/bin/sh\necho old\n", fs::perms (0755));
            write (root.getChildFile ("notes.txt"), "the user's notes");
            write (inside (root, path), "old");

            EXPECT_TRUE (run (Command ({ "tar", "-czf", (box / "release.tar.gz").getFullPathName(), "-C",
                                         tree.getFullPathName(), "Kelvo", top })).succeeded());
            makeZip (box / "release.zip", { "exec=Kelvo=#!/bin/sh", "file=" + path + "=new" });
            EXPECT_TRUE (handToOrdinaryUser (box.dir));
            homeBefore = homeNow();
        }

        // The probe, run as an ordinary user whose HOME is the sandbox.
        juce::String engine (const juce::StringArray& args, const juce::StringArray& environment = {}) const
        {
            juce::StringArray command { "env" };
            command.addArray (environment);
            command.add (probePath());
            command.addArray (args);
            return run (asOrdinaryUser (Command (command).withHome (home).withErrorInOutput())).outText();
        }

        std::map<std::string, std::string> installation() const { return listing (root); }

        // The home folder as it stands (read without throwing, whatever replaced it).
        std::map<std::string, std::string> homeNow() const { return treeListing (home, Times::shown); }

        // What the installation's entry holds after a start: the clean-up
        // deletes every top-level "*.old", an entry called "~.old" too.
        void expectAfterStart (const juce::File& entry, const juce::String& text) const
        {
            if (top.endsWith (".old"))
                EXPECT_FALSE (entry.exists());
            else
                EXPECT_EQ (entry.loadFileAsString(), text);
        }

        TempFolder box;
        juce::String top, path;
        juce::File home { box / "home" }, tree { box / "tree" }, root { box / "install" };
        std::map<std::string, std::string> homeBefore;
    };
}

TEST (HomeNames, UnpackedInstalledRolledBackAndCleanedUpInsideTheInstallation)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        Sandbox s (row);

        // Unpacking, both kinds: the entry lands inside the destination.
        for (const auto* archive : { "release.tar.gz", "release.zip" })
        {
            SCOPED_TRACE (archive);
            const auto unpacked = s.box / (juce::String ("unpacked-") + archive);
            EXPECT_EQ (s.engine ({ "unpack", (s.box / archive).getFullPathName(), unpacked.getFullPathName() }), "ok");
            EXPECT_EQ (inside (unpacked, s.path).loadFileAsString(), "new");
            EXPECT_EQ (s.homeNow(), s.homeBefore);
        }

        // A rollback deletes what moved in: each installation gets a release of its own.
        const auto unpack = [&s] (const juce::String& name)
        {
            const auto unpacked = s.box / name;
            EXPECT_EQ (s.engine ({ "unpack", (s.box / "release.tar.gz").getFullPathName(), unpacked.getFullPathName() }), "ok");
            return unpacked;
        };

        const auto before = s.installation();

        // An installation that fails at either entry's move rolls back to the
        // very same files, whichever of the two moved first.
        for (const auto& failing : { juce::String ("Kelvo"), s.top })
        {
            SCOPED_TRACE ("failing at " + failing);
            const auto unpacked = unpack ("failing-" + juce::String (failing == "Kelvo" ? "kelvo" : "entry"));
            const auto message = s.engine ({ "install", unpacked.getFullPathName(), s.root.getFullPathName(), "folder" },
                                           { "LD_PRELOAD=" + shimPath(), "KELVO_FAIL_RENAME=" + inside (unpacked, failing).getFullPathName() });
            EXPECT_EQ (message, "Couldn't copy " + failing + " into " + s.root.getFullPathName() + ". Nothing was changed.");
            EXPECT_EQ (s.installation(), before);
            EXPECT_EQ (s.homeNow(), s.homeBefore);
        }

        // The installation itself: the entry replaced in place, its backup gone.
        const auto unpacked = unpack ("installed");
        EXPECT_EQ (s.engine ({ "install", unpacked.getFullPathName(), s.root.getFullPathName(), "folder" }), "ok");
        EXPECT_EQ (inside (s.root, s.path).loadFileAsString(), "new");
        EXPECT_FALSE (inside (s.root, s.top + ".old").exists());
        EXPECT_EQ (s.root.getChildFile ("notes.txt").loadFileAsString(), "the user's notes");
        EXPECT_EQ (s.homeNow(), s.homeBefore);

        // The clean-up at start deletes a left-over backup of that name, inside.
        write (inside (s.root, s.top + ".old"), "left over");
        EXPECT_EQ (s.engine ({ "cleanup", s.root.getFullPathName(), "folder" }), "done");
        EXPECT_FALSE (inside (s.root, s.top + ".old").exists());
        s.expectAfterStart (inside (s.root, s.path), "new");
        EXPECT_EQ (s.homeNow(), s.homeBefore);
    }
}

// A record of swaps naming the row's entry, as anyone could write it: with the
// home folder's own identity it deletes nothing; with the identity of the
// entry inside the installation, the rollback it asks for happens there.
TEST (HomeNames, ARecordOfSwapsNamesEntriesOfTheInstallation)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        Sandbox s (row);
        const auto record = s.root.getChildFile (".kelvo-swaps");
        const auto backupName = s.top + ".old";

        write (record, recordOf (s.top, backupName, identityOf (s.home)));
        auto expected = listing (s.root, ".kelvo-swaps");
        if (s.top.endsWith (".old"))
            expected.erase (s.top.toStdString()); // deleted as a left-over backup

        EXPECT_TRUE (handToOrdinaryUser (s.root));
        EXPECT_EQ (s.engine ({ "cleanup", s.root.getFullPathName(), "folder" }), "done");
        EXPECT_EQ (s.homeNow(), s.homeBefore);
        EXPECT_EQ (listing (s.root, ".kelvo-swaps"), expected);
        EXPECT_FALSE (record.exists());

        // The entry that "moved in" goes, and its backup takes its place again.
        // (An entry "~.old" went above, as a left-over backup.)
        if (! inside (s.root, s.top).exists())
            write (inside (s.root, s.top), "moved in");

        write (inside (s.root, backupName), "from before");
        write (record, recordOf (s.top, backupName, identityOf (inside (s.root, s.top))));
        EXPECT_TRUE (handToOrdinaryUser (s.root));
        EXPECT_EQ (s.engine ({ "cleanup", s.root.getFullPathName(), "folder" }), "done");
        s.expectAfterStart (inside (s.root, s.top), "from before");
        EXPECT_FALSE (inside (s.root, backupName).exists());
        EXPECT_FALSE (record.exists());
        EXPECT_EQ (s.homeNow(), s.homeBefore);
    }
}
