#pragma once

// What the update engine's files share among themselves. Nothing here is part
// of the engine's interface (that is Updater.h); each function is used by more
// than the one file that defines it.

#include "Updater.h"
#include "ReleaseKey.h"
#include "JsonGuard.h"
#include "WellFormedText.h"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kelvo::updater
{

//==============================================================================
/** Owns a raw file descriptor (from open, pipe2, ...) and closes it when it
    goes; -1 holds none. One owner each, so it moves but does not copy. */
class FileDescriptor
{
public:
    explicit FileDescriptor (int fd = -1) noexcept : descriptor (fd) {}
    ~FileDescriptor() { close(); }

    FileDescriptor (FileDescriptor&& other) noexcept : descriptor (other.release()) {}
    FileDescriptor& operator= (FileDescriptor&& other) noexcept
    {
        if (this != &other)
        {
            close();
            descriptor = other.release();
        }

        return *this;
    }

    int get() const noexcept        { return descriptor; }
    bool isOpen() const noexcept    { return descriptor >= 0; }
    int release() noexcept          { return std::exchange (descriptor, -1); }

    /** Closes it now; false when close() reports an error (for a file just
        written: that its data may not be on disk). True when none was open. */
    bool close() noexcept
    {
        return ! isOpen() || ::close (release()) == 0;
    }

private:
    int descriptor;

    JUCE_DECLARE_NON_COPYABLE (FileDescriptor)
};

/** Reads exactly `size` bytes at `offset` of `fd` into `buffer`, with pread
    (the file position is left alone) and across interruptions. False on an
    error or when the file ends first. (Descriptors.cpp) */
bool readExactly (int fd, void* buffer, std::uint64_t size, std::uint64_t offset);

/** Writes all `size` bytes to `fd`, across short writes and interruptions.
    False on an error. (Descriptors.cpp) */
bool writeExactly (int fd, const void* data, size_t size);

//==============================================================================
// Checks on bytes from outside (TextChecks.cpp and common/), made before JUCE sees them.
// JUCE's strings assume well-formed UTF-8 and read or write past their buffers
// otherwise, its JSON parser recurses once per nesting level, and it reads
// numbers into fixed-size integers without a range check.

// The UTF-8 checks and repair, shared with the release notes' formatting, and
// the JSON guard, shared with KelvoMCP.
using kelvo::text::isSafeJsonText;
using kelvo::text::isValidUtf8;
using kelvo::text::sequenceLength;
using kelvo::text::wellFormed;

/** True when the bytes are well-formed UTF-8 (see isValidUtf8) without C0
    controls, DEL or the C1 controls U+0080 to U+009F. */
bool isPlainText (const char* data, size_t size);

/** The bounds of a name inside a release (an archive's entry, a path in a
    delta file): no release needs more, and juce::File walks a name level by
    level, so a deeper one exhausts its stack. */
constexpr size_t maxEntryNameBytes = 1024;
constexpr int maxEntryNameLevels = 64;

/** What is wrong with a name inside a release, as it is stored; levels are
    counted at '/' and '\\'. */
enum class NameProblem
{
    none,
    notUtf8,
    controlCharacter,
    tooLong // more than maxEntryNameBytes bytes or maxEntryNameLevels levels
};

NameProblem entryNameProblem (const char* name, size_t size);

//==============================================================================
// Names from outside joined to a folder (Names.cpp): an archive's or a delta's
// entries, the names in a record of swaps, a folder's own listing. Such a name
// is never handed to juce::File::getChildFile, getSiblingFile or the File
// constructor: they read a leading "~" as the user's home folder, "~name" as
// that user's, a leading '/' as the top of the file system, and "." and ".."
// levels as the folder itself and the one above.

/** The entry `name` directly inside `folder`, every character of the name
    standing for itself ("~", "~root", "~.old" are names like any other). An
    empty File when `folder` is not an absolute path, or `name` is not one
    level: empty, "." or "..", or holding a '/'. */
juce::File childNamed (const juce::File& folder, const juce::String& name);

/** The entry `name` beside `f`, in the folder that holds it, as childNamed
    joins it. An empty File for the top of the file system. */
juce::File siblingNamed (const juce::File& f, const juce::String& name);

/** The entry at the relative `path` below `folder`, levels split at '/' and
    each joined as childNamed joins a name; one '/' at the end (a folder's
    entry in a zip archive) is allowed. An empty File when any level is
    empty, "." or "..", or the path is absolute: the result, when there is
    one, always lies inside `folder`. */
juce::File entryBelow (const juce::File& folder, const juce::String& path);

//==============================================================================
// The signature (Verify.cpp)

/** Where an archive's minisign signature is kept: beside it, named like it
    with ".minisig" appended. */
juce::File signatureFileFor (const juce::File& archive);

//==============================================================================
// Streaming a download on as it arrives (Download.cpp, Unpack.cpp, Prepare.cpp)

/** Takes a download's bytes, in order, right after each piece is written to
    the file. */
class DownloadSink
{
public:
    virtual ~DownloadSink() = default;

    /** The file starts at byte 0: before its first byte, and again when the
        transfer starts over. A failure stops the transfer with its sentence. */
    virtual juce::Result restart() = 0;

    /** The next `size` bytes of the file. `stillWanted` must be asked at
        least every 100 ms while this waits; once it says false, this returns
        at once (any failure: the transfer's own sentence wins). A failure
        stops the transfer with its sentence. */
    virtual juce::Result take (const char* data, size_t size, const std::function<bool()>& stillWanted) = 0;
};

/** download() with the default pacing, handing every byte of the file
    (not of its signature) to `sink` as soon as it is written. Its bounds,
    resumption, progress and failures are download()'s, and a failure of
    `sink` stops it with the sink's sentence (the file keeps what was
    written). */
juce::Result downloadInto (const Release& release, const juce::File& target,
                           const std::function<bool (double)>& progress, DownloadSink& sink);

/** verify() with the file's SHA-256 already known (lower-case hex, as the
    bytes were written), so the file is read again only for a signature. */
juce::Result verifyWithDigest (const Release& release, const juce::File& target, const juce::String& sha256);

/** A .tar.gz unpacked by the system's tar from bytes fed to it, with the
    command line, checks and sentences of unpack(): tar reads its standard
    input ("-xzf -") instead of the file. The time limit bounds the time spent
    waiting for tar (blocked on its full pipe, and for its end after the last
    byte), not the transfer; then tar and what it started are killed: "tar
    took too long.". Writes to tar's pipe never raise SIGPIPE. One owner; tar
    is killed when it goes unfinished. */
class TarStream
{
public:
    TarStream (const juce::File& destination, int timeLimitMs);
    ~TarStream();

    /** Kills a tar under way, empties (or makes) the destination and starts
        tar on it: "Couldn't create <destination>", "Couldn't run tar". */
    juce::Result restart();

    /** Hands bytes to tar. A tar that ended (by itself, or killed) fails with
        its sentence ("tar failed: ...", the full disk's), a tar that can't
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
    juce::File destination;
    int timeLimitMs;
    std::unique_ptr<Running> running;
};

//==============================================================================
// Moves and syncs on the installation's folder (Layout.cpp)

/** True when something stands at `f`, a dangling link included (exists()
    follows links). */
bool occupied (const juce::File& f);

/** A plain rename of `from` to `to`; false when it fails. juce::File::moveFileTo
    falls back to copy-and-delete when rename fails: that drops modes and
    times, copies what a link points to, and fails for folders. Every move here
    stays inside one folder tree, so a failed rename is reported as a failed
    move and the rollback restores the old state. */
bool moveEntry (const juce::File& from, const juce::File& to);

/** fsync of a file, or of a folder: that makes the names in it (renames,
    creations, deletions) durable. False when it can't be opened or synced. */
bool syncToDisk (const juce::File& f);

//==============================================================================
// The record of an installation's swaps, and recovery (SwapRecord.cpp)

/** Which file system object a path names: renames keep it, so the entry that
    an installation moved in can be told from anything else that stands at its
    place later. */
struct Identity
{
    juce::uint64 device = 0, inode = 0;

    bool operator== (const Identity& other) const { return device == other.device && inode == other.inode; }
    bool isValid() const { return inode != 0; }
};

/** The identity of `f` itself, never of what a link points to; invalid when
    nothing stands there. */
Identity identityOf (const juce::File& f);

/** One swap of an installation: `source` moves to `target`, after whatever
    stands at `target` has moved to `backup`. `moved` is the source's identity:
    a rollback deletes at `target` only that very entry, never something that
    stood there before or was put there since. When an installation starts, no
    backup is occupied. */
struct Swap
{
    juce::File source, target, backup;
    Identity moved;
};

/** Where an installation keeps the list of its swaps while it runs: in the
    folder whose entries it swaps, inside the installation or beside the
    bundle. "swapping" means roll back, "swapped" means every new entry is in
    place and only backups are left to delete. */
juce::File swapRecordFor (const juce::File& installRoot, Layout layout);

/** How far the installation that a record describes had come. */
enum class RecordState
{
    swapping, // entries may have moved: roll back
    swapped   // every new entry is in place: only backups are left to delete
};

/** The most a record may hold, in bytes: the reader refuses a longer one, and
    the writer never writes one. An installation of a few hundred entries
    writes some tens of KiB. */
constexpr size_t maxSwapRecordBytes = 1 << 20;

/** True when the record of `swaps` stays within maxSwapRecordBytes, in
    either state. */
bool recordFits (const std::vector<Swap>& swaps);

/** Puts the record of `swaps` in place whole: written to a temporary file made
    afresh (whatever stood at its name goes first, and no link is followed),
    synced and renamed over the record, so a crash leaves the old record or the
    new one. False when it could not be written, or would be longer than
    maxSwapRecordBytes (nothing is written then). The rename becomes durable
    with the next sync of the folder. */
bool placeRecord (const juce::File& record, const std::vector<Swap>& swaps, RecordState state);

/** Deletes the backup of every swap. */
void deleteBackups (const std::vector<Swap>& swaps);

/** Deletes the record and a temporary one left beside it. */
void removeRecord (const juce::File& record);

/** Rolls the swaps back; the record goes once the installed entries are back
    on disk. While they are not, it stays for the next start to finish the job. */
void undo (const std::vector<Swap>& swaps, const juce::File& record);

/** What finishInterrupted found. */
enum class Interrupted
{
    none,      // no record, or the installation it recorded is now finished or undone
    stuck,     // it can't be rolled back yet: a backup may hold the only copy of an entry
    unreadable // the record is not one an installation wrote; it was left as it is
};

/** Finishes an installation that was cut short, as its record says: deletes
    the backups once every new entry was in place, rolls back otherwise. The
    record is read as anyone may have written it (see install's contract). */
Interrupted finishInterrupted (const juce::File& installRoot, Layout layout);

/** The sentence for an installation cut short that can't be undone, or for a
    record that can't be used (it names the file to remove). */
juce::String unfinishedMessage (const juce::File& installRoot, Layout layout, Interrupted interrupted);

} // namespace kelvo::updater
