#pragma once

// The update engine of Kelvo Patcher: release lookup, version order, download
// and checksum, the whole update of an installation (from a delta or the
// archive), and what the screen and the app need to know of the installation
// (its place, its layout, whether it may be changed and what runs from it).
// It shows nothing; every failure is a juce::Result carrying a sentence for
// the user.
//
// Threads: no function keeps state between calls, so any thread may call any
// of them. Those that touch the network or the disk block until they are done
// and so belong on a worker thread, never on the message thread.

#include <InstallLayout.h>

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <vector>

namespace kelvo::updater
{

//==============================================================================
// The installation, as the screen and the app see it. The installation layer
// (Installation.h) does this work and states each contract; the engine
// offers these to the layers above, which see no more of it.

/** This system's layout: Layout::folder. */
Layout defaultLayout();

/** True when `dir` holds the layout's program file ("Kelvo"). Any thread. */
bool isInstall (const juce::File& dir, Layout layout);

/** The folder of the running program when it is an installation or one an
    update cut short; else an empty File. Any thread. */
juce::File findInstall();

/** Ok when this process may change the installation at `installRoot`; else
    the sentence that says why not. Changes nothing. Any thread. */
juce::Result checkInstallChangeable (const juce::File& installRoot);

/** The ids of the installation's programs that run, this process and the
    installation's KelvoMCP apart. Any thread. */
std::vector<int> programsRunningFrom (const juce::File& installRoot);

/** The status an update shows while it waits for Kelvo to quit. */
juce::String kelvoRunningStatus();

//==============================================================================
// Release lookup

/** The repository on GitHub that Kelvo's releases are published in, as
    fetchLatest and the release history take it. */
inline const char* const kelvoRepository = "quenbury/kelvo";

/** A file that a release publishes, as the lookup's reply lists it: the
    archive, a delta or a signature. */
struct Asset
{
    juce::String name;        // as published
    juce::String downloadUrl;
    juce::int64 size = 0;     // published size in bytes, 0 when unknown
    juce::String sha256;      // lower-case hex, empty when none was published
};

/** A delta file of a release: it rebuilds the release from an installation
    of `fromVersion`, carrying only what changed (see Delta.h). Its name is
    "Kelvo-<from>-to-<to>-<platform>.delta", as published. */
struct DeltaAsset : Asset
{
    juce::String fromVersion;  // <from> and <to>, normalised as Release::version is
    juce::String toVersion;
    juce::String signatureUrl; // the asset named name + ".minisig", empty when none
};

/** What a lookup found: the release and this platform's archive in it. */
struct Release
{
    juce::String version;     // tag trimmed, leading "v"/"V" removed
    juce::String tag;         // tag exactly as published
    juce::String notes;
    juce::String pageUrl;
    juce::String assetName;   // this platform's archive
    juce::String downloadUrl; // non-empty exactly when a lookup succeeded
    juce::int64 size = 0;     // published size in bytes, 0 when unknown
    juce::String sha256;      // lower-case hex, empty when none was published
    juce::String signatureUrl; // the archive's minisign signature (asset name + ".minisig"), empty when none
    std::vector<DeltaAsset> deltas; // this platform's deltas, in the reply's order
};

/** A file of a release as download() and verify() take it: the asset, the
    minisign signature published beside it (named like it with ".minisig"
    appended; no downloadUrl when none was), and the version of the release,
    which the signature's trusted comment must name with the asset's name. */
struct ReleaseAsset
{
    Asset file;
    Asset signature;
    juce::String version; // as Release::version
};

/** The release's archive with its signature (release.assetName + ".minisig"
    at release.signatureUrl). Pure. */
ReleaseAsset archiveOf (const Release& release);

/** `delta` of `release`, with its signature, as a file of release.version.
    Pure. */
ReleaseAsset deltaOf (const Release& release, const DeltaAsset& delta);

/** The platform word that names this system's archives: "Linux". */
juce::String platformTag();

/** Fills `release` from a latest-release reply of the GitHub REST API. The
    archive is chosen among the assets named "Kelvo-...-<platform>..." ending
    in .zip, .tar.gz or .tgz, by the architecture words in their names (the
    name split at "-", "_" and ".", letter case aside; "x86" followed by "64"
    is x86_64): one that names another architecture than the one this program
    was built for (arm64, aarch64, arm, armhf, armel, armv7, i386, i686, x86,
    ppc64el, riscv64, s390x, mips, ...) is never chosen; the first that names
    this machine's (x86_64, amd64 or x64 on x86_64) is; else the first that
    names none. Its "digest" counts only as "sha256:<hex>", and its "size"
    only as a whole number of bytes up to 2^53 (a JSON number or decimal text;
    anything else leaves the size unknown).

    `release` is emptied first. Fails with "GitHub sent something unexpected."
    when `json` is no object with a "tag_name" (the record stays empty), or
    with "Kelvo <version> has no <platform> build." when no asset fits (the
    record keeps the tag, notes and page). The archive's signature is the
    asset named exactly like it with ".minisig" appended, listed anywhere; its
    address goes to signatureUrl.

    The release's deltas are the assets named "Kelvo-<from>-to-<to>-<platform>.delta"
    or "Kelvo-<from>-to-<to>-<platform>-<architecture word>.delta" (letter
    case aside in "Kelvo-", the platform and the ending; <from> and <to>
    non-empty, split at the first "-to-"), but none that names another
    architecture, as for the archive; at most the first 64, each with its
    address, size, digest and signature read as the archive's are. They are
    read only when the archive is found. Pure: any thread. */
juce::Result parseRelease (const juce::var& json, const juce::String& platform, Release& release);

/** Reads a latest-release reply from its bytes and fills `release` as
    parseRelease does. Text that is longer than 16 MiB, is not valid UTF-8, nests
    arrays and objects more than 512 deep or holds a number beyond what JUCE's
    parser holds (an integer part above the signed 64-bit range, an exponent of
    more than nine digits) counts as not JSON: "GitHub sent something
    unexpected.", with the record emptied. A leading byte order mark is skipped,
    and the text ends at a NUL byte. Pure: any thread. */
juce::Result parseReply (const void* data, size_t size, const juce::String& platform, Release& release);

/** Asks for the latest release of `repo` and fills `release` through
    parseReply. The address is KELVO_UPDATE_URL when that is set (even to empty
    text), else https://api.github.com/repos/<repo>/releases/latest, read anew
    on every call; up to 5 redirects, 15 s to connect. gzip and deflate are
    asked for; at most 16 MiB of the reply are read, counted decoded.

    From an https:// address, every redirect must lead to https:// too, and
    so must the addresses the reply names for the archive and its signature:
    else "GitHub sent the lookup to an address that isn't secure, so it was
    not used." (a redirect; `release` untouched) or "The download was sent to
    an address that isn't secure, so it was not used." (an asset's; `release`
    emptied). A delta with such an address is left out.

    Failures, with `release` untouched: "Couldn't reach GitHub. Check your
    internet connection." (no reply), "No published release yet." (404),
    "GitHub's limit for anonymous requests was reached. Try again after
    <HH:MM>." (403, 429), the time being the reply's X-RateLimit-Reset or
    Retry-After (seconds or an HTTP date), the later of the two, in
    local time (with " on <day> <month>" before the full stop when that is
    not today), or "... Try again in an hour." when the reply has no such
    time from a minute ago to a day ahead; "GitHub answered <status>." (any
    other status from 400); a
    reply of more than 16 MiB fails with "GitHub sent something unexpected."
    and an empty record; then those of parseReply. Blocks: call it from a
    worker thread. */
juce::Result fetchLatest (Release& release, const juce::String& repo);

/** The delta of `release` that rebuilds it from `installedVersion`: among
    those whose <from> is installedVersion (normalised as Release::version)
    and whose <to> is release.version, as text, and which, when both its and
    the archive's sizes are known, are smaller than the archive, the first
    that names this machine's architecture, else the first that names none
    (never one that names another; see parseRelease). When this build pins a
    release key, only one with a published signature counts. Empty when none
    fits. Pure: any thread. */
std::optional<DeltaAsset> deltaFor (const Release& release, const juce::String& installedVersion);

//==============================================================================
// Version order

/** 1 when a is newer than b, -1 when older, 0 when equal. Leading blanks and
    "v"/"V" are ignored; parts split at "." and "-" compare as numbers (their
    leading digits, 0 when none), and missing parts count as 0, so "1.2" equals
    "1.2.0" and "1.2.0-beta". Pure: any thread. */
int compareVersions (const juce::String& a, const juce::String& b);

/** The beta channel's order: 1 when a is newer than b, -1 when older, 0 when
    equal. Leading blanks and "v"/"V" are ignored, and so is build metadata (from
    the first "+"). The version's core (before its first "-") compares as
    compareVersions does, part by part at "." (digits of any length); then a
    version with a pre-release label (after that "-") is older than the same
    core without one, and two labels compare identifier by identifier (split at
    "."): numeric ones as numbers, others in ASCII order, a numeric one before
    a text one, and a shorter list first when one is the start of the other. So
    1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta.2 < 1.0.0-beta.11 < 1.0.0-rc.1 <
    1.0.0. Any text orders, none is refused: the order is total and
    consistent. The stable channel keeps compareVersions. Pure: any thread. */
int compareBetaVersions (const juce::String& a, const juce::String& b);

//==============================================================================
// Download and verification: the transfer, then its size, SHA-256 and
// signature

/** How far a transfer is: the fraction done and, while a file arrives, its
    bytes. It converts to its fraction, so a callback that takes only the
    fraction (a double) may be given where one of these is passed. */
struct TransferProgress
{
    double fraction = 0.0;
    juce::int64 bytesDone = 0;  // bytes of the file that arrived so far
    juce::int64 bytesTotal = 0; // the published size, else the reply's length; 0 when neither is known,
                                // and outside a transfer

    operator double() const noexcept { return fraction; }
};

/** A transfer's progress callback: false cancels. */
using DownloadProgress = std::function<bool (const TransferProgress& progress)>;

/** Downloads release.downloadUrl into `target`, making its folder and
    replacing a file left there before. Up to 10 redirects; 20 s to connect.

    Before anything is asked of the host, release.size (when published) is
    checked against the space that the file system of `target`'s folder has
    free for this user beyond the reserve an update leaves (diskReserveFor
    in DiskRoom.h): "There isn't enough space on the disk for the download:
    it needs <size> and <free beyond the reserve> are free." (sizes as the
    screen shows them, e.g. "12.3 MB"; in bytes should the two read the same).

    The file never grows past release.size; without one, past the length the
    first reply declared, and never past 2 GiB (see DownloadPacing). The byte
    that would exceed it stops the transfer, deletes `target` and fails with
    "The download of <asset> was larger than published, so it was stopped."
    The bound is on the whole file, across the requests below.

    A transfer that breaks off, or stays below 100 bytes a second for 20 s,
    goes on where it stopped: after a pause of 1, 2 and then 4 s, the original
    address is asked again (its redirects followed afresh) for the rest, with
    "Range: bytes=N-" and the same headers. Only a 206 whose Content-Range
    starts at N is taken as the rest; a 200 starts the file over from byte 0;
    any other reply ends the transfer there. After three such requests, or
    such an end, what arrived counts as the download (verify then finds it
    short).

    `progress` (may be empty) is called on the calling thread after each
    65536-byte chunk written (and the shorter last one) with the fraction of
    release.size, else of the reply's length, done, and the bytes that arrived
    (written or about to be) and that total (never after a chunk when neither
    is known). Whenever 500 ms pass without such a call (bytes come
    slowly or not at all, or a pause, when it is called every 50 ms) it is
    called with the fraction it saw last, 0 before the first or when neither
    is known; so the fraction never falls, except to start again from 0 when
    the file starts over. Returning false cancels, at any of these calls: a
    cancel takes effect within a second however slowly bytes arrive.

    Files are taken byte for byte as sent: no compression is asked for or
    decoded. From an https:// address, redirects are followed to https://
    only.

    Failures: "Couldn't download <asset> (HTTP <status>)." for a status from 400,
    "Couldn't download <asset>." when no reply came or the address, or that
    of any redirect, is not http:// or https:// (nothing is connected to for
    such an address), "The download was sent to an address that isn't
    secure, so it was not used." when a redirect leaves https:// (`target`
    deleted), "Couldn't reach <host> to download Kelvo <version>: <why>."
    when the host of the first reply's last address (after its redirects)
    can't be reached, <why> being "the connection was refused", "the name
    isn't known" or "its certificate isn't trusted" (the asset's name in
    place of "Kelvo <version>" when the record has no version), "Couldn't
    write <target>", "Couldn't write the download (is the disk full?).", "The
    download was empty. Try again." (a whole reply without a byte), the two
    above, and "Cancelled." (which also deletes `target`).

    When this build pins a release key and the release has a signatureUrl,
    the signature follows the archive into `target` + ".minisig" with the same
    headers and limits, failing as above with "<asset>.minisig" as the name;
    more than 64 KiB of it is larger than published. `progress` covers the
    archive only: during the signature it gets the archive's last progress
    again, and false then cancels and deletes both files. Blocks: call it from
    a worker thread. */
juce::Result download (const Release& release, const juce::File& target,
                       const DownloadProgress& progress);

/** How download() waits when a transfer breaks off: one pause before each
    request for the rest of the file (so also how many such requests there may
    be), and the rate below which a reply that lasts `stallSeconds` counts as
    broken off; and the most a file without a published size may grow to
    (GitHub takes no release asset of 2 GiB or more). The three-argument
    download() uses these defaults; tests pass shorter ones. */
struct DownloadPacing
{
    std::vector<int> pausesMs { 1000, 2000, 4000 };
    long stallBytesPerSecond = 100;
    long stallSeconds = 20;
    juce::int64 unpublishedLimitBytes = juce::int64 (2) * 1024 * 1024 * 1024;
};

/** download() as above, waiting as `pacing` says instead of the defaults. */
juce::Result download (const Release& release, const juce::File& target,
                       const DownloadProgress& progress, const DownloadPacing& pacing);

/** download() of any file of a release (its archive, a delta): as above with
    asset.file in place of the archive (its name, address and size),
    asset.signature.downloadUrl in place of signatureUrl and asset.version in
    place of the release's version. A signature with a published size is
    bounded by it, as a file is; without one (archiveOf and deltaOf give it
    none), by 64 KiB. The Release versions above are this one with archiveOf
    (release). */
juce::Result download (const ReleaseAsset& asset, const juce::File& target,
                       const DownloadProgress& progress, const DownloadPacing& pacing);

/** Checks `target` against the published size and SHA-256 digest, where
    the release has them. Failures: "The download was incomplete (<have> of
    <size> bytes). Try again." and "The download doesn't match GitHub's
    checksum. Try again." (a file that cannot be read never matches).

    Then, when this build pins a release key, the minisign signature beside
    `target` (see download) must carry the key's id, verify over the file
    and over its trusted comment, and its trusted comment must name this
    release ("version:" + version and "file:" + assetName; see namesRelease).
    A release without signatureUrl, a missing, undecodable or foreign
    signature, one that does not verify, or one for another release fails with
    "This download isn't signed by Kelvo's developers, so it was not
    installed." Reads the whole file: call it from a worker thread. */
juce::Result verify (const Release& release, const juce::File& target);

/** verify() of any file of a release: as above with asset.file's size and
    digest, asset.signature.downloadUrl in place of signatureUrl, and a
    trusted comment that names asset.version and asset.file.name. verify
    (release, target) is this one with archiveOf (release). */
juce::Result verify (const ReleaseAsset& asset, const juce::File& target);

/** Fails with verify's sentence when this build pins a release key and
    `release` has no signatureUrl, so that its download would be refused
    anyway; succeeds otherwise. Pure: any thread. */
juce::Result checkSignaturePublished (const Release& release);

//==============================================================================
// The update

/** Progress of an update: a status text for the user (empty while a transfer
    or a rebuild only moves on) and the fraction of the whole update done,
    with the bytes of the file being downloaded while one is (both 0
    otherwise). Returns false to cancel. */
using UpdateProgress = std::function<bool (const juce::String& status, const TransferProgress& progress)>;

/** What an update ended with, and what the screen needs afterwards: the
    version the installation may then go back to (wayBackFor,
    WayBack.h, for the version it holds when the update ends). */
struct UpdateOutcome
{
    juce::Result result = juce::Result::ok();
    std::optional<juce::String> wayBack;
};

/** Updates the installation at `installRoot`, laid out as `layout`, from
    `installedVersion` to `release`, as one unit: its staging folder
    (stagingDirFor) is made afresh as this user's alone (makeStagingDir), the
    release is brought into it and installed with install(), and the staging
    folder is removed, whatever happened. Unpacking and rebuilding keep the
    disk's reserve (DiskRoom.h), with the failure "There isn't enough space
    on the disk to unpack Kelvo <version>: ..." (the delta's does not fall
    back to the archive, which would need more).

    When deltaFor (release, installedVersion) gives a delta, it is downloaded
    into the staging folder and rebuilt from while it arrives (DeltaRebuild,
    Delta.h, from `installRoot`). It is verified as the archive would be
    (size, digest and, with a key pinned, its signature, whose trusted
    comment names the delta's own name and release.version) before the
    rebuild is waited for; when the checks fail the rebuild is stopped and
    its tree removed. Any failure of the delta but a cancel or one that
    stopsTheUpdate (Delta.h: a full disk or missing rights, which the archive
    would meet too) empties the staging folder, reports deltaFallbackStatus
    (why) with the fraction back at 0, and goes on with the archive from the
    start.

    The archive is downloaded and verified (download(), verify()) and
    unpacked (unpack()); a .tar.gz or .tgz goes to tar while it arrives, and
    nothing of an archive that did not pass its checks stays: on any failure
    tar is stopped and "unpacked" removed.

    `progress` gets, in this order and each once as its step begins: for a
    delta, the transfer's reports (bytes done and total), "Checking the
    download...", "Rebuilding Kelvo <version> from the installed files...";
    for the archive, the transfer's reports, "Checking the download...",
    "Unpacking..."; then, while a program of the installation runs
    (programsRunningFrom: Kelvo, or anything else started from it but
    KelvoMCP), kelvoRunningStatus() and bare reports about every 250 ms;
    then "Installing...". The fraction it carries only rises between 0 and
    1, but for the fallback's return to 0; where each step lies on that
    scale is the engine's own choice (Prepare.cpp, Update.cpp). False from
    `progress` before "Installing..." cancels ("Cancelled.") and leaves the
    installation as it was.

    install() runs as one installation step (runToCompletion, InstallSteps.h:
    quitting waits for it, and once quitting has begun it fails with
    "Cancelled." without starting), in which the installation, once install()
    succeeded, also removes, when this is the way back that its record offers,
    the entries the undone update had added (addedByUpdateUndone, WayBack.h),
    and remembers the change (installVersion, the installation's own). From
    there on the update runs to its end: what `progress` returns no longer
    counts.

    Its result fails with "Couldn't write next to <installRoot>. Check that
    you can write to that folder." when the staging folder can't be made;
    else with the message of the step that failed: the delta's only when it
    stops the update, else the archive's, then install()'s (or the step's
    "Cancelled."). Its way back is wayBackFor the version the installation
    holds at the end: `release`'s when the update succeeded, else
    `installedVersion`. Blocks: call it from a worker thread. */
UpdateOutcome updateInstallation (const Release& release, const juce::String& installedVersion,
                                  const juce::File& installRoot, Layout layout,
                                  const UpdateProgress& progress);

/** The status text of a delta that did not fit, `why` being its failure's
    sentence: "The delta didn't fit, so the whole release is downloaded
    instead. " + why. Pure. */
juce::String deltaFallbackStatus (const juce::String& why);

//==============================================================================
// What an update would do, and what an earlier one left

/** What a check may offer for a release, decided in this order. */
enum class UpdateOffer
{
    noInstallation, // `installRoot` is no installation of the layout (isInstall): only the release page
    upToDate,       // the release is not newer than the installed version (compareVersions)
    pageOnly,       // newer, but it would be refused or this account can't change the installation
    update          // newer, and updateInstallation may run
};

/** Where an update's download comes from. */
enum class UpdateSource { archive, delta };

/** What updateInstallation would do with a release, as a check shows it. */
struct UpdatePlan
{
    UpdateOffer offer = UpdateOffer::noInstallation;
    juce::String why;             // pageOnly's sentence for the user; empty otherwise
    UpdateSource source = UpdateSource::archive;
    juce::String downloadName;    // the asset the update downloads: the delta's name or release.assetName
    juce::int64 downloadSize = 0; // its published size in bytes, 0 when unknown
};

/** What updating the installation at `installRoot`, laid out as `layout`,
    from `installedVersion` to `release` would do. The offer: noInstallation
    when `installRoot` is no installation (the versions are not compared);
    upToDate when compareVersions (release.version, installedVersion) is not
    positive; pageOnly, with the failure's sentence in `why`, when
    checkSignaturePublished (release) fails, else when
    checkInstallChangeable (installRoot) does; update otherwise. Whatever the
    offer, the download is the delta that deltaFor (release, installedVersion)
    gives, else the archive: the source, the asset's name and its published
    size. Changes nothing. Reads one folder: call it from a worker thread. */
UpdatePlan planUpdate (const Release& release, const juce::String& installedVersion,
                       const juce::File& installRoot, Layout layout);

/** Removes what an earlier update of `installRoot`, laid out as `layout`,
    left behind (cleanUpOldFiles), as one installation step (runToCompletion),
    so that a cut-short installation is finished or undone before
    the folder is looked at. Only an installation (isInstall) is tidied up, or
    one that an update cut short (hasUnfinishedInstall): in any other folder
    nothing is touched, for a "*.old" entry there may be the user's own. Reports
    nothing. Blocks: call it from a worker thread. */
void tidyUpAfterUpdate (const juce::File& installRoot, Layout layout);

} // namespace kelvo::updater
