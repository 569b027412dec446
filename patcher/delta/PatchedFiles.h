#pragma once

// Patched files: a new file made from an installed one and its patch (a zstd
// frame with the installed file as its prefix, or a binary patch), in memory
// beside the installed file, or through a ring when a binary patch makes a
// large file.

#include "Delta.h"
#include "RebuildJob.h"

#include <cstdint>

namespace kelvo::updater
{

/** A binary patch makes a file larger than this through a ring of this size
    rather than in a buffer of its own size. */
constexpr std::uint64_t ringBytes = 4 << 20;

/** Makes the file entry `entry` (method patch or diff) from the installed
    file it names and its patch at `frameAt`, once the delta holds it, and
    finishes it (finishFile). The installed file is read while the patch may
    still be on its way. Whatever the decoding made, a changed installed file
    is what the failure names, and nothing made from it is kept. */
DeltaOutcome makePatched (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt);

} // namespace kelvo::updater
