// Updates with a published delta, from the lookup to the installation: the
// delta is found, downloaded and applied when it fits, and whenever it does
// not the update goes on with the whole archive and says so.
#include "Releases.h"
#include "ReleaseHost.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::test
{
namespace
{

const auto program = noise (21, 300000);
const juce::String deltaName { "Kelvo-0.8.0-to-0.9.0-Linux.delta" };
const juce::String archiveName { "Kelvo-0.9.0-Linux.tar.gz" };

// A top-level file that stays the same, one below it, one that changes.
std::vector<Item> release (const std::string& kelvo, const std::string& readme)
{
    return { file ("Kelvo-Linux/Kelvo", kelvo, 0755), file ("Kelvo-Linux/LICENSE", "the same licence\n"),
             file ("Kelvo-Linux/readme.txt", readme), folder ("Kelvo-Linux/lib"),
             file ("Kelvo-Linux/lib/a.so", noise (22, 60000), 0755) };
}

// What one update recorded: its result, every status text in order until the
// installation starts, and what the staging folder held when the fallback was
// announced.
struct Update
{
    juce::Result result = juce::Result::ok();
    juce::StringArray statuses;
    std::optional<int> stagedAtFallback;
};

enum class CancelAt
{
    never,
    firstCall, // the delta's transfer
    rebuild    // the first fraction of its rebuild
};

// An installation of 0.8.0, and 0.9.0 published on a release host with its
// archive and the delta from 0.8.0 beside it.
struct Published
{
    // `added`: files that only the new release has.
    explicit Published (const std::vector<Item>& added = {})
    {
        auto newItems = release (edited (program, 4000), "0.9.0");
        newItems.insert (newItems.end(), added.begin(), added.end());
        const auto oldArchive = pack (box.dir, "old", release (program, "0.8.0"), Packer::tar);
        const auto newArchive = pack (box.dir, "new", newItems, Packer::tar);
        install = std::make_unique<Installation> (box.dir, oldArchive, "Kelvo-Linux");
        install->staging.deleteRecursively();

        const auto fromArchive = box.dir.getChildFile ("expected");
        EXPECT_TRUE (updater::unpack (newArchive, fromArchive).wasOk());
        expected = treeListing (fromArchive.getChildFile ("Kelvo-Linux"), Times::ignored);

        EXPECT_TRUE (releaseDir.createDirectory().wasOk());
        EXPECT_TRUE (newArchive.copyFileTo (releaseDir.getChildFile (archiveName)));
        EXPECT_TRUE (makeDeltaFile (oldArchive, newArchive, delta).succeeded());
        ::setenv ("KELVO_UPDATE_URL", host.url ("/latest").toRawUTF8(), 1);
    }

    updater::Release lookUp() const
    {
        updater::Release found;
        EXPECT_TRUE (updater::fetchLatest (found, "quenbury/kelvo").wasOk());
        return found;
    }

    // The whole update, as the screen runs it, from 0.8.0. `watch` (may be
    // empty) sees every report first; false from it cancels.
    Update update (const updater::Release& found, CancelAt cancelAt = CancelAt::never,
                   const std::function<bool (const juce::String&)>& watch = {}) const
    {
        Update run;
        const auto staging = updater::stagingDirFor (install->root, updater::Layout::folder);
        bool installing = false;

        run.result = updater::updateInstallation (found, "0.8.0", install->root, updater::Layout::folder,
                                                  [&] (const juce::String& status, double)
        {
            if (watch && ! watch (status))
                return false;

            if (status.startsWith (updater::deltaFallbackStatus ({})))
                run.stagedAtFallback = staging.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*");

            installing = installing || status == "Installing...";

            if (status.isNotEmpty() && ! installing)
                run.statuses.add (status);

            const auto rebuilding = run.statuses.contains ("Rebuilding Kelvo 0.9.0 from the installed files...");
            return ! (cancelAt == CancelAt::firstCall || (cancelAt == CancelAt::rebuild && rebuilding && status.isEmpty()));
        }).result;

        return run;
    }

    // The delta is sent 64 KiB at a time, `pause` seconds apart.
    void sendDeltaSlowly (double pause) const
    {
        host.script ("{\"/download/" + deltaName + "\": {\"body_file\": " + juce::JSON::toString (delta.getFullPathName())
                     + ", \"chunk_size\": 65536, \"chunk_delay\": " + juce::String (pause) + "}}");
    }

    // Whether the rebuild has made any file yet.
    bool rebuildStarted() const
    {
        return install->staging.getChildFile ("unpacked/Kelvo-Linux/LICENSE").exists();
    }

    // The release's files, without the staging folder and the record of the
    // version the update replaced.
    std::map<std::string, std::string> installed() const
    {
        auto listing = treeListing (install->root, Times::ignored, ".kelvo-update");
        listing.erase (".kelvo-previous");
        return listing;
    }

    TempFolder box;
    juce::File releaseDir { box.dir.getChildFile ("release") };
    juce::File delta { releaseDir.getChildFile (deltaName) };
    std::unique_ptr<Installation> install;
    std::map<std::string, std::string> expected;
    ReleaseHost host { releaseDir, "v0.9.0" };
};

TEST (DeltaUpdate, TheLookupReadsTheDeltaAndPicksItForTheInstalledVersionOnly)
{
    Published published;
    const auto found = published.lookUp();
    ASSERT_EQ (found.deltas.size(), 1u);
    const auto& asset = found.deltas.front();
    EXPECT_EQ (asset.name, deltaName);
    EXPECT_EQ (asset.fromVersion, "0.8.0");
    EXPECT_EQ (asset.toVersion, "0.9.0");
    EXPECT_EQ (asset.size, published.delta.getSize());
    EXPECT_EQ (asset.sha256.length(), 64);
    EXPECT_TRUE (asset.downloadUrl.endsWith ("/download/" + deltaName));
    EXPECT_TRUE (asset.signatureUrl.isEmpty());

    struct Row { const char* installed; bool fits; };
    for (const auto& row : { Row { "0.8.0", true }, Row { " v0.8.0 ", true }, Row { "0.8", false }, Row { "0.7.0", false } })
        EXPECT_EQ (updater::deltaFor (found, row.installed).has_value(), row.fits) << row.installed;

    auto otherTarget = found;
    otherTarget.version = "0.9.1";
    EXPECT_FALSE (updater::deltaFor (otherTarget, "0.8.0").has_value());
}

TEST (DeltaUpdate, AFittingDeltaIsAllThatIsDownloaded)
{
    Published published;
    const auto run = published.update (published.lookUp());

    ASSERT_TRUE (run.result.wasOk()) << run.result.getErrorMessage();
    EXPECT_EQ (published.installed(), published.expected);
    EXPECT_EQ (published.host.downloads(), juce::StringArray (deltaName));
    EXPECT_EQ (run.statuses, juce::StringArray ({ "Checking the download...", "Rebuilding Kelvo 0.9.0 from the installed files..." }));
    EXPECT_FALSE (run.stagedAtFallback.has_value());
}

// Each way the delta can fail to fit ends installed from the whole archive,
// announced with the reason, and with nothing of the attempt left behind.
TEST (DeltaUpdate, ADeltaThatDoesNotFitFallsBackToTheWholeArchive)
{
    const juce::StringArray checked { "Checking the download..." };
    const juce::StringArray applied { "Checking the download...", "Rebuilding Kelvo 0.9.0 from the installed files..." };

    struct Row
    {
        const char* name;
        std::function<void (Published&, updater::Release&)> spoil;
        juce::StringArray deltaStatuses; // before the fallback
        juce::String why;
    };

    const Row rows[] {
        { "an installed file edited by the user",
          [] (Published& p, updater::Release&) { p.install->root.getChildFile ("Kelvo").replaceWithData (edited (program, 9).data(), program.size()); },
          applied, "The installed file Kelvo has changed." },
        { "an installed file missing",
          [] (Published& p, updater::Release&) { p.install->root.getChildFile ("lib/a.so").deleteFile(); },
          applied, "The installed file lib/a.so is missing." },
        { "a damaged delta, published as it is",
          [] (Published& p, updater::Release& r)
          {
              juce::MemoryBlock bytes;
              p.delta.loadFileAsData (bytes);
              bytes[60] = (char) (bytes[60] ^ 0x20);
              p.delta.replaceWithData (bytes.getData(), bytes.getSize());
              r = p.lookUp();
          },
          applied, "The delta file is damaged (its manifest doesn't match its checksum)." },
        { "a delta whose digest does not match",
          [] (Published&, updater::Release& r) { r.deltas.front().sha256 = juce::String::repeatedString ("0", 64); },
          checked, "The download doesn't match GitHub's checksum. Try again." },
        { "a delta that is not there",
          [] (Published& p, updater::Release&) { p.delta.deleteFile(); },
          {}, "Couldn't download " + deltaName + " (HTTP 404)." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Published published;
        auto found = published.lookUp();
        row.spoil (published, found);
        const auto run = published.update (found);

        ASSERT_TRUE (run.result.wasOk()) << run.result.getErrorMessage();
        EXPECT_EQ (published.installed(), published.expected);
        EXPECT_EQ (published.host.downloads(), juce::StringArray (deltaName, archiveName));

        const juce::StringArray archiveStatuses { updater::deltaFallbackStatus (row.why), "Checking the download...", "Unpacking..." };
        auto statuses = row.deltaStatuses;
        statuses.addArray (archiveStatuses);

        // The rebuild runs while the delta arrives: a misfit it finds before
        // the last byte stops the transfer ahead of the delta's own steps.
        if (row.deltaStatuses == applied && run.statuses == archiveStatuses)
            statuses = archiveStatuses;

        EXPECT_EQ (run.statuses, statuses);
        EXPECT_EQ (run.stagedAtFallback, std::optional<int> (0));
    }
}

// A FIFO put in place of an installed file that the delta reads would block
// an open for reading until someone writes to it: the rebuild doesn't wait,
// and the update goes on with the archive. Should the open block after all,
// the test opens the FIFO for writing itself after 20 s, so that it ends.
TEST (DeltaUpdate, AFifoAtAnInstalledFileFallsBackToTheArchiveAtOnce)
{
    Published published;
    const auto found = published.lookUp();
    const auto fifo = published.install->root.getChildFile ("lib/a.so");
    ASSERT_TRUE (fifo.deleteFile());
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);

    auto running = std::async (std::launch::async, [&] { return published.update (found); });

    if (running.wait_for (std::chrono::seconds (20)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the update waited on the FIFO";
        const int writer = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close (writer);
    }

    const auto run = running.get();
    ASSERT_TRUE (run.result.wasOk()) << run.result.getErrorMessage();
    EXPECT_EQ (published.installed(), published.expected);
    EXPECT_EQ (published.host.downloads(), juce::StringArray (deltaName, archiveName));
    EXPECT_TRUE (run.statuses.contains (updater::deltaFallbackStatus ("The installed file lib/a.so is missing.")));
}

// Cancelling the delta's transfer or its rebuild ends the update there: no
// archive, nothing changed.
TEST (DeltaUpdate, CancelDuringTheDeltaStopsWithoutTheArchive)
{
    for (const auto during : { CancelAt::firstCall, CancelAt::rebuild })
    {
        SCOPED_TRACE (during == CancelAt::firstCall ? "transfer" : "rebuild");
        Published published;
        const auto found = published.lookUp();
        const auto before = published.installed();

        const auto run = published.update (found, during);

        EXPECT_EQ (run.result.getErrorMessage(), "Cancelled.");
        EXPECT_FALSE (run.stagedAtFallback.has_value());
        EXPECT_EQ (published.host.downloads(), juce::StringArray (deltaName));
        EXPECT_EQ (published.installed(), before);
    }
}

// A delta that arrives slowly is rebuilt while it arrives: files are made
// before its transfer ends, and the tree installed is the new release. A
// cancel at that moment leaves nothing of the attempt behind. An installed
// file that does not fit is found as soon as the frame that uses it is in:
// the transfer stops there, nothing of the attempt stays, and the archive
// is taken.
TEST (DeltaUpdate, ADeltaArrivingSlowlyIsRebuiltAsItArrives)
{
    const std::vector<Item> added { file ("Kelvo-Linux/lib/sounds.bin", noise (23, 600000)) };
    enum class Then { goOn, cancel, misfit };

    for (const auto then : { Then::goOn, Then::cancel, Then::misfit })
    {
        SCOPED_TRACE ((int) then);
        Published published (added);
        published.sendDeltaSlowly (0.25);
        const auto found = published.lookUp();
        const auto before = published.installed();
        bool startedDuringTransfer = false, transferring = true;

        if (then == Then::misfit)
            published.install->root.getChildFile ("Kelvo").replaceWithData (edited (program, 9).data(), program.size());

        const auto run = published.update (found, CancelAt::never, [&] (const juce::String& status)
        {
            transferring = transferring && status.isEmpty();
            startedDuringTransfer = startedDuringTransfer || (transferring && published.rebuildStarted());
            return ! (then == Then::cancel && startedDuringTransfer);
        });

        EXPECT_FALSE (published.install->staging.exists());

        if (then == Then::goOn)
        {
            EXPECT_TRUE (startedDuringTransfer);
            ASSERT_TRUE (run.result.wasOk()) << run.result.getErrorMessage();
            EXPECT_EQ (published.installed(), published.expected);
            EXPECT_EQ (published.host.downloads(), juce::StringArray (deltaName));
        }
        else if (then == Then::cancel)
        {
            EXPECT_TRUE (startedDuringTransfer);
            EXPECT_EQ (run.result.getErrorMessage(), "Cancelled.");
            EXPECT_EQ (published.installed(), before);
            EXPECT_EQ (published.host.downloads(), juce::StringArray (deltaName));
        }
        else
        {
            ASSERT_TRUE (run.result.wasOk()) << run.result.getErrorMessage();
            EXPECT_EQ (published.installed(), published.expected);
            EXPECT_EQ (published.host.downloads(), juce::StringArray (deltaName, archiveName));
            EXPECT_EQ (run.statuses[0], updater::deltaFallbackStatus ("The installed file Kelvo has changed."));
            EXPECT_EQ (run.stagedAtFallback, std::optional<int> (0));
            EXPECT_LT (published.host.bytesSentFor ("/download/" + deltaName), published.delta.getSize());
        }
    }
}

// A release built for two machines: its arm64 archive, listed first, and its
// arm64 delta (the real one, only renamed) are passed over; the x86_64
// archive is what is downloaded and installed.
TEST (DeltaUpdate, TheArchiveAndDeltaOfAnotherMachineAreNeverTaken)
{
#if ! defined (__x86_64__)
    GTEST_SKIP() << "the release's names are chosen for an x86_64 machine";
#endif
    Published published;
    const auto rename = [&published] (const juce::File& from, const juce::String& to)
    {
        return from.moveFileTo (published.releaseDir.getChildFile (to));
    };

    const auto arm = pack (published.box.dir, "arm", release ("arm64 program", "0.9.0 for arm64"), Packer::tar);
    ASSERT_TRUE (arm.copyFileTo (published.releaseDir.getChildFile ("Kelvo-0.9.0-Linux-arm64.tar.gz")));
    ASSERT_TRUE (rename (published.delta, "Kelvo-0.8.0-to-0.9.0-Linux-arm64.delta"));
    ASSERT_TRUE (rename (published.releaseDir.getChildFile (archiveName), "Kelvo-0.9.0-Linux-x86_64.tar.gz"));

    const auto found = published.lookUp();
    EXPECT_EQ (found.assetName, "Kelvo-0.9.0-Linux-x86_64.tar.gz");
    EXPECT_TRUE (found.deltas.empty());

    const auto run = published.update (found);
    ASSERT_TRUE (run.result.wasOk()) << run.result.getErrorMessage();
    EXPECT_EQ (published.installed(), published.expected);
    EXPECT_EQ (published.host.downloads(), juce::StringArray ("Kelvo-0.9.0-Linux-x86_64.tar.gz"));
}

} // namespace
} // namespace kelvo::test
