#pragma once

// The record of an installation's swaps, kept beside the entries it swaps
// while it runs, and the recovery at the next start from an installation cut
// short (SwapRecord.cpp). Install.cpp writes it; the clean-up at start
// (Layout.cpp) finishes what it describes.

#include "Installation.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace kelvo::updater
{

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
