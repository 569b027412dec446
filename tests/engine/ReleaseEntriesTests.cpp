// What comes out of a release, whichever way it came (tar, zip, delta): run by
// root, entries of the installation's owner and without set-id bits, never a
// device or FIFO, and never a full disk. And only Kelvo holds an update back,
// not the installation's KelvoMCP kept running by an AI application.
#include "Releases.h"
#include "ReleaseHost.h"
#include "SmallDisk.h"
#include "Waiting.h"

#include <atomic>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kelvo::test
{
namespace
{

const juce::String deltaName { "Kelvo-0.8.0-to-0.9.0-Linux.delta" };
constexpr unsigned buildAccount = 4242; // the ids every entry of the archive records
constexpr unsigned installOwner = 4343; // the installation's owner

enum class Way { tar, zip, delta };

const char* nameOf (Way way)
{
    return way == Way::tar ? "tar" : way == Way::zip ? "zip" : "delta";
}

mode_t currentUmask()
{
    const auto mask = umask (022);
    umask (mask);
    return mask;
}

std::vector<Item> oldRelease()
{
    return { file ("Kelvo-Linux/Kelvo", "Kelvo 0.8.0", 0755), file ("Kelvo-Linux/readme.txt", "0.8.0\n"),
             folder ("Kelvo-Linux/lib"), file ("Kelvo-Linux/lib/a.so", noise (41, 40000), 0755) };
}

// The new release: a set-user-ID and a set-group-ID program among the rest,
// and whatever `extra` adds.
std::vector<Item> newRelease (const std::vector<Item>& extra = {})
{
    std::vector<Item> items { file ("Kelvo-Linux/Kelvo", "Kelvo 0.9.0", 0755), file ("Kelvo-Linux/readme.txt", "0.9.0\n"),
                              folder ("Kelvo-Linux/lib"), file ("Kelvo-Linux/lib/a.so", noise (42, 40000), 0755),
                              folder ("Kelvo-Linux/bin", 01777), file ("Kelvo-Linux/bin/helper", "helper", 04755),
                              file ("Kelvo-Linux/bin/grouped", "grouped", 02755) };
    items.insert (items.end(), extra.begin(), extra.end());
    return items;
}

// Packs the tree in `source` as a build account would: with the real tar (its
// entries recording uid and gid 4242) or zip.
juce::File packTree (const juce::File& source, const juce::File& archive, Packer packer)
{
    const auto ids = juce::String (buildAccount);
    const auto made = packer == Packer::tar
        ? run (Command ({ "tar", "--owner=" + ids, "--group=" + ids, "--numeric-owner", "-czf", archive.getFullPathName(),
                          "-C", source.getFullPathName(), "." }))
        : run (Command ({ "zip", "-q", "-r", "-y", archive.getFullPathName(), "." }).inFolder (source));
    EXPECT_TRUE (made.succeeded()) << made.err;
    return archive;
}

// An installation of 0.8.0 owned by installOwner (when run by root), and 0.9.0
// published on a release host: its archive, and for a delta the delta too.
struct Published
{
    explicit Published (Way way, const juce::File& installIn, const std::function<void (const juce::File&)>& addToNew = {},
                        const std::vector<Item>& extra = {})
    {
        const auto packer = way == Way::zip ? Packer::zip : Packer::tar;
        const auto oldArchive = pack (box.dir, "old", oldRelease(), Packer::tar);
        const auto source = box.dir.getChildFile ("src-new");
        writeTree (source, newRelease (extra));

        if (addToNew)
            addToNew (source);

        const auto archiveName = juce::String ("Kelvo-0.9.0-Linux") + (packer == Packer::zip ? ".zip" : ".tar.gz");
        EXPECT_TRUE (releaseDir.createDirectory().wasOk());
        const auto newArchive = packTree (source, releaseDir.getChildFile (archiveName), packer);

        if (way == Way::delta)
            EXPECT_TRUE (makeDeltaFile (oldArchive, newArchive, releaseDir.getChildFile (deltaName)).succeeded());

        install = std::make_unique<Installation> (installIn, oldArchive, "Kelvo-Linux");
        install->staging.deleteRecursively();

        if (geteuid() == 0)
            EXPECT_TRUE (run (Command ({ "chown", "-R", juce::String (installOwner) + ":" + juce::String (installOwner),
                                         install->root.getFullPathName() })).succeeded());

        before = installed();
        ::setenv ("KELVO_UPDATE_URL", host.url ("/latest").toRawUTF8(), 1);
    }

    // The whole update from 0.8.0; the status texts until it installs.
    juce::Result update (juce::StringArray& statuses, const std::function<bool (const juce::String&)>& onStatus = {}) const
    {
        updater::Release found;

        if (const auto looked = updater::fetchLatest (found, "quenbury/kelvo"); looked.failed())
            return looked;

        return updater::updateInstallation (found, "0.8.0", install->root, updater::Layout::folder,
                                            [&] (const juce::String& status, double)
        {
            if (status.isNotEmpty())
                statuses.add (status);

            return ! onStatus || onStatus (status);
        }).result;
    }

    std::map<std::string, std::string> installed() const { return treeListing (install->root, Times::ignored); }

    TempFolder box;
    juce::File releaseDir { box.dir.getChildFile ("release") };
    std::unique_ptr<Installation> install;
    std::map<std::string, std::string> before;
    ReleaseHost host { releaseDir, "v0.9.0" };
};

bool isRoot()
{
    return geteuid() == 0;
}

unsigned modeOf (const juce::File& f)
{
    struct stat info {};
    return lstat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (unsigned) (info.st_mode & 07777) : 0u;
}

// Every entry below `root` and the ids and mode bits it has.
struct Entry { std::string path; uid_t user; gid_t group; mode_t mode; };

std::vector<Entry> entriesBelow (const juce::File& root)
{
    std::vector<Entry> entries;

    for (const auto& e : fs::recursive_directory_iterator (root.getFullPathName().toStdString()))
    {
        struct stat info {};
        lstat (e.path().c_str(), &info);
        entries.push_back ({ e.path().lexically_relative (root.getFullPathName().toStdString()).string(),
                             info.st_uid, info.st_gid, info.st_mode });
    }

    return entries;
}

} // namespace

// The archive's entries record uid 4242; whichever way the release comes,
// what is installed belongs to the installation's owner, and no set-user-ID,
// set-group-ID or sticky bit survives: a 4755 program is installed as 755.
TEST (ReleaseEntries, BelongToTheInstallationsOwnerWithoutSetIdBits)
{
    if (! isRoot())
        GTEST_SKIP() << "not root: the owners of what a root update installs are not tested";

    for (const auto way : { Way::tar, Way::zip, Way::delta })
    {
        SCOPED_TRACE (nameOf (way));
        TempFolder place;
        Published published (way, place.dir);
        juce::StringArray statuses;
        const auto updated = published.update (statuses);
        ASSERT_TRUE (updated.wasOk()) << updated.getErrorMessage();
        EXPECT_EQ (statuses.contains ("Rebuilding Kelvo 0.9.0 from the installed files..."), way == Way::delta) << statuses.joinIntoString ("|");

        const auto root = published.install->root;
        EXPECT_EQ (root.getChildFile ("Kelvo").loadFileAsString(), "Kelvo 0.9.0");
        const auto entries = entriesBelow (root);
        EXPECT_GE (entries.size(), 6u);

        for (const auto& entry : entries)
        {
            EXPECT_EQ (entry.user, installOwner) << entry.path;
            EXPECT_EQ (entry.group, installOwner) << entry.path;
            EXPECT_EQ (entry.mode & 07000, 0u) << entry.path;
        }

        const auto umaskBits = currentUmask();
        EXPECT_EQ (modeOf (root.getChildFile ("bin/helper")), 0755u & ~umaskBits);
        EXPECT_EQ (modeOf (root.getChildFile ("bin/grouped")), 0755u & ~umaskBits);
        EXPECT_EQ (modeOf (root.getChildFile ("bin")), 0777u & ~umaskBits);
    }
}

// A release that verifies but holds a device node or a FIFO is refused with
// a sentence that names the entry, and nothing is installed.
TEST (ReleaseEntries, DevicesAndFifosAreRefusedBeforeAnythingIsInstalled)
{
    struct Row { const char* what; mode_t kind; bool needsRoot; };
    const Row rows[] {
        { "a FIFO", S_IFIFO, false },
        { "a character device", S_IFCHR, true },
        { "a block device", S_IFBLK, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

        if (row.needsRoot && ! isRoot())
        {
            std::cout << "not root: " << row.what << " can't be made, so its refusal is not tested\n";
            continue;
        }

        TempFolder place;
        Published published (Way::tar, place.dir, [&row] (const juce::File& source)
        {
            const auto node = source.getChildFile ("Kelvo-Linux/dev/node");
            node.getParentDirectory().createDirectory();
            ASSERT_EQ (mknod (node.getFullPathName().toRawUTF8(), row.kind | 0666, makedev (1, 3)), 0) << std::strerror (errno);
        });

        juce::StringArray statuses;
        EXPECT_EQ (published.update (statuses).getErrorMessage(),
                   "The download holds Kelvo-Linux/dev/node, which is neither a file, a folder nor a link. Nothing was changed.");
        EXPECT_EQ (published.installed(), published.before);
    }
}

// On a disk of 64 MiB that holds the installation, a release that unpacks to
// 192 MiB of zeros (a few hundred KB packed): the update stops before the
// free space falls below the reserve (10 % of the disk), says why, and leaves
// the installation as it was and no staging folder.
TEST (ReleaseEntries, AnUpdateNeverFillsTheDisk)
{
    TempFolder box;
    SmallDisk disk (box / "disk", "64m");

    if (! disk.mounted)
        GTEST_SKIP() << "can't mount a tmpfs here (" << disk.why << "): the disk's reserve is not tested";

    struct statvfs info {};
    ASSERT_EQ (statvfs (disk.folder.getFullPathName().toRawUTF8(), &info), 0);
    const auto reserve = (juce::int64) info.f_blocks * (juce::int64) info.f_frsize / 10;

    for (const auto way : { Way::tar, Way::zip, Way::delta })
    {
        SCOPED_TRACE (nameOf (way));
        const auto place = disk.folder.getChildFile (nameOf (way));
        Published published (way, place, [] (const juce::File& source)
        {
            const auto zeros = source.getChildFile ("Kelvo-Linux/lib/zeros.bin");
            zeros.create();
            fs::resize_file (zeros.getFullPathName().toStdString(), 192u << 20);
        });

        // The lowest free space while the update runs, looked at every 2 ms.
        std::atomic<bool> running { true };
        std::atomic<juce::int64> lowest { std::numeric_limits<juce::int64>::max() };
        std::thread watcher ([&]
        {
            while (running)
            {
                struct statvfs now {};

                if (statvfs (disk.folder.getFullPathName().toRawUTF8(), &now) == 0)
                    lowest = std::min (lowest.load(), (juce::int64) now.f_bavail * (juce::int64) now.f_frsize);

                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });

        juce::StringArray statuses;
        const auto updated = published.update (statuses);
        running = false;
        watcher.join();

        EXPECT_TRUE (updated.getErrorMessage().startsWith ("There isn't enough space on the disk to unpack Kelvo 0.9.0: it needed "))
            << updated.getErrorMessage();
        EXPECT_TRUE (updated.getErrorMessage().endsWith (" are free.")) << updated.getErrorMessage();
        EXPECT_GE (lowest.load(), reserve);
        EXPECT_EQ (published.installed(), published.before);
        EXPECT_FALSE (published.install->staging.exists());
        // The delta's rebuild finds the disk too small whenever its manifest
        // is in, during the transfer or after it, and stops the update: the
        // archive is never fetched.
        const auto fetched = published.host.downloads();
        EXPECT_EQ (fetched.contains (deltaName), way == Way::delta) << fetched.joinIntoString (" ");
        EXPECT_EQ (fetched.size(), 1) << fetched.joinIntoString (" ");
        place.deleteRecursively();
    }
}

// An AI application keeps the installation's KelvoMCP running, its input held
// open: the update does not wait for it, and the bridge, swapped under it,
// still answers. A running Kelvo holds the update back as before.
TEST (ReleaseEntries, OnlyKelvoHoldsAnUpdateBack)
{
    TempFolder place;
    Published published (Way::tar, place.dir, {}, { file ("Kelvo-Linux/KelvoMCP", "the new bridge", 0755) });
    const auto root = published.install->root;
    const auto bridge = root.getChildFile ("KelvoMCP");
    ASSERT_TRUE (juce::File (KELVO_MCP_PATH).copyFileTo (bridge));
    bridge.setExecutePermission (true);

    TempFolder home;
    Child running (Command (juce::StringArray (bridge.getFullPathName())).withHome (home.dir), Child::Streams::pipes);
    ASSERT_TRUE (waitUntil ([&] { return ! juce::File ("/proc/" + juce::String (running.pid()) + "/exe").getLinkedTarget().getFullPathName().isEmpty(); }, 5000, 20));

    juce::StringArray statuses;
    const auto updated = published.update (statuses);
    ASSERT_TRUE (updated.wasOk()) << updated.getErrorMessage();
    EXPECT_FALSE (statuses.contains (updater::kelvoRunningStatus())) << statuses.joinIntoString ("|");
    EXPECT_EQ (bridge.loadFileAsString(), "the new bridge");

    ASSERT_TRUE (running.writeLine (R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    const auto pong = juce::JSON::parse (juce::String (running.readLine (5000)));
    EXPECT_EQ (pong["id"], juce::var (1));
    EXPECT_TRUE (pong["result"].isObject()) << juce::JSON::toString (pong, true);

    // Kelvo itself: the update waits for it (and is cancelled here).
    TempFolder next;
    Published again (Way::tar, next.dir);
    const auto kelvo = again.install->root.getChildFile ("Kelvo");
    ASSERT_TRUE (juce::File ("/bin/sleep").copyFileTo (kelvo));
    kelvo.setExecutePermission (true);
    Child daw (Command ({ kelvo.getFullPathName(), "30" }));
    ASSERT_TRUE (waitUntil ([&] { return ! updater::programsRunningFrom (again.install->root).empty(); }, 5000, 20));
    again.before = again.installed();

    juce::StringArray waited;
    const auto held = again.update (waited, [] (const juce::String& status) { return status != updater::kelvoRunningStatus(); });
    EXPECT_EQ (held.getErrorMessage(), "Cancelled.");
    EXPECT_TRUE (waited.contains (updater::kelvoRunningStatus()));
    EXPECT_EQ (again.installed(), again.before);
}

} // namespace kelvo::test
