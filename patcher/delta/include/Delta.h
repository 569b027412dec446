#pragma once

// Delta updates: a file that rebuilds a new release from the release that is
// installed, sending only what changed.
//
// A delta file ("Kelvo-<from>-to-<to>-Linux.delta") holds, after a header (the
// magic text "Kelvo delta\n", a format version, the stored manifest's length
// and the SHA-256 of those stored bytes), the manifest as one zstd frame: the
// new release tree exactly as unpacking its archive leaves it in "unpacked",
// its root folder included: for every entry its path, kind, mode, link
// target, size and SHA-256, and for every file one way to make it: the same
// bytes as an installed file (its digest and size are the new file's, stored
// once), a zstd patch or a binary patch (BinaryPatch.h) against an installed
// file, or the whole file as a zstd frame. The frames and binary patches
// follow the manifest in its order. Paths of installed files are relative to
// the old release's root as installed: the folder that holds "Kelvo". A
// link's target is any bytes but NUL: links are made, never followed.
//
// The header's numbers are little-endian. The manifest is stored by columns
// (see DeltaLayout.h), its numbers as LEB128 varints. Reading checks every
// count, size, path and link against the bounds below, so a damaged or
// hostile file is refused before anything is written.

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::updater
{

using Sha256Digest = std::array<std::uint8_t, 32>;

enum class DeltaKind : std::uint8_t
{
    folder = 0,
    file = 1,
    link = 2
};

/** How a file of the new release is made. */
enum class DeltaMethod : std::uint8_t
{
    same = 0,  // the installed file oldPath, unchanged
    patch = 1, // a zstd frame made with the installed file oldPath as its prefix
    whole = 2, // a zstd frame of the new bytes
    diff = 3   // a binary patch (BinaryPatch.h) against the installed file oldPath
};

/** One entry of the new release tree. */
struct DeltaEntry
{
    std::string path;       // relative to "unpacked", '/' between levels
    DeltaKind kind = DeltaKind::file;
    std::uint32_t mode = 0; // permission bits (07777); 0 for links
    std::string linkTarget; // links only

    // Files only.
    std::uint64_t size = 0;
    Sha256Digest sha256 {};
    DeltaMethod method = DeltaMethod::whole;
    std::string oldPath;    // same, patch and diff: relative to the installation root
    Sha256Digest oldSha256 {};
    std::uint64_t oldSize = 0;
    std::uint64_t payloadBytes = 0; // patch, whole and diff: the frame's or binary patch's length
};

/** The manifest of a delta file, and where its frames start. */
struct DeltaManifest
{
    std::vector<DeltaEntry> entries;
    std::uint64_t payloadStart = 0; // offset of the first frame in the file
};

/** Bounds of the format. A delta beyond them is refused by the reader and
    never written by the writer. */
namespace deltaLimits
{
    constexpr std::uint32_t formatVersion = 4;      // what the writer writes
    constexpr std::uint32_t oldestFormatVersion = 3; // read as format 4, which it is without diffs
    constexpr std::uint64_t maxManifestBytes = 16u << 20;
    constexpr std::uint32_t maxEntries = 100000;
    constexpr size_t maxPathBytes = 1024;      // as for archive entries
    constexpr int maxPathLevels = 64;          // as for archive entries
    constexpr size_t maxLinkTargetBytes = 4095; // shorter than PATH_MAX
    constexpr std::uint64_t maxFileBytes = std::uint64_t (1) << 40;
    constexpr std::uint64_t maxPatchedBytes = std::uint64_t (1) << 30; // old and new, each, of patch and diff
    constexpr int wholeWindowLogMax = 23;      // bounds a whole frame's decoding memory
}

/** The zstd window (as a power of two) that a frame making `bytes` of output
    may use, `referenceBytes` of prefix included: enough to reach back over
    both, at least 10 and at most 31. A whole frame's is capped at
    deltaLimits::wholeWindowLogMax. The maker compresses with it and the
    applier refuses frames that ask for more. Pure. */
int deltaWindowLog (std::uint64_t referenceBytes, std::uint64_t bytes, DeltaMethod method);

/** One zstd frame of `bytes` at `level`, with window `windowLog` and, when
    `prefix` is given, that as its reference (with long-distance matching).
    It carries no checksum of its own: the applier checks every rebuilt file
    against its SHA-256. Single-threaded, so the same input always gives the
    same bytes. Empty when zstd fails. */
std::optional<std::string> compressDeltaFrame (const std::string& bytes, int level, int windowLog,
                                               const std::string* prefix);

/** Reads and checks the header and manifest of `delta`: magic text, format
    version (oldestFormatVersion to formatVersion), the manifest's SHA-256 (of
    its bytes as stored), its zstd frame
    (exactly one, declaring a content size within maxManifestBytes, and
    decoded into no more than that), every bound of deltaLimits, paths in
    strictly increasing byte order with every parent an earlier folder, names
    by the rules for archive entries (valid UTF-8 without control characters,
    no empty, "." or ".." level, not absolute), link targets that are not
    empty, hold no NUL and are at most maxLinkTargetBytes long (wherever they
    lead), "same" entries whose old digest and size are the new ones, and
    frames that fill the rest of the file exactly. Reads only the header and
    the manifest. Fails with a short reason (not a sentence) on the first
    thing that does not fit. Any thread. */
juce::Result readDeltaManifest (const juce::File& delta, DeltaManifest& manifest);

/** The length of a delta file's header: the magic text, the format version,
    the stored manifest's length and its SHA-256. */
constexpr std::uint64_t deltaHeaderBytes = 12 + 4 + 8 + 32;

/** How many bytes from its start readDeltaManifest needs of the delta file
    open at `fd`, as its header (deltaHeaderBytes, which must be there) says:
    the header and the stored manifest, at most maxManifestBytes of it. 0
    when the header can't be read or is no delta's. Any thread. */
std::uint64_t deltaManifestEnd (int fd);

/** readDeltaManifest for the delta file open at `fd` that is, or will be
    once it has all arrived, `fileBytes` long: only its first
    deltaManifestEnd (fd) bytes are read, and its frames must fill the rest
    of `fileBytes` exactly. Any thread. */
juce::Result readDeltaManifest (int fd, std::uint64_t fileBytes, DeltaManifest& manifest);

/** Writes `entries` as a delta file at `target`, followed by the frames, which
    `payloads` holds one after another in the entries' order (an empty File
    when no entry has one). Checks the entries as the reader does first; the
    same entries and frames always give the same bytes. Fails with a short
    reason. Any thread. */
juce::Result writeDelta (const std::vector<DeltaEntry>& entries, const juce::File& payloads, const juce::File& target);

/** Why applying a delta failed. Every failure but `cancelled` and
    `cannotWrite` means the delta does not fit this installation: the caller
    then falls back to the whole archive (see stopsTheUpdate). */
enum class DeltaFailure
{
    none,
    cancelled,       // the progress callback answered false
    damaged,         // the delta file breaks its format, or a frame does not decode
    oldFileMissing,  // an installed file the delta uses is not there, is no regular file, or can't be read
    oldFileChanged,  // an installed file the delta uses has other bytes than the delta expects
    rebuiltMismatch, // a rebuilt file does not match the new release's manifest
    cannotRebuild,   // anything else went wrong on the way: memory ran out, a write failed otherwise than below
    cannotWrite      // the staging folder is full or may not be written: ENOSPC, EDQUOT, EACCES, EPERM, EROFS
};

/** True for `cancelled` and `cannotWrite`, which end the update: the user
    asked to stop, or the archive would meet the same full disk or missing
    rights. False for every other failure, after which the whole archive may
    still fit. Pure. */
bool stopsTheUpdate (DeltaFailure failure);

/** What applyDelta did: `none` with an empty message, or why it failed with a
    sentence for the user. */
struct DeltaOutcome
{
    DeltaFailure failure = DeltaFailure::none;
    juce::String message;

    bool succeeded() const { return failure == DeltaFailure::none; }
    juce::Result result() const { return succeeded() ? juce::Result::ok() : juce::Result::fail (message); }
};

/** Rebuilds the new release tree described by `delta` into `unpackedDir`
    (emptied or made first), from the installed release at `installRoot`, so
    that it holds what unpacking the new release's archive would: the same
    entries, bytes, modes and link targets. A DeltaRebuild of the complete
    file, finished at once.

    Every installed file that is used is checked against its SHA-256 (a hard
    link's after it is made), from the same read as its use as a patch's
    source, and every rebuilt file against the manifest, its bytes hashed as
    they are written. A file that is the same as an installed one with
    the same mode and owner becomes a hard link to it where the file system
    allows one and the installation's rollback does
    (mayShareInstalledIdentity, Installation.h): nothing writes into a linked
    inode, so a rollback puts back the very same file. Otherwise it is cloned
    (reflink) or copied.
    Installed files are only read, never through a link on their way, and
    never from inside the staging folder that holds `unpackedDir`. The files
    are not synced here (each one's writeback is only started once it is
    checked): install() syncs the unpacked tree's file system before it
    moves anything, as it does after unpack().

    Files are rebuilt on `threads` threads (0: one per core), independent
    files side by side, the largest patched ones first. `progress` (may be empty) is called on the calling
    thread with the fraction of the new release's bytes done, often enough to
    cancel within a second; false cancels. A zstd frame's window is bounded
    by the sizes the manifest declares. A patched file takes its old and new
    bytes in memory; a diffed one its old bytes, up to 4 MiB of its new ones
    and its binary patch's four stream windows (up to 8 MiB each). The files
    being made together take at most what the
    largest of them takes, as much again for the next largest made beside
    it on the other threads, and 64 MiB for small files, plus a few MB.

    Modes are applied as tar applies an archive's (see unpack()): without
    what the umask clears and without set-user-ID, set-group-ID and sticky
    bits, for root too. A hard link is made only to an installed file that
    already has the entry's mode and releaseEntryOwner (installRoot)'s ids
    (EntryOwner.h), so that install() never changes an installed file.

    Before anything is written, the tree's size on disk (files to whole 4 KiB
    blocks, a block for each folder and link) must fit above the disk's
    reserve (DiskRoom.h); else it fails with noRoomToUnpack (version, ...),
    a failure that stops the update (cannotWrite).

    An installed file is opened without waiting (a FIFO put in its place
    never blocks the rebuild) and used only when it is a regular file.

    On any failure `unpackedDir` is removed with all it holds. When several
    files fail, the first of them in the manifest's order that was tried is
    reported. Failures:
    "Cancelled.", "The delta file is damaged (<reason>).", "The installed file
    <path> is missing.", "The installed file <path> can't be read.", "The
    installed file <path> has changed.", "The rebuilt file <path> doesn't
    match the new release.", "Couldn't rebuild <path>: <reason>." and, only
    for a full disk or missing rights, "Couldn't write <path>." or the
    reserve's sentence. Blocks: call
    it from a worker thread. */
DeltaOutcome applyDelta (const juce::File& delta, const juce::File& installRoot, const juce::File& unpackedDir,
                         const std::function<bool (double)>& progress, const juce::String& version = {},
                         int threads = 0);

/** A rebuild that runs while its delta file arrives, as applyDelta describes
    it, on threads of its own. It reads the delta only as far as arrived()
    says it holds, and the rebuilt tree stays in `unpackedDir`: whoever
    downloads the delta checks its size, digest and signature before anything
    of it is used, and abandons the rebuild when they fail.

    One owner; not copied or moved. Any one thread at a time. */
class DeltaRebuild
{
public:
    /** Empties or makes `unpackedDir` and starts rebuilding into it from the
        delta at `delta`, which must exist and will be `deltaBytes` long once
        it has all arrived, the release `version` (named by the disk
        reserve's sentence). Returns at once. */
    DeltaRebuild (const juce::File& delta, std::uint64_t deltaBytes, const juce::File& installRoot,
                  const juce::File& unpackedDir, const juce::String& version, int threads = 0);

    /** Abandons the rebuild unless it was finished. */
    ~DeltaRebuild();

    /** The delta file now holds its first `bytes` bytes, written and readable. */
    void arrived (std::uint64_t bytes);

    /** How the rebuild failed so far, while it goes on; `none` while all is
        well. Returns at once. */
    DeltaOutcome failureSoFar() const;

    /** Waits until the rebuild ends, once the whole delta has arrived, and
        gives its outcome; `progress` as for applyDelta. On any failure
        `unpackedDir` is removed with all it holds. */
    DeltaOutcome finish (const std::function<bool (double)>& progress);

    /** Stops the rebuild, waits for its threads and removes `unpackedDir`
        with all it holds. */
    void abandon();

    DeltaRebuild (const DeltaRebuild&) = delete;
    DeltaRebuild& operator= (const DeltaRebuild&) = delete;

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace kelvo::updater
