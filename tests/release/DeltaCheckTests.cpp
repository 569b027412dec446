// KelvoRelease's check of a delta before it keeps it: the delta rebuilt from
// the old archive with the patcher's applyDelta must give the new tree.

#include "ReleaseBuilds.h"
#include "TempFolder.h"

#include <DeltaCheck.h>
#include <DeltaMaker.h>
#include <Installation.h>
#include <PreviousReleases.h>
#include <ReleaseArchive.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kelvo::test;
using namespace kelvo::release;

namespace
{

// The archive of Kelvo `version` packed as KelvoRelease packs it.
juce::File packedRelease (const juce::File& folder, const juce::String& version)
{
    // The archive packs the build under the root Kelvo-<version>-Linux. The damaged archive below
    // is packed under the same root name, so that only its bytes differ.
    const auto archive = folder.getChildFile (archiveNameFor (version, {}));
    const auto packed = packArchive (writeBuild (folder.getChildFile ("build-" + version), version),
                                     "Kelvo-" + version + "-Linux", archive);
    // EXPECT rather than ASSERT: a failed pack is reported, but the path is still returned, and
    // later steps then fail on the missing archive.
    EXPECT_TRUE (packed.wasOk()) << packed.getErrorMessage();
    return archive;
}

TEST (DeltaCheck, PassesOnlyWhenTheRebuildFromTheGivenOldArchiveGivesTheNewTree)
{
    TempFolder temp;
    const auto oldArchive = packedRelease (temp.dir, "0.5.0");
    const auto newArchive = packedRelease (temp.dir, "1.0.0");
    const auto otherArchive = packedRelease (temp.dir, "0.6.0");
    // The delta goes from 0.5.0 to 1.0.0. 0.6.0 is packed only to give a new tree that this delta
    // does not produce.
    const auto delta = temp / "Kelvo-0.5.0-to-1.0.0-Linux.delta";
    kelvo::delta::DeltaSummary summary;
    ASSERT_TRUE (kelvo::delta::makeDelta (oldArchive, newArchive, delta, {}, summary).wasOk());

    const auto newTree = temp / "new";
    const auto otherTree = temp / "other";
    ASSERT_TRUE (kelvo::updater::unpack (newArchive, newTree).wasOk());
    ASSERT_TRUE (kelvo::updater::unpack (otherArchive, otherTree).wasOk());

    // The old release as an archive of other bytes: its library edited where the delta patches it.
    const auto damagedBuild = writeBuild (temp / "damaged", "0.5.0");
    // 96 KiB, the same size writeBuild gives the library, so only its content differs. The check
    // must notice that the old file the delta patches is not the one it was made against.
    damagedBuild.getChildFile ("lib/libkelvo.so").replaceWithText (juce::String::repeatedString ("x", 96 * 1024));
    const auto damagedArchive = temp / "damaged-Kelvo-0.5.0-Linux.tar.gz";
    ASSERT_TRUE (packArchive (damagedBuild, "Kelvo-0.5.0-Linux", damagedArchive).wasOk());

    // message is an expected prefix of the error. An empty one means the check must pass, since
    // every string starts with the empty string.
    struct Row { const char* name; juce::File oldArchive, newTree; juce::String message; };
    const Row rows[] {
        { "the archive it was made from", oldArchive, newTree, {} },
        { "a damaged old archive", damagedArchive, newTree,
          "The check of Kelvo-0.5.0-to-1.0.0-Linux.delta failed: The installed file lib/libkelvo.so has changed." },
        { "another new tree", oldArchive, otherTree,
          "The check of Kelvo-0.5.0-to-1.0.0-Linux.delta failed: the rebuilt release differs at " },
    };

    for (const auto& row : rows)
    {
        // Every row reuses one work folder, and checkDelta must remove it each time, whether the
        // check passes or fails.
        const auto work = temp / "check";
        const auto checked = checkDelta (delta, row.oldArchive, row.newTree, work);
        EXPECT_TRUE (checked.getErrorMessage().startsWith (row.message)) << row.name << ": " << checked.getErrorMessage();
        // Ties success to an empty expected message, so both a pass carrying a message and a
        // failure without one are caught.
        EXPECT_EQ (checked.wasOk(), row.message.isEmpty()) << row.name;
        EXPECT_FALSE (work.exists()) << row.name;
    }
}

TEST (ReleaseArchive, PacksTheTreeUnderItsRootWithFixedOwnersTimesAndNoSetIdBits)
{
    TempFolder temp;
    const auto build = writeBuild (temp / "build", "1.0.0");
    // 06755 adds setuid and setgid to the program. The listing below must still show it as
    // -rwxr-xr-x.
    ASSERT_EQ (::chmod (build.getChildFile ("Kelvo").getFullPathName().toRawUTF8(), 06755), 0);
    const auto archive = temp / "Kelvo-1.0.0-Linux.tar.gz";
    ASSERT_TRUE (packArchive (build, "Kelvo-1.0.0-Linux", archive).wasOk());

    juce::ChildProcess tar;
    ASSERT_TRUE (tar.start (juce::StringArray { "tar", "--list", "--verbose", "--numeric-owner", "--utc", "--file", archive.getFullPathName() }));
    juce::StringArray lines;
    // trim drops the final newline, so the listing has no empty last line to count.
    lines.addLines (tar.readAllProcessOutput().trim());

    // Sorted by name, every entry 0/0 at 2000-01-01, the program without its set-id bits.
    EXPECT_EQ (lines.size(), 9) << lines.joinIntoString ("\n");
    // Nine entries: the root, Kelvo, lib/, lib/libkelvo.so, share/, share/plugin.bin,
    // share/samples-link, share/samples.bin and version.txt. Sorted by name, the root comes first
    // and Kelvo second.
    EXPECT_TRUE (lines[0].endsWith (" Kelvo-1.0.0-Linux/")) << lines[0];
    EXPECT_TRUE (lines[1].startsWith ("-rwxr-xr-x 0/0")) << lines[1];
    EXPECT_TRUE (lines[1].endsWith (" Kelvo-1.0.0-Linux/Kelvo")) << lines[1];
    EXPECT_TRUE (lines.joinIntoString ("\n").contains ("Kelvo-1.0.0-Linux/share/samples-link -> samples.bin"));

    for (const auto& line : lines)
        EXPECT_TRUE (line.contains (" 0/0 ") && line.contains (" 2000-01-01 00:00 ")) << line;

    // gzip's header names no file and no time.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (archive.loadFileAsData (bytes));
    const auto* header = static_cast<const unsigned char*> (bytes.getData());
    // Byte 3 is gzip's flag byte, whose 0x08 bit marks a stored file name. Bytes 4 to 7 hold the
    // modification time, which is zero when none is recorded.
    EXPECT_EQ (header[3] & 0x08, 0);
    EXPECT_EQ (header[4] | header[5] | header[6] | header[7], 0);
}

} // namespace
