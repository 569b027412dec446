// Archives that are damaged or a tar that never ends: unpacking refuses the
// first and gives up on the second within its time limit.

#include "InstallHelpers.h"
#include "Waiting.h"

using namespace kelvo::updater;
using namespace kelvo::test;

// One byte of an entry changed where the sizes stay intact, so that only the
// CRC-32 can tell; and a broken deflate stream, which the inflater reports.
TEST (UnpackIntegrity, DamagedZipEntriesAreRefused)
{
    const juce::String damaged = "Couldn't unpack: Entry Kelvo-Linux/lib/libkelvo.so is damaged: its data doesn't match its CRC-32.";

    const struct { const char* kind; const char* where; juce::String expected; } cases[] {
        { "stored", "start", damaged },
        { "stored", "middle", damaged },
        { "stored", "end", damaged },
        { "stored", "directory", damaged },
        { "deflated", "start", damaged },
        { "deflated", "middle", damaged },
        { "deflated", "end", damaged },
        { "deflated", "directory", damaged },
        { "link", "middle", damaged },
        { "packed", "middle", "Couldn't unpack: Entry Kelvo-Linux/lib/libkelvo.so was not unpacked in full" },
        { "stored", "none", "ok" },
        { "deflated", "none", "ok" },
        { "packed", "none", "ok" },
        { "link", "none", "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.kind) + " " + c.where);
        TempFolder box;
        const auto archive = box / "Kelvo-2.0-Linux.zip";
        ASSERT_EQ (run (Command ({ "python3", sourceFolder() + "/make_damaged_zip.py", archive.getFullPathName(), c.kind, c.where }).withErrorInOutput()).status, 0);

        const auto result = unpack (archive, box / "dest");
        EXPECT_EQ (result.wasOk() ? juce::String ("ok") : result.getErrorMessage(), c.expected);
    }
}

// A damaged entry after intact ones stops the unpacking there.
TEST (UnpackIntegrity, DamagedEntryAfterIntactOnesStopsTheUnpacking)
{
    TempFolder box;
    juce::String text;
    for (int i = 0; i < 5000; ++i)
        text << "line " << i << "\n";
    write (box / "tree/Kelvo", "#!/bin/sh\n", fs::perms (0755));
    write (box / "tree/lib/a.txt", text);
    write (box / "tree/lib/b.txt", text.toUpperCase());
    const auto good = box / "good.zip";
    ASSERT_EQ (run (Command ({ "env", "-C", (box / "tree").getFullPathName(), "zip", "-q", "-0", "-r", good.getFullPathName(), "Kelvo", "lib" }).withErrorInOutput()).status, 0);
    ASSERT_TRUE (unpack (good, box / "dest").wasOk());

    // "LINE 2500" lies inside b.txt's stored data; it becomes "LINE 2501".
    std::ifstream in (good.getFullPathName().toStdString(), std::ios::binary);
    std::string bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    const auto at = bytes.find ("LINE 2500");
    ASSERT_NE (at, std::string::npos);
    bytes[at + 8] = '1';
    const auto damaged = box / "damaged.zip";
    damaged.replaceWithData (bytes.data(), bytes.size());

    EXPECT_EQ (unpack (damaged, box / "dest").getErrorMessage(), "Couldn't unpack: Entry lib/b.txt is damaged: its data doesn't match its CRC-32.");
}

// A stand-in tar that never ends, with its error output open or closed, is
// killed at the time limit, and so is what it started.
TEST (UnpackIntegrity, TarThatNeverEndsIsStoppedAtTheLimit)
{
    const struct { const char* what; const char* script; } cases[] {
        { "error output stays open", "echo 'reading...' >&2\nsleep 600 &\necho $! > \"$0.child\"\nwait" },
        { "error output closed", "exec 2>&-\nsleep 600 &\necho $! > \"$0.child\"\nwait" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder box;
        const auto archive = write (box / "r.tgz", "x");
        const auto tar = write (box / "bin/tar", "#!/bin/sh\n" + juce::String (c.script) + "\n", fs::perms (0755));

        EXPECT_EQ (probe ({ "PATH=" + (box / "bin").getFullPathName() + ":/usr/bin:/bin" },
                          { "unpack", archive.getFullPathName(), (box / "dest").getFullPathName(), "1000" }),
                   "tar took too long.");

        // The stand-in's own child goes too: it ends (or only waits to be
        // reaped) soon after, not in ten minutes.
        const auto child = tar.getSiblingFile ("tar.child").loadFileAsString().trim();
        ASSERT_TRUE (child.isNotEmpty());
        const auto stat = juce::File ("/proc/" + child + "/stat");
        const auto ended = [&stat]
        {
            const auto text = stat.loadFileAsString();
            return text.isEmpty() || text.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
        };

        waitUntil (ended, 5000, 10);

        EXPECT_TRUE (ended()) << stat.loadFileAsString();
    }
}
