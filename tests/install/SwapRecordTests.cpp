// The record of swaps that an installation leaves in the installation folder
// is read at every start, whoever put it there: one that an installation did
// not write changes nothing, returns at once, and the next update says which
// file to remove.

#include "InstallHelpers.h"

#include <sys/stat.h>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
    const std::string recordName = ".kelvo-swaps";

    juce::String identityOf (const juce::File& f)
    {
        struct stat info {};
        EXPECT_EQ (lstat (f.getFullPathName().toRawUTF8(), &info), 0) << f.getFullPathName();
        return juce::String ((juce::uint64) info.st_dev) + ":" + juce::String ((juce::uint64) info.st_ino);
    }

    juce::String recordOf (const juce::String& state, const juce::String& target, const juce::String& backup, const juce::String& entry)
    {
        return "{\"state\": \"" + state + "\", \"swaps\": [{\"target\": \"" + target + "\", \"backup\": \"" + backup
               + "\", \"entry\": \"" + entry + "\"}]}";
    }

    // An installation beside a file of someone else's, and a release to install.
    struct Installation
    {
        Installation()
        {
            write (root.getChildFile ("Kelvo"), "#!/bin/sh\necho old\n", fs::perms (0755));
            write (root.getChildFile ("lib/engine.txt"), "engine 1");
            write (root.getChildFile ("notes.txt"), "the user's notes");
            write (box / "victim.txt", "not the installation's");
            write (box / "unpacked/Kelvo", "#!/bin/sh\necho new\n", fs::perms (0755));
        }

        juce::File record() const { return root.getChildFile (recordName); }

        // Everything in the box but the record, which is left unread.
        std::map<std::string, std::string> state() const { return listing (box.dir, "root/" + recordName); }

        TempFolder box;
        juce::File root { box / "root" };
    };

    struct Case
    {
        const char* what;
        std::function<void (const Installation&)> make;
    };
}

TEST (SwapRecord, OneThatAnInstallationDidNotWriteChangesNothing)
{
    const auto writeRecord = [] (const juce::String& text)
    {
        return [text] (const Installation& i) { write (i.record(), text); };
    };

    const Case cases[] {
        { "a FIFO", [] (const Installation& i) { ASSERT_EQ (mkfifo (i.record().getFullPathName().toRawUTF8(), 0644), 0); } },
        { "a link to /dev/zero", [] (const Installation& i) { makeLink (i.record(), "/dev/zero"); } },
        // Well formed and naming notes.txt as its own new entry: only the link is wrong.
        { "a link to a record elsewhere", [] (const Installation& i)
          {
              write (i.box / "elsewhere.json", recordOf ("swapping", "notes.txt", "notes.txt.old", identityOf (i.root.getChildFile ("notes.txt"))));
              makeLink (i.record(), (i.box / "elsewhere.json").getFullPathName());
          } },
        { "a folder", [] (const Installation& i) { (i.record().getChildFile ("x")).createDirectory(); } },
        { "more than 1 MiB", [] (const Installation& i)
          {
              write (i.record(), recordOf ("swapping", "notes.txt", "notes.txt.old", identityOf (i.root.getChildFile ("notes.txt")))
                                     + juce::String::repeatedString (" ", (1 << 20) + 1));
          } },
        { "nested a million deep", [] (const Installation& i)
          {
              write (i.record(), juce::String::repeatedString ("[", 1000000));
          } },
        { "a target outside the installation", [] (const Installation& i)
          {
              write (i.record(), recordOf ("swapping", "../victim.txt", "../victim.txt.old", identityOf (i.box / "victim.txt")));
          } },
        { "a target in a subfolder", [] (const Installation& i)
          {
              write (i.record(), recordOf ("swapping", "lib/engine.txt", "lib/engine.txt.old", identityOf (i.root.getChildFile ("lib/engine.txt"))));
          } },
        { "a backup that is another entry", [] (const Installation& i)
          {
              write (i.record(), recordOf ("swapping", "Kelvo", "notes.txt", identityOf (i.root.getChildFile ("Kelvo"))));
          } },
        { "an empty backup name", [] (const Installation& i)
          {
              write (i.record(), recordOf ("swapping", "notes.txt", "", identityOf (i.root.getChildFile ("notes.txt"))));
          } },
        { "a finished one whose backup is an entry", [] (const Installation& i)
          {
              write (i.record(), recordOf ("swapped", "notes", "notes.txt", "1:1"));
          } },
        { "no entry identity", [] (const Installation& i)
          {
              write (i.record(), recordOf ("swapping", "notes.txt", "notes.txt.old", ""));
          } },
        { "not JSON", writeRecord ("state: swapping") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Installation i;
        c.make (i);
        const auto before = i.state();

        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto outcome = kelvo::test::run (Command ({ probePath(), "cleanup", i.root.getFullPathName(), "folder" }).withTimeLimit (10000));
        EXPECT_EQ (outcome.outText(), "done");
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 3000.0);
        EXPECT_TRUE (hasUnfinishedInstall (i.root, Layout::folder));
        EXPECT_EQ (i.state(), before);

        // The next update refuses, names the file, and still changes nothing.
        const auto message = probe ({}, { "install", (i.box / "unpacked").getFullPathName(), i.root.getFullPathName(), "folder" });
        EXPECT_EQ (message, "An earlier update left a record that can't be used. Remove " + i.record().getFullPathName() + " and try again.");
        EXPECT_EQ (i.state(), before);
    }
}

// Well formed, but what stands at the target is not the entry the record
// moved in: the user's file stays, and the record goes.
TEST (SwapRecord, RollbackDeletesOnlyTheEntryItMovedIn)
{
    Installation i;
    write (i.record(), recordOf ("swapping", "notes.txt", "notes.txt.old", identityOf (i.box / "victim.txt")));
    const auto before = i.state();

    cleanUpOldFiles (i.root, Layout::folder);

    EXPECT_EQ (i.state(), before);
    EXPECT_FALSE (hasUnfinishedInstall (i.root, Layout::folder));
    EXPECT_EQ (kelvo::test::run (Command ({ probePath(), "install", (i.box / "unpacked").getFullPathName(), i.root.getFullPathName(), "folder" })).outText(), "ok");
    EXPECT_EQ ((i.root.getChildFile ("notes.txt")).loadFileAsString(), "the user's notes");
}

// The record lists every entry at the release's top level. One just within
// the bound that a start reads back, left by an installation cut short, is
// read back at the next start and rolled back; one beyond it is never
// written: the installation is refused before anything moves.
TEST (SwapRecord, EveryRecordAnInstallationWritesIsReadBack)
{
    Installation i;
    const auto release = i.box / "big";
    write (release.getChildFile ("Kelvo"), "#!/bin/sh\necho new\n", fs::perms (0755));

    // Names of 240 control characters, each written as a six-byte escape:
    // a few hundred entries make a record of about 1 MiB.
    const auto addEntries = [&release] (int from, int to)
    {
        for (int n = from; n < to; ++n)
            std::ofstream ((release.getFullPathName() + "/").toStdString() + std::to_string (n) + std::string (240, '\x01')) << "new";
    };

    {
        SCOPED_TRACE ("within the bound, cut short after the first move");
        addEntries (0, 310);
        const auto before = listing (i.root);

        probe ({ "LD_PRELOAD=" + shimPath(), "KELVO_KILL_AFTER=3" },
               { "install", release.getFullPathName(), i.root.getFullPathName(), "folder" });
        ASSERT_TRUE (hasUnfinishedInstall (i.root, Layout::folder));
        EXPECT_GT (i.record().getSize(), 850 << 10);
        EXPECT_NE (listing (i.root, recordName), before);

        EXPECT_EQ (probe ({}, { "cleanup", i.root.getFullPathName(), "folder" }), "done");
        EXPECT_FALSE (hasUnfinishedInstall (i.root, Layout::folder));
        EXPECT_EQ (listing (i.root), before);
    }

    {
        SCOPED_TRACE ("beyond the bound");
        addEntries (310, 360);
        const auto before = i.state();

        EXPECT_EQ (probe ({}, { "install", release.getFullPathName(), i.root.getFullPathName(), "folder" }),
                   "The download holds too many entries to install. Nothing was changed.");
        EXPECT_EQ (i.state(), before);
        EXPECT_FALSE (hasUnfinishedInstall (i.root, Layout::folder));
    }
}
