// Tests an inner piece of the engine too, prepareRelease, through EngineTesting.h.
// The engine built with a release key pinned: the signature travels with the
// archive, and verify accepts only the pinned key's signature of these bytes.

#include "PatcherHarness.h"
#include "Minisign.h"

#include <ReleaseHistory.h>
#include <Installation.h>
#include <Updater.h>
#include <EngineTesting.h>

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{

// The same refusal sentence the screen shows; verify and the other signature checks return it as
// their error message.
const juce::String notSigned { "This download isn't signed by Kelvo's developers, so it was not installed." };

// Drives the engine functions directly, without the screen: the next version's archive sits where
// its signature is written, and downloads go to a staging target elsewhere.
class SignedRelease : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (makeReleaseArchive (archive, KELVO_NEXT_VERSION));
    }

    // The record a lookup gives for `archive`, with a published signature.
    Release published() const
    {
        // Size and digest come from the archive itself, so those checks pass and each row's
        // outcome rests on the signature and on the record fields it edits; the two addresses only
        // have to be present for verify, and the download tests replace them with the host's.
        Release release;
        release.version = KELVO_NEXT_VERSION;
        release.assetName = archive.getFileName();
        release.downloadUrl = "http://127.0.0.1:1/unused";
        release.size = archive.getSize();
        release.sha256 = juce::SHA256 (archive).toHexString();
        release.signatureUrl = "http://127.0.0.1:1/unused.minisig";
        return release;
    }

    // Signs the archive with the pinned key, serves both from a release host
    // and looks the release up there.
    void publishSignedAndLookUp (Release& release)
    {
        // Each call signs again with the pinned key and starts a new host in place of any earlier
        // one, so requests and downloads counted afterwards belong to this call alone.
        ASSERT_TRUE (sign (pinned, archive, signature, Signing::prehashed));
        host.emplace (releaseDir, "v" KELVO_NEXT_VERSION);
        lookUpAt (*host);
        // fetchLatest fills the record from the host, signature address included; an ASSERT here
        // returns only from the helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE (fetchLatest (release, "quenbury/kelvo").wasOk());
    }

    TempFolder temp;
    KeyPair pinned { pinnedKeyPair() };
    juce::File releaseDir { temp.dir.getChildFile ("release") };
    juce::File archive { releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz") };
    juce::File signature { releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig") };
    // Downloads land in a staging folder apart from releaseDir, so a signature found beside the
    // target must have been downloaded rather than read from the release folder.
    juce::File target { temp.dir.getChildFile ("staging/Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz") };
    std::optional<ReleaseHost> host;
};

TEST_F (SignedRelease, VerifyAcceptsOnlyThePinnedKeysSignatureOfTheArchive)
{
    const auto otherKeys = makeKeyPair (temp.dir.getChildFile ("other"));
    const auto otherFile = temp.dir.getChildFile ("other.tar.gz");
    ASSERT_TRUE (makeReleaseArchive (otherFile, "6.6.6"));

    // An empty message marks a row that verify must accept; every other row must be refused with
    // exactly the given sentence.
    struct Row { const char* name; std::function<void (Release&)> prepare; juce::String message; };
    // Both minisign algorithms pass: ED signs a prehash of the file, Ed the file itself. The
    // trusted comment must name the record's version and file; extra fields and a tab between
    // fields still pass.
    const Row rows[] {
        { "prehashed (ED)",           [&] (Release&) { sign (pinned, archive, signature, Signing::prehashed); }, {} },
        { "legacy (Ed)",              [&] (Release&) { sign (pinned, archive, signature, Signing::legacy); }, {} },
        { "no signature published",   [&] (Release& r) { sign (pinned, archive, signature, Signing::prehashed); r.signatureUrl = {}; }, notSigned },
        { "signature file missing",   [&] (Release&) { signature.deleteFile(); }, notSigned },
        { "another key",              [&] (Release&) { sign (otherKeys, archive, signature, Signing::prehashed); }, notSigned },
        { "other bytes",              [&] (Release&) { sign (pinned, otherFile, signature, Signing::legacy, releaseComment (KELVO_NEXT_VERSION, archive.getFileName())); }, notSigned },
        // The trusted comment names the release it was signed for.
        { "extra fields in the comment", [&] (Release&) { sign (pinned, archive, signature, Signing::prehashed,
                                                                "build:42 version:" KELVO_NEXT_VERSION "\tfile:Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz channel:stable"); }, {} },
        { "signed for another version", [&] (Release&) { sign (pinned, archive, signature, Signing::prehashed, releaseComment ("0.7.0", archive.getFileName())); }, notSigned },
        { "signed for another file",  [&] (Release&) { sign (pinned, archive, signature, Signing::legacy, releaseComment (KELVO_NEXT_VERSION, "Kelvo-" KELVO_NEXT_VERSION "-Linux.zip")); }, notSigned },
        { "asset renamed",            [&] (Release& r) { sign (pinned, archive, signature, Signing::prehashed); r.assetName = "Kelvo-0.9.1-Linux.tar.gz"; }, notSigned },
        { "record of another version", [&] (Release& r) { sign (pinned, archive, signature, Signing::prehashed); r.version = "99.0.0"; }, notSigned },
        { "no version field",         [&] (Release&) { sign (pinned, archive, signature, Signing::prehashed, "file:Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz"); }, notSigned },
        { "minisign's default comment", [&] (Release&) { sign (pinned, archive, signature, Signing::prehashed, {}); }, notSigned },
        { "trusted comment tampered", [&] (Release&) { sign (pinned, archive, signature, Signing::prehashed);
                                                       // Changing a value inside the trusted comment line
                                                       // keeps the file well-formed, but it no longer
                                                       // matches its global signature.
                                                       editLines (signature, [] (auto& l) { l.set (2, l[2].replace ("1700000000", "1900000000")); }); },
          notSigned },
        { "truncated",                [&] (Release&) { sign (pinned, archive, signature, Signing::prehashed);
                                                       // Only the first 120 characters remain, so the
                                                       // header survives and the signature lines are cut
                                                       // short.
                                                       signature.replaceWithText (signature.loadFileAsString().substring (0, 120), false, false, "\n"); },
          notSigned },
        { "garbage",                  [&] (Release&) { signature.replaceWithText ("<html>Not Found</html>"); }, notSigned },
        // Size and digest come first.
        { "digest differs",           [&] (Release& r) { sign (pinned, archive, signature, Signing::prehashed); r.sha256 = juce::String::repeatedString ("0", 64); },
          "The download doesn't match GitHub's checksum. Try again." },
    };

    for (const auto& row : rows)
    {
        // Each row starts from a fresh record; only the signature file carries over between rows,
        // and every row either writes it again or deletes it.
        auto release = published();
        row.prepare (release);
        // verify gets the archive on disk and, as the missing-file row shows, reads its signature
        // from beside it.
        EXPECT_EQ (verify (release, archive).getErrorMessage(), row.message) << row.name;
    }
}

TEST_F (SignedRelease, OnlyAReleaseWithoutSignatureIsRefusedBeforeTheDownload)
{
    auto release = published();
    // Only whether a signature address is present is checked here, before anything is fetched;
    // whether that signature holds is left to verify.
    EXPECT_TRUE (checkSignaturePublished (release).wasOk());
    release.signatureUrl = {};
    EXPECT_EQ (checkSignaturePublished (release).getErrorMessage(), notSigned);
}

TEST_F (SignedRelease, TheSignatureFollowsTheArchiveWithTheSameRequest)
{
    Release release;
    ASSERT_NO_FATAL_FAILURE (publishSignedAndLookUp (release));
    // The lookup places the signature in the archive's download folder, under the archive's name
    // with .minisig added.
    EXPECT_EQ (release.signatureUrl, host->url ("/download/Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig"));

    const auto result = download (release, target, {});
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    // The signature is saved byte for byte next to the downloaded archive under its published
    // name, and verify then accepts the pair.
    EXPECT_EQ (target.getSiblingFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig").loadFileAsString(), signature.loadFileAsString());
    EXPECT_TRUE (verify (release, target).wasOk());

    const auto requests = host->requests();
    // Three requests, in order: the lookup's, the archive's, then the signature's.
    ASSERT_EQ (requests.size(), 3);
    const auto archiveRequest = requests[1];
    const auto signatureRequest = requests[2];
    EXPECT_EQ (archiveRequest["path"].toString(), "/download/Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz");
    EXPECT_EQ (signatureRequest["path"].toString(), "/download/Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig");
    // The signature goes out with this client name and an Accept header asking for raw bytes.
    EXPECT_EQ (signatureRequest["headers"]["User-Agent"].toString(), "Kelvo-Patcher");
    EXPECT_EQ (signatureRequest["headers"]["Accept"].toString(), "application/octet-stream");
}

TEST_F (SignedRelease, SignatureDownloadFailuresAndCancelEndTheDownload)
{
    Release release;
    ASSERT_NO_FATAL_FAILURE (publishSignedAndLookUp (release));
    const auto signatureTarget = target.getSiblingFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig");

    // The archive is one chunk, so its one progress call comes first and the
    // signature's call is the second: refusing it cancels the whole download.
    int calls = 0;
    // The archive arrives in one chunk, so the callback runs with calls at 1 (1 < 2, go on) and
    // then at 2 for the signature (2 < 2 is false, cancel); neither the archive nor a partial
    // signature may remain.
    EXPECT_EQ (download (release, target, [&] (double) { return ++calls < 2; }).getErrorMessage(), "Cancelled.");
    EXPECT_EQ (calls, 2);
    EXPECT_FALSE (target.exists());
    EXPECT_FALSE (signatureTarget.exists());

    // A published signature that the host cannot deliver.
    release.signatureUrl = host->url ("/download/gone.minisig");
    // A 404 on the signature fails the whole download, names the signature's file in the message
    // and leaves no signature file behind.
    EXPECT_EQ (download (release, target, {}).getErrorMessage(), "Couldn't download Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig (HTTP 404).");
    EXPECT_FALSE (signatureTarget.exists());

    // A signature address of another scheme is refused like the archive's.
    SilentListener listener;
    // The listener only records whether anything connects; a gopher address pointing at it must be
    // turned down without any connection.
    release.signatureUrl = "gopher://127.0.0.1:" + juce::String (listener.port()) + "/_x";
    EXPECT_EQ (download (release, target, {}).getErrorMessage(), "Couldn't download Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig.");
    EXPECT_FALSE (signatureTarget.exists());
    EXPECT_FALSE (listener.hasBeenConnectedTo());

    // A signature that never ends is stopped at 64 KiB, with or without a
    // declared length.
    for (const auto& [path, reply] : { std::pair { "/endless.minisig", R"({"endless":true})" },
                                       std::pair { "/endless-declared.minisig", R"({"endless":true,"length":1048576})" } })
    {
        // Both replies stream without end, and the second also declares 1048576 bytes, so neither
        // a missing nor an oversized declared length lets the signature run past the cap.
        SCOPED_TRACE (reply);
        host->script (juce::String ("{\"") + path + "\":" + reply + "}");
        release.signatureUrl = host->url (path);
        EXPECT_EQ (download (release, target, {}).getErrorMessage(),
                   "The download of Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig was larger than published, so it was stopped.");
        EXPECT_FALSE (signatureTarget.exists());
        const auto sent = host->bytesSentFor (path);
        // More than 64 KiB sent shows the reply really went past the cap; under 32 MiB shows the
        // download stopped reading instead of running on.
        EXPECT_GT (sent, 64 * 1024);
        EXPECT_LT (sent, 32 * 1024 * 1024);
    }
}

// A delta is taken only with the pinned key's signature; one signed by
// another key is refused like an archive would be, and the update goes on
// with the whole archive. Either way the installation ends at the next release.
TEST_F (SignedRelease, ADeltaNeedsThePinnedKeysSignatureOrTheArchiveIsTaken)
{
    const auto oldArchive = temp.dir.getChildFile ("Kelvo-0.8.0-Linux.tar.gz");
    const auto delta = releaseDir.getChildFile ("Kelvo-0.8.0-to-" KELVO_NEXT_VERSION "-Linux.delta");
    const auto deltaSignature = releaseDir.getChildFile (delta.getFileName() + ".minisig");
    ASSERT_TRUE (makeReleaseArchive (oldArchive, "0.8.0"));
    ASSERT_TRUE (makeReleaseDelta (oldArchive, archive, delta));
    const auto otherKeys = makeKeyPair (temp.dir.getChildFile ("other"));

    // Each row gives the key that signs the delta, the files the host must see downloaded in
    // order, and the status texts expected before installing begins.
    struct Row { const char* name; KeyPair keys; juce::StringArray downloads; juce::StringArray statuses; };
    // With another key the delta and its signature are fetched and refused, the fallback status
    // quotes the refusal, and then the whole archive and its signature are fetched.
    const Row rows[] {
        { "signed with the pinned key", pinned, { delta.getFileName(), deltaSignature.getFileName() },
          { "Checking the download...", "Rebuilding Kelvo " KELVO_NEXT_VERSION " from the installed files..." } },
        { "signed with another key", otherKeys,
          { delta.getFileName(), deltaSignature.getFileName(), archive.getFileName(), signature.getFileName() },
          { "Checking the download...", deltaFallbackStatus (notSigned), "Checking the download...", "Unpacking..." } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_TRUE (sign (row.keys, delta, deltaSignature, Signing::prehashed));
        // Every row starts from a new 0.8.0 installation, so the second row gains nothing from the
        // first row's update.
        TempFolder place;
        const auto root = place.dir.getChildFile ("Kelvo");
        makeInstallation (root, "0.8.0");

        Release release;
        // Looking up again for each row also starts a new host, so host->downloads lists only this
        // row's fetches.
        ASSERT_NO_FATAL_FAILURE (publishSignedAndLookUp (release));
        // The lookup must offer a delta from 0.8.0, or the delta path would never be exercised.
        ASSERT_TRUE (deltaFor (release, "0.8.0").has_value());

        // The status texts until the installation starts.
        juce::StringArray statuses;
        const auto updated = updateInstallation (release, "0.8.0", root, Layout::folder, [&] (const juce::String& status, double)
        {
            // Empty statuses and the installing text are left out, so the list holds only the
            // steps before installing.
            if (status.isNotEmpty() && status != "Installing...")
                statuses.add (status);

            return true;
        }).result;

        ASSERT_TRUE (updated.wasOk()) << updated.getErrorMessage();
        // Both paths must end with the next version's engine file in place.
        EXPECT_EQ (root.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_NEXT_VERSION);
        EXPECT_EQ (statuses, row.statuses);

        EXPECT_EQ (host->downloads(), row.downloads);
    }
}

// The archive unpacks as it arrives, but an archive that turns out signed by
// another key leaves nothing of what was unpacked.
TEST_F (SignedRelease, AnArchiveSignedByAnotherKeyLeavesNoUnpackedTree)
{
    Release release;
    ASSERT_NO_FATAL_FAILURE (publishSignedAndLookUp (release));
    // The archive is signed again with another key after the lookup; its bytes, and so its
    // recorded size and digest, stay the same, so only the signature can fail.
    ASSERT_TRUE (sign (makeKeyPair (temp.dir.getChildFile ("other")), archive, signature, Signing::prehashed));

    TempFolder place;
    const auto staging = place.dir.getChildFile (".kelvo-update");
    ASSERT_TRUE (staging.createDirectory().wasOk());
    juce::StringArray statuses;
    const auto prepared = prepareRelease (release, "0.8.0", place.dir, staging, [&] (const juce::String& status, double)
    {
        if (status.isNotEmpty())
            statuses.add (status);

        return true;
    });

    EXPECT_EQ (prepared.getErrorMessage(), notSigned);
    // Only the checking step is reported before the refusal, with no unpacking status, and nothing
    // unpacked is left inside staging.
    EXPECT_EQ (statuses, juce::StringArray ({ "Checking the download..." }));
    EXPECT_FALSE (staging.getChildFile ("unpacked").exists());
}

// What another user could reach inside `root` (itself reachable): entries
// whose every folder on the way lets others in.
std::set<std::string> reachableDangers (const juce::File& root)
{
    namespace fs = std::filesystem;
    std::set<std::string> found;
    std::error_code error;
    const fs::path top (root.getFullPathName().toStdString());

    // The walk stops quietly at its first error and returns what it found so far;
    // recursive_directory_iterator does not go into symlinked folders by default.
    for (auto it = fs::recursive_directory_iterator (top, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
    {
        struct stat info {};

        // lstat looks at the entry itself rather than any link target; an entry that is gone by
        // the time it is checked is skipped.
        if (lstat (it->path().c_str(), &info) != 0)
            continue;

        bool reachable = true;

        // Climbs from the entry's folder up to and including root, stopping before root's parent,
        // and requires each folder to grant others search permission; under a 0700 staging folder
        // every entry fails at that folder and is not counted.
        for (auto folder = it->path().parent_path(); reachable && folder != top.parent_path(); folder = folder.parent_path())
        {
            struct stat folderInfo {};
            reachable = lstat (folder.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & S_IXOTH) != 0;
        }

        // A danger is a block or character device, or any entry with the set-user-ID or
        // set-group-ID bit (06000); it is recorded by its path relative to root.
        if (reachable && (S_ISBLK (info.st_mode) || S_ISCHR (info.st_mode) || (info.st_mode & 06000) != 0))
            found.insert (it->path().lexically_relative (top).string());
    }

    return found;
}

// Run by root, a release whose signature does not verify begins with a
// set-user-ID and a set-group-ID program and two device nodes open to all,
// then several MiB that come slowly. tar unpacks them while they arrive, but
// into a staging folder that only its owner may enter: watched every few
// milliseconds, nothing set-id or device is ever within another user's reach,
// and the update fails with the signature's sentence.
TEST_F (SignedRelease, NothingUncheckedIsWithinAnotherUsersReach)
{
    // Only root can make device nodes and own the files of a root-run update, so the test is
    // skipped for other users.
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: device nodes and the owners of a root update can't be made, so this is not tested";

    const auto source = temp.dir.getChildFile ("source");
    const auto top = source.getChildFile ("Kelvo-Linux");
    ASSERT_TRUE (top.getChildFile ("bin").createDirectory().wasOk());
    ASSERT_TRUE (top.getChildFile ("dev").createDirectory().wasOk());
    ASSERT_TRUE (top.getChildFile ("lib").createDirectory().wasOk());

    struct Node { const char* path; mode_t mode; dev_t device; };
    // Two set-id programs and two device nodes open to everyone; they are listed first so they sit
    // at the start of the slow stream.
    const Node nodes[] { { "bin/su", S_IFREG | 04755, 0 }, { "bin/sg", S_IFREG | 02755, 0 },
                         { "dev/disk", S_IFBLK | 0666, makedev (7, 0) }, { "dev/memory", S_IFCHR | 0666, makedev (1, 1) } };
    juce::StringArray members;

    for (const auto& node : nodes)
    {
        const auto path = top.getChildFile (node.path).getFullPathName();
        ASSERT_EQ (mknod (path.toRawUTF8(), node.mode, node.device), 0) << path;
        // mknod's mode is reduced by the umask, so chmod sets the exact set-id and 0666 bits
        // again.
        ASSERT_EQ (chmod (path.toRawUTF8(), node.mode & 07777), 0);
        members.add ("Kelvo-Linux/" + juce::String (node.path));
    }

    // A fixed seed gives the same 6 MiB (6 << 20 bytes) on every run, and random bytes barely
    // compress, so the gzip archive stays close to that size.
    juce::Random random (5);
    juce::MemoryBlock noise (6 << 20);
    random.fillBitsRandomly (noise.getData(), noise.getSize());
    ASSERT_TRUE (top.getChildFile ("lib/noise.bin").replaceWithData (noise.getData(), noise.getSize()));
    ASSERT_TRUE (top.getChildFile ("Kelvo").replaceWithText ("Kelvo"));
    members.addArray ({ "Kelvo-Linux/Kelvo", "Kelvo-Linux/lib/noise.bin" });

    // Naming the members explicitly fixes their order in the archive, with the special entries
    // first.
    juce::StringArray tarCommand { "tar", "-czf", archive.getFullPathName(), "-C", source.getFullPathName() };
    tarCommand.addArray (members);
    ASSERT_TRUE (run (Command (tarCommand)).succeeded());
    // Signed by a key other than the pinned one, so the update must end in refusal.
    ASSERT_TRUE (sign (makeKeyPair (temp.dir.getChildFile ("other")), archive, signature, Signing::prehashed));

    host.emplace();
    // Sent in 64 KiB chunks 0.02 s apart, the 6 MiB take about 96 chunks, roughly two seconds,
    // while tar already unpacks the early entries.
    host->script ("{\"/a/" + archive.getFileName() + "\":{\"body_file\":" + juce::JSON::toString (archive.getFullPathName())
                  + ",\"chunk_size\":65536,\"chunk_delay\":0.02},\"/a/" + signature.getFileName() + "\":{\"body_file\":"
                  + juce::JSON::toString (signature.getFullPathName()) + "}}");
    auto release = published();
    release.downloadUrl = host->url ("/a/" + archive.getFileName());
    release.signatureUrl = host->url ("/a/" + signature.getFileName());

    TempFolder place;
    const auto root = place.dir.getChildFile ("Kelvo");
    makeInstallation (root, "0.8.0");
    // Root is opened to others (0755), so the staging folder's own mode is the only thing keeping
    // other users out.
    ASSERT_EQ (chmod (root.getFullPathName().toRawUTF8(), 0755), 0);
    const auto staging = stagingDirFor (root, Layout::folder);

    // The update runs on another thread while this one keeps sampling the tree.
    auto update = std::async (std::launch::async, [&] { return updateInstallation (release, "0.8.0", root, Layout::folder, {}).result; });
    std::set<std::string> dangers;
    std::set<unsigned> stagingModes;
    int looks = 0;

    // Every 3 ms until the update finishes, this collects the reachable dangers and the staging
    // folder's permission bits.
    while (update.wait_for (std::chrono::milliseconds (3)) != std::future_status::ready)
    {
        const auto seen = reachableDangers (root);
        dangers.insert (seen.begin(), seen.end());
        struct stat info {};

        if (lstat (staging.getFullPathName().toRawUTF8(), &info) == 0)
            stagingModes.insert (info.st_mode & 07777);

        ++looks;
    }

    EXPECT_EQ (update.get().getErrorMessage(), notSigned);
    EXPECT_TRUE (dangers.empty()) << *dangers.begin();
    // The staging folder had mode 0700 every time it was seen.
    EXPECT_EQ (stagingModes, std::set<unsigned> { 0700 });
    // More than 100 looks means the tree was sampled many times during the transfer, not just at
    // its start and end.
    EXPECT_GT (looks, 100);
    // The refusal also removes the staging folder.
    EXPECT_FALSE (staging.exists());
}

} // namespace

// Going back installs an older release only when its signature names that
// very version and file: a genuine signature of another release is refused.
TEST_F (SignedRelease, GoingBackNeedsASignatureThatNamesTheOlderVersion)
{
    const juce::String older { "0.0.1" };
    const auto olderDir = temp.dir.getChildFile ("older");
    const auto olderArchive = olderDir.getChildFile ("Kelvo-0.0.1-Linux.tar.gz");
    const auto olderSignature = olderDir.getChildFile ("Kelvo-0.0.1-Linux.tar.gz.minisig");
    ASSERT_TRUE (makeReleaseArchive (olderArchive, older));
    ASSERT_TRUE (sign (pinned, archive, signature, Signing::prehashed));

    const auto root = temp.dir.getChildFile ("Kelvo");
    makeInstallation (root, KELVO_NEXT_VERSION);
    // Two releases are listed: the next version with no folder of its own, and 0.0.1 served from
    // olderDir.
    ReleaseHost releases (juce::var (juce::Array<juce::var> { juce::JSON::parse (R"({"tag":"v)" KELVO_NEXT_VERSION R"("})"),
                                                              juce::JSON::parse (R"({"tag":"v0.0.1","dir":)" + juce::JSON::toString (olderDir.getFullPathName()) + "}") }));
    lookUpReleasesAt (releases);

    struct Row { const char* name; juce::String comment; juce::String message; };
    const Row rows[] {
        { "signed for the version after it", releaseComment (KELVO_NEXT_VERSION, olderArchive.getFileName()), notSigned },
        { "signed for another file", releaseComment (older, "Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz"), notSigned },
        { "signed for itself", releaseComment (older, olderArchive.getFileName()), {} },
    };

    // The accepted row runs last, because the refused rows must leave the next version installed
    // and a successful go-back would replace it.
    for (const auto& row : rows)
    {
        // Each row signs the older archive again with the pinned key; only the trusted comment
        // changes.
        ASSERT_TRUE (sign (pinned, olderArchive, olderSignature, Signing::prehashed, row.comment));
        const auto result = goBackTo (older, KELVO_NEXT_VERSION, "quenbury/kelvo", root, Layout::folder, {});
        EXPECT_EQ (result.getErrorMessage(), row.message) << row.name;
        // The engine file shows the older version exactly when the row was accepted, and the next
        // version otherwise.
        EXPECT_EQ (root.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " + (row.message.isEmpty() ? older : juce::String (KELVO_NEXT_VERSION)))
            << row.name;
    }
}
