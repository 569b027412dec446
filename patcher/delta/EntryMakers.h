#pragma once

// Making one entry of the new release tree in "unpacked": folders and links,
// unchanged files (cloned, linked or copied from the installation), and the
// files a frame or a patch makes. The rebuild (DeltaRebuild.cpp) decides
// when; these make.

#include "Delta.h"
#include "RebuildJob.h"

#include <cstdint>

namespace kelvo::updater
{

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

} // namespace kelvo::updater
