// What JUCE 7's zip reader and file moves do in the cases the engine must get
// right. The engine does not rely on these calls where they fall short; these
// tests record why, and fail when a JUCE update changes the behaviour.

#include "InstallHelpers.h"

using namespace kelvo::test;

namespace
{
    juce::Result uncompressWithJuce (const juce::File& archive, const juce::File& dest)
    {
        dest.createDirectory();
        juce::ZipFile zip (archive);
        return zip.uncompressTo (dest, true);
    }
}

TEST (JuceZipFacts, RefusesClimbingAndAbsoluteEntries)
{
    TempFolder box;

    for (const auto& entry : { juce::String ("file=../victim.txt=x"), "file=" + (box / "abs.txt").getFullPathName() + "=x" })
    {
        SCOPED_TRACE (entry);
        const auto result = uncompressWithJuce (makeZip (box / "a.zip", { entry }), box / "dest");
        EXPECT_TRUE (result.getErrorMessage().contains ("is outside the target directory")) << result.getErrorMessage();
        EXPECT_FALSE ((box / "victim.txt").exists());
        EXPECT_FALSE ((box / "abs.txt").exists());
    }
}

TEST (JuceZipFacts, FollowsLinksOutsideTheDestination)
{
    TempFolder box;
    const auto victim = write (box / "victim.txt", "victim");
    victim.setLastModificationTime (juce::Time (2020, 0, 1, 0, 0));
    write (box / "outside/keep.txt", "keep");

    // A link entry re-dates the file it points to (utime follows the link) ...
    EXPECT_TRUE (uncompressWithJuce (makeZip (box / "a.zip", { "link=v=../victim.txt" }), box / "d1").wasOk());
    EXPECT_EQ (victim.getLastModificationTime().getYear(), 2001);

    // ... and setExecutePermission on the link changes the file's mode.
    (box / "d1/v").setExecutePermission (true);
    EXPECT_EQ (modeOf (victim), 0755u);

    // Writing through a linked folder is refused, but only after the file that
    // stood there outside was deleted.
    const auto through = uncompressWithJuce (makeZip (box / "b.zip", { "link=out=../outside", "file=out/keep.txt=x" }), box / "d2");
    EXPECT_TRUE (through.failed());
    EXPECT_FALSE ((box / "outside/keep.txt").exists());

    // A folder entry is created through a linked folder without any check.
    EXPECT_TRUE (uncompressWithJuce (makeZip (box / "c.zip", { "link=out=../outside", "dir=out/made-by-zip/" }), box / "d3").wasOk());
    EXPECT_TRUE ((box / "outside/made-by-zip").isDirectory());

    // A file entry after a dangling link of the same name is written where the link points.
    EXPECT_TRUE (uncompressWithJuce (makeZip (box / "e.zip", { "link=d=../fresh.txt", "file=d=x" }), box / "d4").wasOk());
    EXPECT_EQ ((box / "fresh.txt").loadFileAsString(), "x");
}

// juce::File::moveFileTo, when rename() fails, copies a file and deletes the
// original: the "moved" file loses its execute bit. A folder cannot be copied,
// so its move fails and it stays where it was.
TEST (JuceMoveFacts, FailedRenameFallsBackToCopyForFilesOnly)
{
    for (const juce::String error : { "EXDEV", "EACCES" })
    {
        SCOPED_TRACE (error);
        TempFolder box;
        const auto program = write (box / "Kelvo", "#!/bin/sh\n", fs::perms (0755));
        const auto folder = box / "lib";
        write (folder.getChildFile ("a.so"), "a");

        const auto failingRenameOf = [&] (const juce::File& from)
        {
            return juce::StringArray { "LD_PRELOAD=" + shimPath(), "KELVO_FAIL_ERRNO=" + error,
                                       "KELVO_FAIL_RENAME=" + from.getFullPathName() };
        };

        EXPECT_EQ (probe (failingRenameOf (program), { "move", program.getFullPathName(), (box / "Kelvo.old").getFullPathName() }), "moved");
        EXPECT_FALSE (program.exists());
        EXPECT_EQ ((box / "Kelvo.old").loadFileAsString(), "#!/bin/sh\n");
        EXPECT_EQ (modeOf (box / "Kelvo.old") & 0111, 0u);

        EXPECT_EQ (probe (failingRenameOf (folder), { "move", folder.getFullPathName(), (box / "lib.old").getFullPathName() }), "failed");
        EXPECT_TRUE (folder.getChildFile ("a.so").existsAsFile());
        EXPECT_FALSE ((box / "lib.old").exists());
    }
}
