#pragma once

// The installation side of Kelvo Patcher's update engine: unpacking a release,
// the installation's layout and the clean-up after an update, moving a
// release into place with rollback, and the record of the version it had. It shows nothing; every failure is a
// juce::Result carrying a sentence for the user. The layer's interface: the
// engine, the delta layer and the vendor's tools include it; the screen and
// the app reach the installation through the engine (Updater.h).
//
// Threads: the functions keep no state between calls, and those that touch
// the disk block until they are done; a TarStream object keeps its tar from
// one call to the next, and is used from one thread at a time (see its
// contract).

#include <InstallLayout.h>

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VersionRecord.h"

namespace kelvo::updater
{

//==============================================================================
// Archive unpacking

/** The kinds of archive a release comes in. */
enum class ArchiveKind
{
    none,
    tar, // .tar.gz or .tgz, unpacked by the system's tar
    zip
};

/** The kind of archive `name` is by its ending, in any case. Pure. */
ArchiveKind archiveKindOf (const juce::String& name);

/** How long the system's tar may take over one archive before it and what
    it started are killed, in milliseconds. */
constexpr int defaultTarTimeLimitMs = 300000;

/** Unpacks a .tar.gz/.tgz (with the system's tar) or .zip archive, chosen by
    the name's ending in any case, into `destination`, which is emptied or
    made first. Modes, links and times are kept; no entry may land outside
    `destination` or be written through a link. Every zip entry is checked
    against its CRC-32 as it is written; tar gets defaultTarTimeLimitMs in
    all, then it and what it started are killed. A zip entry's name must be valid UTF-8
    without control characters, of at most 1024 bytes and 64 levels, none of
    them empty, "." or "..", and a link's target shorter than PATH_MAX: the
    first entry that is not stops the unpacking, and what came before it
    stays. Its levels are names only: "~" or "~user" is a folder or file
    inside `destination` like any other.

    Run by root, tar is told to give the entries root's ownership and to
    apply the umask to their modes ("--no-same-owner" and
    "--no-same-permissions" after "tar"); install() settles both.

    The disk keeps its reserve (DiskRoom.h): before tar starts, what the
    whole archive inflates to must fit above it; every block of a zip entry
    is asked for before it is written. Otherwise, and when the disk filled
    up all the same, `destination` is removed and it fails with
    noRoomToUnpack (version, ...): "There isn't enough space on the disk to
    unpack Kelvo <version>: it needed <size> so far and <size> are free."

    Other failures: "Couldn't create <destination>", "Unknown archive type:
    <name>", "Couldn't run tar", "tar failed: <the first line tar said, cut
    to about 200 characters>", "tar took too long.", "The download isn't a
    readable zip file." and "Couldn't unpack: <reason>".
    Blocks: call it from a worker thread. */
juce::Result unpack (const juce::File& archive, const juce::File& destination, const juce::String& version = {});

/** A .tar.gz unpacked by the system's tar from bytes fed to it, with the
    command line, checks and sentences of unpack(): tar reads its standard
    input ("-xzf -") instead of the file. The time limit bounds the time spent
    waiting for tar (blocked on its full pipe, and for its end after the last
    byte), not the transfer; then tar and what it started are killed: "tar
    took too long.". Writes to tar's pipe never raise SIGPIPE. One owner; tar
    is killed when it goes unfinished.

    The bytes fed are taken to lie in a file of `archiveSize` bytes on the
    destination's disk, written just before each feed. Each piece goes to tar
    only once what it inflates to (counted with zlib as it passes, a MiB at
    a time), beside the rest of that file still to come, fits the disk's
    reserve (DiskRoom.h); else tar is killed, the destination removed, and
    the feed fails with noRoomToUnpack (version, ...). From the first bytes
    that zlib can't inflate on, tar gets nothing more (gzip would read other
    formats there): its input is closed and its outcome stands.

    Call order: restart() first, and again whenever the bytes start over at
    byte 0; then feed() with the bytes in order, any number of times; then
    finish() once. abandon() may come at any point, and the destructor
    calls it. feed() or finish() before any restart() fails with "Couldn't
    run tar"; after a failure of either, only restart() or abandon() are of
    use.

    Threads: one owner, which makes every call from one thread at a time (the
    download's worker); each call blocks until it is done. Each restart()
    starts one tar (with its gzip), in a process group of its own that never
    outlives the object or this program. */
class TarStream
{
public:
    TarStream (const juce::File& destination, int timeLimitMs, const juce::String& version = {},
               juce::int64 archiveSize = 0);
    ~TarStream();

    /** Kills a tar under way, empties (or makes) the destination and starts
        tar on it: "Couldn't create <destination>", "Couldn't run tar". */
    juce::Result restart();

    /** Hands bytes to tar. A tar that ended (by itself, or killed) fails with
        its sentence ("tar failed: ...", the full disk's), the disk's reserve
        with noRoomToUnpack's, a tar that can't
        keep up within the time limit with "tar took too long.", and a false
        from `stillWanted` with "Cancelled.". */
    juce::Result feed (const char* data, size_t size, const std::function<bool()>& stillWanted);

    /** Ends tar's input and waits for it: ok when it unpacked everything. */
    juce::Result finish();

    /** Kills a tar under way and waits for it. */
    void abandon();

    TarStream (const TarStream&) = delete;
    TarStream& operator= (const TarStream&) = delete;

private:
    struct Running;
    std::optional<juce::Result> handOverPiece (const char* piece, size_t size, const std::function<bool()>& stillWanted);

    juce::File destination;
    int timeLimitMs;
    juce::String version;
    juce::int64 archiveSize;
    std::unique_ptr<Running> running;
};

//==============================================================================
// Installation layout

// Layout: InstallLayout.h, the word every layer shares. defaultLayout,
// isInstall, findInstall, checkInstallChangeable, programsRunningFrom and
// kelvoRunningStatus are the ones the engine offers the screen and the app
// (Updater.h declares them again for them); their contracts are here.

/** This system's layout: Layout::folder. */
Layout defaultLayout();

/** True when `dir` is a folder whose program file ("Kelvo", or
    Contents/MacOS/Kelvo in a bundle) exists as a file. Any thread. */
bool isInstall (const juce::File& dir, Layout layout);

/** The folder of the running program, following every link to the real
    executable, when it is an installation or one that an update cut short
    (see hasUnfinishedInstall); else an empty File. Any thread. */
juce::File findInstall();

/** Where an update is downloaded and unpacked: ".kelvo-update" inside a
    folder installation, beside a bundle. Only names it; creates nothing. */
juce::File stagingDirFor (const juce::File& installRoot, Layout layout);

/** Where an update leaves the release inside the staging folder `staging`,
    ready for install(): its "unpacked". Only names it; creates nothing. */
juce::File unpackedDirIn (const juce::File& staging);

/** Makes `staging` afresh: whatever stood at its name goes (links
    themselves, not their targets), and a folder readable, writable and
    enterable by this user alone (0700) takes its place before anything is
    written into it, so that nothing unpacked from bytes not yet checked is
    reachable by another user, even after a crash. False when it can't be
    made so. */
bool makeStagingDir (const juce::File& staging);

/** First finishes or undoes an installation that was cut short (see
    hasUnfinishedInstall); while that can't be done, or the record is not one
    that install wrote (see install), deletes nothing. Then
    deletes what an earlier update left: a folder installation's top-level
    "*.old" entries (links themselves, never their targets), or a bundle's
    ".<name>.app.old" and the staging folder beside it. Deletes no more than
    that; reports nothing. Call it for an installation only (see isInstall),
    or one that hasUnfinishedInstall, from a worker thread or at start-up. */
void cleanUpOldFiles (const juce::File& installRoot, Layout layout);

/** True when an installation into `installRoot` was cut short (a crash, a
    kill, a power cut) and left its record of swaps, whatever the folder looks
    like now: its "Kelvo" may be moved aside. Anything at the record's name
    counts (only looked at, never opened). cleanUpOldFiles makes it exactly
    the old or exactly the new release again. Any thread. */
bool hasUnfinishedInstall (const juce::File& installRoot, Layout layout);

//==============================================================================
// Installation replacement

/** The root of the folder-layout release in `unpackedDir`, as install()
    finds it: the folder of the shallowest file "Kelvo", searched without
    leaving the tree through a link. An empty File when there is none.
    Blocks: call it from a worker thread. */
juce::File findReleaseRoot (const juce::File& unpackedDir);

/** The folders that install() may take as the release's root in a tree whose
    files and links are `paths` (relative, '/'-separated; folders left out):
    each folder ("" for the top) holding an entry named "Kelvo", a link so
    named too (install() follows it to tell a file). For a tree that is not
    unpacked yet, such as the one a delta rebuilds. Pure. */
std::set<std::string> possibleReleaseRoots (const std::vector<std::string>& paths);

/** Whether the release's entry at `path` (relative, '/'-separated) may be a
    hard link of an installed file, sharing its device and inode. install()
    records each entry it moves in by device and inode, and a rollback deletes
    only that identity at the entry's place: an entry directly in one of
    `releaseRoots` (possibleReleaseRoots) that shared the installed entry's
    identity would have the installed file deleted by a rollback before it
    moved. Entries further down are moved with their folder, the installed
    names out with the old one, so a rollback puts back the very same file.
    Pure. */
bool mayShareInstalledIdentity (const std::string& path, const std::set<std::string>& releaseRoots);

/** Moves the release unpacked in `unpackedDir` into the installation. The
    release's root is the folder of the shallowest file "Kelvo" (or the
    shallowest folder "Kelvo.app"), searched without leaving the tree through
    a link. In a folder, each of that root's entries replaces the entry of the
    same name, which goes to "<name>.old" on the way and is deleted at the
    end; other entries of the installation (the user's) stay. A bundle is
    swapped whole and keeps its name. The new files are on disk before the
    first entry moves (when the file system can't say so, nothing moves:
    "Couldn't write the update to the disk. Nothing was changed."), and the
    installation's folder once the last has moved (else every move is
    undone, with "Couldn't write to <root>. Nothing was changed."). A sync
    that fails once the record says every entry is in (the last step that
    could) leaves the backups and the record for cleanUpOldFiles to finish,
    and fails with "The update is in place, but the disk reported an error.
    Check the disk before you start Kelvo."
    Entry names are names only: one called "~" or "~user" is an entry of the
    installation like any other, never a home folder.
    A record of the swaps, on disk before the first move, lets
    cleanUpOldFiles finish or undo an installation that was cut short; one
    left by an earlier installation is dealt with first. It is read as anyone
    may have written it: not through a link, without waiting on a FIFO, a
    regular file of at most 1 MiB (and no longer one is ever written); every
    target an entry directly inside the installation (the bundle itself),
    every backup that target's backup name, and a rollback deletes at a
    target only the very entry (device and inode) that the installation
    moved there.

    Before anything moves, the unpacked tree is settled: only regular files,
    folders and links; no set-user-ID, set-group-ID or sticky bit; run by
    root, every entry belongs to the owner and group of `installRoot` (see
    settleReleaseEntries: "The download holds <path>, which is neither a
    file, a folder nor a link. Nothing was changed.").

    On any failure the installation is left as it was: "The download doesn't
    contain Kelvo." / "... Kelvo.app.", "Couldn't replace <name>. Close it and
    try again.", "Couldn't copy <name> into <root>. Nothing was changed.",
    "Couldn't replace <bundle>. Check that you can write to <folder>." and
    "Couldn't move the new Kelvo.app into place. The old one is untouched.",
    "Couldn't write to <root>. Nothing was changed.", "The download holds too
    many entries to install. Nothing was changed." (its record of swaps would
    exceed what the next start reads back) and "An earlier update of
    <root> was cut short and can't be undone. Check that you can write to
    <folder>." and, for a record that is not one this function wrote, "An
    earlier update left a record that can't be used. Remove <record> and try
    again." Blocks: call it from a worker thread. */
juce::Result install (const juce::File& unpackedDir, const juce::File& installRoot, Layout layout);

//==============================================================================
// The record of the version an installation had: VersionRecord.h (included
// above).

//==============================================================================
// Before the installation changes

/** Fails with "Kelvo is installed in <installRoot's full path>, which your
    account can't change. Update it from the account that owns it, or ask
    your administrator." when this process, by its effective ids, may not
    write the folder `installRoot` or any entry directly inside it (links
    themselves, never their targets: install() renames every entry a release
    replaces, and a folder moved away must be writable to move and delete);
    also when the folder can't be listed. Succeeds otherwise. Changes nothing.
    Reads one folder: any thread. */
juce::Result checkInstallChangeable (const juce::File& installRoot);

/** The ids of the running processes whose program file (on Linux the link
    /proc/<pid>/exe, read as it is, its " (deleted)" suffix aside) lies inside
    the folder `installRoot` (its canonical path and then "/"), this process
    apart, and the installation's KelvoMCP ("KelvoMCP" directly inside, or
    its backup "KelvoMCP.old" after an update deleted it under the running
    bridge) apart: it reads nothing from the installation once started, so
    it is swapped under a running bridge, which keeps its file. Processes
    whose program file can't be read (those of other users, those that are
    ending) are left out. Any thread. */
std::vector<int> programsRunningFrom (const juce::File& installRoot);

/** The status while waitForProgramsToQuit waits: "Kelvo is running. Save your
    work and quit Kelvo to finish the update." */
juce::String kelvoRunningStatus();

/** Returns at once when no program of the installation runs (see
    programsRunningFrom); else looks again about every 250 ms until none
    does, calling `waiting` with kelvoRunningStatus() before each pause.
    False from `waiting` stops the wait with "Cancelled.". Returns within
    about 250 ms of the last such program ending. Blocks: call it from a
    worker thread. */
juce::Result waitForProgramsToQuit (const juce::File& installRoot,
                                    const std::function<bool (const juce::String& status)>& waiting);

} // namespace kelvo::updater
