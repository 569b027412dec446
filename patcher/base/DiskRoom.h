#pragma once

// The room an update may take on a disk. Whatever it writes (the download,
// what it unpacks, what a delta rebuilds), it leaves a reserve free, so that
// Kelvo, which may be recording meanwhile, never finds the disk full because
// of an update.

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>

namespace kelvo::updater
{

/** A file system's size and the bytes this process may still write to it
    (statvfs: f_blocks and f_bavail by f_frsize). */
struct DiskSpace
{
    juce::int64 size = 0;
    juce::int64 free = 0;
};

/** The file system that holds `folder` as it is now; empty when it can't be
    asked. Any thread. */
std::optional<DiskSpace> diskSpaceAt (const juce::File& folder);

/** What an update leaves free on a file system of `fileSystemBytes`: 10 % of
    it or 1 GiB, whichever is less. Pure. */
juce::int64 diskReserveFor (juce::int64 fileSystemBytes);

/** A size for the user ("12 MB"); two sizes that would read the same are
    both given in bytes. Pure. */
std::pair<juce::String, juce::String> describeSizesApart (juce::int64 a, juce::int64 b);

/** "There isn't enough space on the disk to unpack Kelvo <version>: it needed
    <needed> so far and <free> are free." ("Kelvo" alone when `version` is
    empty). Pure. */
juce::String noRoomToUnpack (const juce::String& version, juce::int64 needed, juce::int64 free);

/** Keeps the disk's reserve while one unpacking or rebuilding writes to it,
    whoever does the writing (this process, or tar): each write is asked for
    first, with the bytes it may take at most. A write is allowed while the
    free space now, less what earlier allowed writes may still take (allowed
    but not yet seen on the disk), less `othersToCome` and the write itself,
    stays at or above the reserve (diskReserveFor) measured when the guard was
    made. `othersWritten` is what another writer on the same disk (the
    download beside a streamed archive) has written since then, and is not
    taken for this unpacking's. A disk that can't be asked allows every write.
    One owner; any thread. */
class DiskRoomGuard
{
public:
    /** Measures the disk that holds `folder`. */
    explicit DiskRoomGuard (const juce::File& folder);

    /** True when `bytes` more may be written, and then counts them. */
    bool allows (juce::int64 bytes, juce::int64 othersWritten = 0, juce::int64 othersToCome = 0);

    /** For the sentence after a refusal: what this unpacking needed so far
        (the refused write included) and the disk's free bytes then. */
    juce::int64 needed() const { return neededSoFar; }
    juce::int64 freeNow() const { return lastFree; }

    /** True once a write was refused. */
    bool hasRefused() const { return refused; }

    /** noRoomToUnpack (version, needed(), freeNow()). */
    juce::String refusal (const juce::String& version) const;

private:
    juce::File folder;
    bool known = false;
    juce::int64 freeAtStart = 0, reserve = 0, allowed = 0;
    juce::int64 neededSoFar = 0, lastFree = 0;
    bool refused = false;
};

} // namespace kelvo::updater
