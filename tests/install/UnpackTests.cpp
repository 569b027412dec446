#include "InstallHelpers.h"

#include <unistd.h>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
    // A small release tree: an executable "Kelvo", a library with a versioned
    // name and a link to it, and a document.
    juce::File makeReleaseTree (const juce::File& tree)
    {
        // The 0755 mode gives later checks an execute bit to look for; readme.txt is written
        // without one so its absence can be checked too.
        write (tree.getChildFile ("Kelvo"), "#!/bin/sh\n", fs::perms (0755));
        write (tree.getChildFile ("lib/libkelvo.so.1"), "library");
        // The link's target is a bare name, so it resolves inside lib/ wherever the tree is
        // unpacked.
        makeLink (tree.getChildFile ("lib/libkelvo.so"), "libkelvo.so.1");
        write (tree.getChildFile ("share/readme.txt"), "readme");
        return tree;
    }

    // Packs "." from inside the tree so members are named relative to it. The archive name is
    // free, so tests can give gzipped tar content any ending. EXPECT is used rather than ASSERT
    // because gtest's ASSERT macros only work in functions returning void.
    juce::File makeTarGz (const TempFolder& box, const juce::String& name)
    {
        const auto tree = makeReleaseTree (box / ("tree-" + name));
        const auto archive = box / name;
        EXPECT_EQ (run (Command ({ "tar", "czf", archive.getFullPathName(), "-C", tree.getFullPathName(), "." }).withErrorInOutput()).status, 0);
        return archive;
    }

    juce::File makeInfoZip (const TempFolder& box, const juce::String& name)
    {
        const auto tree = makeReleaseTree (box / ("tree-" + name));
        const auto archive = box / name;
        // env -C runs zip inside the tree so entry names start at Kelvo, lib and share; -y stores
        // the link as a link instead of the file it points to.
        EXPECT_EQ (run (Command ({ "env", "-C", tree.getFullPathName(), "zip", "-q", "-r", "-y",
                          archive.getFullPathName(), "Kelvo", "lib", "share" }).withErrorInOutput()).status, 0);
        return archive;
    }

    // The first half of `archive`, as a download cut short leaves it.
    juce::File firstHalfOf (const juce::File& archive, const juce::File& target)
    {
        juce::MemoryBlock bytes;
        archive.loadFileAsData (bytes);
        // Integer division keeps the lower half, so a 301-byte archive leaves 150 bytes. That
        // drops a zip's central directory at the end, or a gzip stream's tail.
        target.replaceWithData (bytes.getData(), bytes.getSize() / 2);
        return target;
    }

    // Every execute bit must be set: 0755 & 0111 is 0111 and passes, while 0744 & 0111 is 0100 and
    // fails.
    bool isExecutable (const juce::File& f) { return (modeOf (f) & 0111) == 0111; }
}

TEST (Unpack, TarKindsAreChosenByNameEndingIgnoringCase)
{
    // Case is ignored in the ending, and "r.zip.tar.gz" shows that only the last ending counts,
    // not an earlier ".zip".
    for (const auto* name : { "r.tar.gz", "r.TGZ", "r.Tar.Gz", "r.zip.tar.gz" })
    {
        SCOPED_TRACE (name);
        TempFolder box;
        const auto dest = box / "dest";
        // The stale file shows whether the destination is replaced rather than merged into.
        write (dest.getChildFile ("stale.txt"), "from before");

        const auto result = unpack (makeTarGz (box, name), dest);

        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_TRUE (isExecutable (dest.getChildFile ("Kelvo")));
        EXPECT_EQ (dest.getChildFile ("share/readme.txt").loadFileAsString(), "readme");
        EXPECT_FALSE (dest.getChildFile ("stale.txt").exists());
    }
}

TEST (Unpack, UnknownKindFailsAndStillEmptiesDestination)
{
    // The content is always a valid tar.gz, so only the name causes the failure: a plain .tar,
    // .bz2, .rar, no ending, or ".zip" that is not last.
    for (const auto* name : { "r.tar", "r.tar.bz2", "r.rar", "Kelvo", "r.zip.old" })
    {
        SCOPED_TRACE (name);
        TempFolder box;
        const auto dest = box / "dest";
        write (dest.getChildFile ("stale.txt"), "from before");
        const auto archive = makeTarGz (box, name);

        EXPECT_EQ (unpack (archive, dest).getErrorMessage(), "Unknown archive type: " + juce::String (name));
        // Even on failure the destination must exist and be empty.
        EXPECT_TRUE (dest.isDirectory());
        EXPECT_EQ (dest.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    }
}

TEST (Unpack, DestinationThatCannotBeCreatedIsNamedInTheFailure)
{
    TempFolder box;
    write (box / "plain", "a file, not a folder");
    // The parent of dest is a regular file, so the folder can't be created and the message must
    // give its full path.
    const auto dest = box / "plain/dest";

    EXPECT_EQ (unpack (makeTarGz (box, "r.tgz"), dest).getErrorMessage(), "Couldn't create " + dest.getFullPathName());
}

TEST (Unpack, BrokenTarArchivesReportWhatTarSaid)
{
    TempFolder box;
    const auto truncated = firstHalfOf (makeTarGz (box, "good.tgz"), box / "truncated.tgz");
    const auto notGzip = write (box / "text.tar.gz", "this is not an archive");
    const auto empty = write (box / "empty.tgz", "");

    // Tar's own wording is not pinned down here; the test only requires the prefix and some text
    // after it.
    for (const auto& archive : { truncated, notGzip, empty })
    {
        SCOPED_TRACE (archive.getFileName());
        const auto message = unpack (archive, box / "dest").getErrorMessage();
        EXPECT_TRUE (message.startsWith ("tar failed: ")) << message;
        EXPECT_GT (message.length(), juce::String ("tar failed: ").length()) << "tar's own complaint is missing";
    }
}

// A stand-in tar on the search path shows what unpack passes and keeps.
TEST (Unpack, TarGetsTheArchiveAndDestinationAndFailsWithItsFirstErrorLine)
{
    TempFolder box;
    const auto archive = write (box / "my release.tgz", "x");
    const auto dest = box / "the dest";

    // Root's tar is also told to make every entry root's and apply the umask.
    const auto options = geteuid() == 0 ? juce::String ("6 --no-same-owner --no-same-permissions") : juce::String ("4");
    // Going by these cases, the message keeps only standard error and trims it. The first line is
    // kept (" tar: a.txt: Cannot open " becomes "tar: a.txt: Cannot open"), and a 300000-character
    // line is cut to 200 characters plus "...". A success with large standard output gives "ok"
    // and a kill by signal still reports its line.
    const struct { const char* what; const char* script; juce::String expected; } cases[] {
        { "five arguments (seven for root), only standard error kept", "echo 'to standard output'\necho \"  $# $*  \" >&2\nexit 3",
          "tar failed: " + options + " -xzf " + archive.getFullPathName() + " -C " + dest.getFullPathName() },
        { "killed by a signal half-way", "echo 'half done' >&2\nkill -9 $$", "tar failed: half done" },
        { "much standard output, then success", "head -c 3000000 /dev/zero\nexit 0", "ok" },
        // More than a pipe holds: waiting for the child before reading would stall it.
        // The message area shows three lines: about 200 characters of the first.
        { "much error output, cut short", "head -c 300000 /dev/zero | tr '\\0' e >&2\nexit 1",
          "tar failed: " + juce::String::repeatedString ("e", 200) + "..." },
        { "many lines, the first kept", "echo ' tar: a.txt: Cannot open ' >&2\necho 'tar: b.txt: Cannot open' >&2\nexit 2",
          "tar failed: tar: a.txt: Cannot open" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The execute mode is needed for the script to be run as a command found on PATH.
        write (box / "bin/tar", "#!/bin/sh\n" + juce::String (c.script) + "\n", fs::perms (0755));
        // The stand-in comes first; the usual tools it runs come after it.
        EXPECT_EQ (probe ({ "PATH=" + (box / "bin").getFullPathName() + ":/usr/bin:/bin" },
                          { "unpack", archive.getFullPathName(), dest.getFullPathName() }),
                   c.expected);
    }
}

TEST (Unpack, NoTarOnSearchPathIsATarFailure)
{
    TempFolder box;
    (box / "empty-bin").createDirectory();
    const auto archive = makeTarGz (box, "r.tgz");

    // Only an empty folder is searched, so no tar can start; the message is the bare prefix
    // because no error text exists.
    EXPECT_EQ (probe ({ "PATH=" + (box / "empty-bin").getFullPathName() },
                      { "unpack", archive.getFullPathName(), (box / "dest").getFullPathName() }),
               "tar failed: ");
}

TEST (Unpack, InfoZipArchiveKeepsExecutableAndLinks)
{
    TempFolder box;
    const auto dest = box / "dest";
    write (dest.getChildFile ("stale.txt"), "from before");

    // The upper-case ".ZIP" ending is still taken as a zip.
    const auto result = unpack (makeInfoZip (box, "Kelvo-1.0-Linux.ZIP"), dest);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (dest.getChildFile ("Kelvo").loadFileAsString(), "#!/bin/sh\n");
    EXPECT_TRUE (isExecutable (dest.getChildFile ("Kelvo")));
    EXPECT_EQ (modeOf (dest.getChildFile ("share/readme.txt")) & 0111, 0u);
    EXPECT_FALSE (dest.getChildFile ("stale.txt").exists());

    // The link's own mode has every execute bit; its target must not gain any.
    const auto link = dest.getChildFile ("lib/libkelvo.so");
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (link.getNativeLinkedTarget(), "libkelvo.so.1");
    // The exact 0644 mode shows that the link entry's mode was not applied through the link to its
    // target.
    EXPECT_EQ (modeOf (dest.getChildFile ("lib/libkelvo.so.1")), 0644u);
}

TEST (Unpack, ZipWithoutUnixModesGivesNoExecuteBits)
{
    TempFolder box;
    const auto dest = box / "dest";

    // Entries made with the "dos" kind must get no execute bit, even one named Kelvo like the
    // program.
    ASSERT_TRUE (unpack (makeZip (box / "r.zip", { "dos=Kelvo=binary", "dos=lib/x.so=lib" }), dest).wasOk());

    EXPECT_EQ (dest.getChildFile ("Kelvo").loadFileAsString(), "binary");
    EXPECT_EQ (modeOf (dest.getChildFile ("Kelvo")) & 0111, 0u);
    EXPECT_EQ (modeOf (dest.getChildFile ("lib/x.so")) & 0111, 0u);
}

TEST (Unpack, TruncatedEmptyOrForeignZipIsNotAReadableZip)
{
    TempFolder box;
    const auto truncated = firstHalfOf (makeInfoZip (box, "good.zip"), box / "truncated.zip");
    const auto gzipped = makeTarGz (box, "really-a-tarball.zip");
    const auto text = write (box / "text.zip", "not a zip");
    const auto zeroBytes = write (box / "zero.zip", "");
    const auto noEntries = makeZip (box / "no-entries.zip", {});

    // All five inputs give the same message, including a well-formed zip with no entries.
    for (const auto& archive : { truncated, gzipped, text, zeroBytes, noEntries })
    {
        SCOPED_TRACE (archive.getFileName());
        EXPECT_EQ (unpack (archive, box / "dest").getErrorMessage(), "The download isn't a readable zip file.");
    }
}

// The zip reader reports "ok" for a file it could not write in full, whether
// the data was damaged or the disk filled up.
TEST (Unpack, ShortWrittenZipEntriesFail)
{
    TempFolder box;
    // The fixed seed gives the same text on every run, about 180 KB of hex, so the bytes inverted
    // below fall in big.txt's data each time, as the expected message names it.
    juce::Random random (42);
    juce::String text;
    for (int i = 0; i < 20000; ++i)
        text << juce::String::toHexString (random.nextInt()) << ' ';
    write (box / "tree/big.txt", text);
    write (box / "tree/Kelvo", "#!/bin/sh\n", fs::perms (0755));

    const auto good = box / "good.zip";
    ASSERT_EQ (run (Command ({ "env", "-C", (box / "tree").getFullPathName(), "zip", "-q", good.getFullPathName(), "Kelvo", "big.txt" }).withErrorInOutput()).status, 0);

    juce::MemoryBlock bytes;
    good.loadFileAsData (bytes);
    for (size_t i = 2000; i < 2100; ++i)
        bytes[i] = (char) ~bytes[i];
    const auto damaged = box / "damaged.zip";
    damaged.replaceWithData (bytes.getData(), bytes.getSize());

    EXPECT_EQ (unpack (damaged, box / "dest").getErrorMessage(), "Couldn't unpack: Entry big.txt was not unpacked in full");

    // A file size limit of 64 KiB in a child that ignores SIGXFSZ plays the full disk.
    const auto script = "trap '' XFSZ; ulimit -f 128; exec \"$0\" unpack \"$1\" \"$2\"";
    // "ulimit -f 128" counts 512-byte blocks, which is 64 KiB. Ignoring SIGXFSZ survives exec, so
    // an oversized write fails instead of killing the child. "$0" is probePath(), placed after the
    // script as sh -c's first operand.
    EXPECT_EQ (run (Command ({ "sh", "-c", script, probePath(), good.getFullPathName(), (box / "full").getFullPathName() }).withErrorInOutput()).outText(),
               "Couldn't unpack: Entry big.txt was not unpacked in full");
}

// Hostile zip archives. The sandbox holds a victim file, an outside folder with a
// file in it, and the destination; after unpacking, nothing but the destination
// may differ in the slightest (content, mode, time, kind).
TEST (Unpack, HostileZipChangesNothingOutsideDestination)
{
    struct Case
    {
        const char* what;
        juce::StringArray entries;
        juce::String expected; // "ok" or the start of the failure message
    };

    // "ABS" is replaced with the sandbox path to make absolute names and link targets. Cases
    // expecting "ok" must still leave everything outside dest unchanged.
    const Case cases[] {
        { "climbs out", { "file=inside.txt=a", "file=../victim.txt=pwned" },
          "Couldn't unpack: Entry ../victim.txt is outside the target directory" },
        { "climbs out deeper down", { "file=a/../../outside/new.txt=pwned" },
          "Couldn't unpack: Entry a/../../outside/new.txt is outside the target directory" },
        { "absolute name", { "file=ABS/outside/abs.txt=pwned" }, "Couldn't unpack: Entry " },
        { "writes through a link", { "link=out=../outside", "file=out/keep.txt=pwned" },
          "Couldn't unpack: Parent directory leads through symlink for target file: " },
        { "makes a folder through a link", { "link=out=../outside", "dir=out/sub/" },
          "Couldn't unpack: Parent directory leads through symlink for target file: " },
        { "link to an outside file marked executable", { "link=v=../victim.txt", "file=after.txt=b" }, "ok" },
        { "absolute link to an outside file", { "link=v=ABS/victim.txt" }, "ok" },
        { "file over a dangling link", { "link=d=../fresh.txt", "exec=d=mine" }, "ok" },
        { "file over a link to an outside file", { "link=d=../victim.txt", "file=d=mine" }, "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder box;
        const auto victim = write (box / "victim.txt", "victim");
        write (box / "outside/keep.txt", "keep");
        // An old time on the victim lets the listing show a touch even when its content is
        // unchanged.
        victim.setLastModificationTime (juce::Time (2020, 0, 1, 0, 0));

        juce::StringArray entries;
        for (const auto& e : c.entries)
            entries.add (e.replace ("ABS", box.dir.getFullPathName()));

        // The archive lies inside the sandbox, so it is part of both listings; only dest is left
        // out.
        const auto archive = makeZip (box / "archives/hostile.zip", entries);
        const auto before = listing (box.dir);

        const auto result = unpack (archive, box / "dest");
        const auto message = result.wasOk() ? juce::String ("ok") : result.getErrorMessage();
        EXPECT_TRUE (message.startsWith (c.expected)) << message;

        EXPECT_EQ (before, listingWithout (box.dir, "dest"));
    }
}

TEST (Unpack, LinkEntriesStayLinksWithTheirOwnTime)
{
    TempFolder box;
    const auto dest = box / "dest";
    write (box / "victim.txt", "victim");

    ASSERT_TRUE (unpack (makeZip (box / "r.zip", { "link=v=../victim.txt", "link=d=../fresh.txt", "exec=d=mine" }), dest).wasOk());

    const auto link = dest.getChildFile ("v");
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (link.getNativeLinkedTarget(), "../victim.txt");
    EXPECT_EQ (fs::symlink_status (link.getFullPathName().toStdString()).type(), fs::file_type::symlink);

    struct stat own {};
    // lstat reads the link's own time rather than its target's, so the year 2001 comes from the
    // entry, not from victim.txt or the time of unpacking.
    ASSERT_EQ (lstat (link.getFullPathName().toRawUTF8(), &own), 0);
    EXPECT_EQ (juce::Time ((juce::int64) own.st_mtime * 1000).getYear(), 2001);

    // A regular entry that replaces a dangling link lands in the destination, executable.
    const auto replaced = dest.getChildFile ("d");
    EXPECT_FALSE (replaced.isSymbolicLink());
    EXPECT_EQ (replaced.loadFileAsString(), "mine");
    EXPECT_TRUE (isExecutable (replaced));
    // The regular entry replaced the dangling link instead of writing through it, so nothing
    // appears outside dest.
    EXPECT_FALSE ((box / "fresh.txt").exists());
}

// A file system of 256 KiB, mounted for the test's life; unavailable when this
// process may not mount (it needs root).
struct SmallDisk
{
    explicit SmallDisk (const juce::File& folder) : place (folder)
    {
        // The mount point has to exist before mount runs.
        place.createDirectory();

        // Without root, mounted stays false and the test skips.
        if (geteuid() == 0)
            mounted = run (Command ({ "mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", place.getFullPathName() }).withErrorInOutput()).succeeded();
    }

    ~SmallDisk()
    {
        // In the test, disk is declared after box, so it is destroyed first and unmounted before
        // the folder is removed.
        if (mounted)
            run (Command ({ "umount", place.getFullPathName() }).withErrorInOutput());
    }

    juce::File place;
    bool mounted = false;
};

// A disk too small for the archive: tar's and the zip reader's unpacking
// both stop before it is full, say so and leave nothing.
TEST (Unpack, FullDiskIsNamedAsTheCause)
{
    TempFolder box;
    SmallDisk disk (box / "small");

    if (! disk.mounted)
        GTEST_SKIP() << "mounting a 256 KiB tmpfs needs root; the full-disk messages are not tested";

    juce::Random random (7);
    // Random hex text, which gzip and deflate shrink by half at most.
    const auto text = [&random] (int bytes)
    {
        juce::MemoryOutputStream t;
        // Each 64-bit value becomes 16 zero-padded hex digits, so text(4096) is exactly 4096
        // characters. Hex uses 4 bits of each byte, which is why compression halves it at most.
        for (int i = 0; i < bytes / 16; ++i)
            t << juce::String::toHexString (random.nextInt64()).paddedLeft ('0', 16);
        return t.toString();
    };

    // The 300 files of 4096 characters still need about 600 KB after gzip, far more than the 256
    // KiB disk.
    for (int i = 0; i < 300; ++i)
        write (box / ("many/file" + juce::String (i) + ".txt"), text (4096));

    write (box / "one/big.txt", text (1 << 20));

    const auto tarArchive = box / "r.tar.gz";
    const auto zipArchive = box / "r.zip";
    ASSERT_TRUE (run (Command ({ "tar", "czf", tarArchive.getFullPathName(), "-C", (box / "many").getFullPathName(), "." }).withErrorInOutput()).succeeded());
    ASSERT_TRUE (run (Command ({ "env", "-C", (box / "one").getFullPathName(), "zip", "-q", zipArchive.getFullPathName(), "big.txt" }).withErrorInOutput()).succeeded());

    for (const auto& archive : { tarArchive, zipArchive })
    {
        SCOPED_TRACE (archive.getFileName());
        // The version passed here must appear in the message.
        const auto unpacked = unpack (archive, disk.place.getChildFile ("dest"), "0.9.0").getErrorMessage();
        EXPECT_TRUE (unpacked.startsWith ("There isn't enough space on the disk to unpack Kelvo 0.9.0: it needed ")) << unpacked;
        // A failed unpack must leave no partial destination behind.
        EXPECT_FALSE (disk.place.getChildFile ("dest").exists());
    }
}
