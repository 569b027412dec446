#pragma once

// What the rebuild's two files share: DeltaRebuild.cpp runs a rebuild (its
// threads, its memory bound, the delta as it arrives), DeltaApply.cpp makes
// one entry of the tree. Nothing here is part of the delta's interface
// (that is Delta.h).

#include "Delta.h"
#include "EntryOwner.h"
#include "RemoveTree.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct ZSTD_DCtx_s;

namespace kelvo::updater
{

/** What every worker of one rebuild reads. Set before the workers start,
    never changed while they run. */
struct RebuildJob
{
    DeltaManifest manifest;
    std::vector<std::uint64_t> frameAt; // for each entry: where its frame or binary patch starts in the delta
    std::string unpacked, installRoot, stagingName;
    int delta = -1;
    std::set<std::string> releaseRoots; // every folder that install() may take as the release's root
    std::uint32_t keptModeBits = 0777;
    EntryOwner owner;                   // whose the installed entries will be (releaseEntryOwner)

    std::string pathOf (const DeltaEntry& entry) const { return unpacked + "/" + entry.path; }

    /** The mode an entry gets, as tar would give it to the user who runs this. */
    mode_t modeOf (const DeltaEntry& entry) const { return (mode_t) (entry.mode & keptModeBits); }

    /** install() records each entry it moves in by device and inode, and a
        rollback deletes only that identity at the entry's place. An entry
        directly in the release's root that is a hard link of the installed
        one shares its identity: a rollback before it moved would delete the
        installed file. Entries further down are moved with their folder. */
    bool mayHardLink (const DeltaEntry& entry) const;
};

/** Sets what a RebuildJob takes from the manifest and the places: frames'
    offsets, the staging folder's name, the release roots and the mode bits
    that stay for this user. */
void prepareJob (RebuildJob& job, const juce::File& installRoot, const juce::File& unpackedDir);

/** One worker's dealings with the rest of the rebuild while it makes an entry. */
struct EntryWork
{
    const RebuildJob& job;
    ZSTD_DCtx_s* decoder = nullptr; // the worker's own

    /** Waits until the delta holds its first `bytes` bytes; false when the
        rebuild stops meanwhile. */
    std::function<bool (std::uint64_t)> waitForDelta;

    /** Counts `bytes` more of the new release made; false when the rebuild
        stops. */
    std::function<bool (std::uint64_t)> made;
};

/** Makes the folder or link `entry` in the tree (a folder writable by its
    maker until setFolderModes). */
DeltaOutcome makeFolderOrLink (const RebuildJob& job, const DeltaEntry& entry);

/** Makes the file entry `index` of the manifest in the tree, checked, with
    its mode; its frame is read once the delta holds it. Counts its bytes
    through work.made. "Cancelled." when the rebuild stops meanwhile. */
DeltaOutcome makeFile (EntryWork& work, size_t index);

/** The memory that making the file entry `entry` takes at its peak, about. */
std::uint64_t memoryToMake (const DeltaEntry& entry);

/** Gives every folder its mode, deepest first, so that a folder that forbids
    writing is closed last. */
DeltaOutcome setFolderModes (const RebuildJob& job);

/** The failures of a rebuild, each with its sentence (see applyDelta). */
DeltaOutcome deltaDamaged (const juce::String& reason);
DeltaOutcome rebuildCancelled();
DeltaOutcome writeFailed (const std::string& fullPath, int error);

} // namespace kelvo::updater
