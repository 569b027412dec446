// What an update would do, as a check shows it: the offer for the release
// found, and the asset the update downloads, from a delta or the archive.

#include "PatcherHarness.h"
#include "Process.h"
#include "TempFolder.h"

#include <Updater.h>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{

// Release 1.0.0 with its archive of 1000 bytes and the delta from 0.9.0 of
// `deltaSize` bytes; both signed, so that a build pinning a key takes them.
Release releaseWithDelta (juce::int64 deltaSize)
{
    Release release;
    release.version = "1.0.0";
    release.tag = "v1.0.0";
    release.assetName = "Kelvo-1.0.0-Linux.tar.gz";
    release.downloadUrl = "http://127.0.0.1:9/Kelvo-1.0.0-Linux.tar.gz";
    release.size = 1000;
    release.signatureUrl = release.downloadUrl + ".minisig";

    DeltaAsset delta;
    delta.name = "Kelvo-0.9.0-to-1.0.0-Linux.delta";
    delta.fromVersion = "0.9.0";
    delta.toVersion = "1.0.0";
    delta.downloadUrl = "http://127.0.0.1:9/" + delta.name;
    delta.size = deltaSize;
    delta.signatureUrl = delta.downloadUrl + ".minisig";
    release.deltas.push_back (delta);
    return release;
}

} // namespace

TEST (UpdatePlan, OfferAndDownloadFollowTheInstallationAndItsVersion)
{
    TempFolder temp;
    const auto root = temp / "Kelvo";
    makeInstallation (root, "0.9.0");
    const auto missing = temp / "nowhere";

    struct Row
    {
        const char* name;
        juce::int64 deltaSize;
        juce::String installed;
        juce::File root;
        UpdateOffer offer;
        UpdateSource source;
        juce::String download;
        juce::int64 size;
    };

    const juce::String delta { "Kelvo-0.9.0-to-1.0.0-Linux.delta" }, archive { "Kelvo-1.0.0-Linux.tar.gz" };
    const Row rows[] {
        { "delta from the installed version", 300, "0.9.0", root, UpdateOffer::update, UpdateSource::delta, delta, 300 },
        { "delta no smaller than the archive", 1000, "0.9.0", root, UpdateOffer::update, UpdateSource::archive, archive, 1000 },
        { "delta from another version", 300, "v0.8.0", root, UpdateOffer::update, UpdateSource::archive, archive, 1000 },
        { "same version", 300, "1.0.0", root, UpdateOffer::upToDate, UpdateSource::archive, archive, 1000 },
        { "newer installed", 300, "1.1", root, UpdateOffer::upToDate, UpdateSource::archive, archive, 1000 },
        // Not an installation, even for a newer release: the download is still named.
        { "no installation", 300, "0.9.0", missing, UpdateOffer::noInstallation, UpdateSource::delta, delta, 300 },
    };

    for (const auto& row : rows)
    {
        const auto plan = planUpdate (releaseWithDelta (row.deltaSize), row.installed, row.root, Layout::folder);
        EXPECT_EQ (plan.offer, row.offer) << row.name;
        EXPECT_EQ (plan.source, row.source) << row.name;
        EXPECT_EQ (plan.downloadName, row.download) << row.name;
        EXPECT_EQ (plan.downloadSize, row.size) << row.name;
        EXPECT_EQ (plan.why, juce::String()) << row.name;
    }

    EXPECT_FALSE (missing.exists());
}

// An installation that this account can't change is offered only by its
// page, with the sentence naming the folder. Read-only bits do not stop root;
// the immutable flag on an entry inside does, where the file system has it.
TEST (UpdatePlan, InstallationThisAccountCannotChangeIsNotOffered)
{
    TempFolder temp;
    const auto root = temp / "Kelvo";
    makeInstallation (root, "0.9.0");
    const auto program = root.getChildFile ("Kelvo");

    program.setReadOnly (true);
    run (Command ({ "chattr", "+i", program.getFullPathName() }));
    const auto plan = planUpdate (releaseWithDelta (300), "0.9.0", root, Layout::folder);
    const auto writable = ::access (program.getFullPathName().toRawUTF8(), W_OK) == 0;
    run (Command ({ "chattr", "-i", program.getFullPathName() }));
    program.setReadOnly (false);

    if (writable)
        GTEST_SKIP() << "no way to make a file unwritable here";

    EXPECT_EQ (plan.offer, UpdateOffer::pageOnly);
    EXPECT_EQ (plan.why, "Kelvo is installed in " + root.getFullPathName()
                             + ", which your account can't change. Update it from the account that owns it, or ask your administrator.");
    EXPECT_EQ (plan.downloadName, "Kelvo-0.9.0-to-1.0.0-Linux.delta");

    EXPECT_EQ (planUpdate (releaseWithDelta (300), "0.9.0", root, Layout::folder).offer, UpdateOffer::update)
        << "changeable again once the flag is gone";
}
