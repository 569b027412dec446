// Each way a delta can fail to fit gives its own failure, and leaves nothing
// in "unpacked" and the installation as it was.
#include "Releases.h"

namespace kelvo::test
{
namespace
{

const auto program = noise (11, 200000);

std::vector<Item> release (const std::string& kelvo, const std::string& readme)
{
    return { file ("Kelvo-Linux/Kelvo", kelvo, 0755), file ("Kelvo-Linux/readme.txt", readme),
             folder ("Kelvo-Linux/lib"), file ("Kelvo-Linux/lib/a.so", noise (12, 40000)) };
}

// A delta from 0.8.0 to 0.9.0 that patches Kelvo, keeps lib/a.so and makes
// readme.txt whole; each test then spoils one thing.
struct DeltaFailures : public ::testing::Test
{
    void SetUp() override
    {
        const auto oldArchive = pack (box.dir, "old", release (program, "old"), Packer::tar);
        const auto newArchive = pack (box.dir, "new", release (edited (program, 500), "new"), Packer::tar);
        install = std::make_unique<Installation> (box.dir, oldArchive, "Kelvo-Linux");
        ASSERT_TRUE (makeDeltaFile (oldArchive, newArchive, install->delta).succeeded());
        before = install->files();
    }

    updater::DeltaOutcome apply (const std::function<bool (double)>& progress = {})
    {
        return updater::applyDelta (install->delta, install->root, install->target, progress);
    }

    void expectCleanFailure (const updater::DeltaOutcome& outcome, updater::DeltaFailure failure, const juce::String& message)
    {
        EXPECT_EQ (outcome.failure, failure) << outcome.message;
        EXPECT_EQ (outcome.message, message);
        EXPECT_TRUE (isEmptyOrAbsent (install->target));
    }

    juce::MemoryBlock deltaBytes() const
    {
        juce::MemoryBlock bytes;
        install->delta.loadFileAsData (bytes);
        return bytes;
    }

    TempFolder box;
    std::unique_ptr<Installation> install;
    std::map<std::string, std::string> before;
};

TEST_F (DeltaFailures, AnInstalledFileEditedByTheUserIsNamedAsChanged)
{
    // Same size, other bytes; then another size.
    const auto kelvo = install->root.getChildFile ("Kelvo");
    kelvo.replaceWithData (edited (program, 7).data(), program.size());
    expectCleanFailure (apply(), updater::DeltaFailure::oldFileChanged, "The installed file Kelvo has changed.");

    kelvo.replaceWithText ("short");
    expectCleanFailure (apply(), updater::DeltaFailure::oldFileChanged, "The installed file Kelvo has changed.");

    install->root.getChildFile ("lib/a.so").replaceWithData (noise (13, 40000).data(), 40000);
    kelvo.replaceWithData (program.data(), program.size());
    expectCleanFailure (apply(), updater::DeltaFailure::oldFileChanged, "The installed file lib/a.so has changed.");
}

TEST_F (DeltaFailures, AnInstalledFileMissingOrReachedThroughALinkIsNamedAsMissing)
{
    const auto lib = install->root.getChildFile ("lib");
    lib.getChildFile ("a.so").deleteFile();
    expectCleanFailure (apply(), updater::DeltaFailure::oldFileMissing, "The installed file lib/a.so is missing.");

    // The same bytes behind a link that leaves the installation are not used.
    const auto outside = box.dir.getChildFile ("outside");
    writeTree (outside, { file ("a.so", noise (12, 40000)) });
    lib.deleteRecursively();
    fs::create_symlink (outside.getFullPathName().toStdString(), lib.getFullPathName().toStdString());
    expectCleanFailure (apply(), updater::DeltaFailure::oldFileMissing, "The installed file lib/a.so is missing.");
}

// Frames carry no checksum of their own: a changed byte in one is found by
// the rebuilt file's digest.
TEST_F (DeltaFailures, ADamagedDeltaFailsAndChangesNothing)
{
    const auto bytes = deltaBytes();
    const juce::String damaged = "The delta file is damaged (";
    const juce::String mismatch = "The rebuilt file Kelvo-Linux/readme.txt doesn't match the new release.";
    using updater::DeltaFailure;

    struct Damage { const char* name; size_t offset; bool truncate; DeltaFailure failure; juce::String messageStart; };
    const Damage damages[] {
        { "truncated in its frames", bytes.getSize() - 3, true, DeltaFailure::damaged, damaged },
        { "truncated in its header", 20, true, DeltaFailure::damaged, damaged },
        { "a byte of the manifest flipped", 60, false, DeltaFailure::damaged, damaged },
        { "a byte of the last frame flipped", bytes.getSize() - 2, false, DeltaFailure::rebuiltMismatch, mismatch },
    };

    for (const auto& damage : damages)
    {
        SCOPED_TRACE (damage.name);
        auto spoiled = bytes;

        if (damage.truncate)
            spoiled.setSize (damage.offset);
        else
            spoiled[damage.offset] = (char) (spoiled[damage.offset] ^ 0x20);

        install->delta.replaceWithData (spoiled.getData(), spoiled.getSize());
        const auto outcome = apply();
        EXPECT_EQ (outcome.failure, damage.failure) << outcome.message;
        EXPECT_TRUE (outcome.message.startsWith (damage.messageStart)) << outcome.message;
        EXPECT_TRUE (isEmptyOrAbsent (install->target));
    }

    EXPECT_EQ (install->files(), before);
}

// A frame that decodes to other bytes than the manifest names: written
// through the format's own writer, so only the digest is wrong.
TEST_F (DeltaFailures, ARebuiltFileThatDoesNotMatchFailsAndChangesNothing)
{
    updater::DeltaManifest manifest;
    ASSERT_TRUE (updater::readDeltaManifest (install->delta, manifest).wasOk());

    auto readme = std::find_if (manifest.entries.begin(), manifest.entries.end(),
                                [] (const auto& e) { return e.path == "Kelvo-Linux/readme.txt"; });
    ASSERT_EQ (readme->method, updater::DeltaMethod::whole);
    readme->sha256[0] ^= 1;

    const auto payloads = box.dir.getChildFile ("payloads");
    const auto bytes = deltaBytes();
    payloads.replaceWithData (static_cast<const char*> (bytes.getData()) + manifest.payloadStart,
                              bytes.getSize() - manifest.payloadStart);
    ASSERT_TRUE (updater::writeDelta (manifest.entries, payloads, install->delta).wasOk());

    expectCleanFailure (apply(), updater::DeltaFailure::rebuiltMismatch,
                        "The rebuilt file Kelvo-Linux/readme.txt doesn't match the new release.");
    EXPECT_EQ (install->files(), before);
}

// Only a full disk or missing rights stop the update, since the archive would
// meet them too; any other error on the way lets the archive try. The errors
// come from a preloaded shim in a child program. Files are rebuilt on several
// threads, so the one named is whichever failed first.
TEST_F (DeltaFailures, OnlyAFullDiskOrMissingRightsStopTheUpdate)
{
    const auto target = install->target.getFullPathName();

    struct Row { const char* what; juce::StringArray environment; juce::String expected; };
    const Row rows[] {
        { "a full disk", { "KELVO_FAIL_WRITE=" + target, "KELVO_FAIL_ERRNO=ENOSPC" }, "stops: Couldn't write {file}." },
        { "a full quota", { "KELVO_FAIL_WRITE=" + target, "KELVO_FAIL_ERRNO=EDQUOT" }, "stops: Couldn't write {file}." },
        { "a read-only file system", { "KELVO_FAIL_WRITE=" + target, "KELVO_FAIL_ERRNO=EROFS" }, "stops: Couldn't write {file}." },
        { "no right to write", { "KELVO_FAIL_WRITE=" + target, "KELVO_FAIL_ERRNO=EACCES" }, "stops: Couldn't write {file}." },
        { "another error writing", { "KELVO_FAIL_WRITE=" + target, "KELVO_FAIL_ERRNO=EIO" },
          "falls back: Couldn't rebuild {file}: Input/output error." },
        { "an error reading an installed file", { "KELVO_FAIL_READ=" + install->root.getFullPathName() + "/Kelvo" },
          "falls back: The installed file Kelvo can't be read." },
    };
    const juce::StringArray written { "Kelvo-Linux/Kelvo", "Kelvo-Linux/readme.txt", "Kelvo-Linux/lib/a.so" };

    const auto namesAWrittenFile = [&] (const juce::String& output, const juce::String& expected)
    {
        for (const auto& file : written)
            if (output == expected.replace ("{file}", target + "/" + file))
                return true;
        return false;
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        juce::StringArray command { "env", "LD_PRELOAD=" KELVO_FAULT_SHIM };
        command.addArray (row.environment);
        command.addArray ({ KELVO_PROBE, "delta", install->delta.getFullPathName(), install->root.getFullPathName(), target });

        const auto output = run (Command (command).withErrorInOutput()).outText();
        EXPECT_TRUE (namesAWrittenFile (output, row.expected)) << output;
        EXPECT_TRUE (isEmptyOrAbsent (install->target));
        EXPECT_EQ (install->files(), before);
    }
}

// The rebuild runs on threads of its own and reports on the caller's: the
// first report that shows bytes made cancels it, however far it got.
TEST_F (DeltaFailures, ACancelPartWayStopsTheRebuildAndChangesNothing)
{
    int calls = 0;
    double last = -1;
    const auto cancelOnceStarted = [&] (double fraction) { ++calls; last = fraction; return fraction == 0; };
    expectCleanFailure (apply (cancelOnceStarted), updater::DeltaFailure::cancelled, "Cancelled.");
    EXPECT_GE (calls, 2);
    EXPECT_GT (last, 0);
    EXPECT_EQ (install->files(), before);
}

} // namespace
} // namespace kelvo::test
