#pragma once

// Moves and syncs of entries on the installation's folder (EntryMoves.cpp):
// what Install.cpp swaps with and SwapRecord.cpp rolls back with.

#include <juce_core/juce_core.h>

namespace kelvo::updater
{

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

} // namespace kelvo::updater
