#pragma once

// A delta's zstd frames, read from the delta a block at a time and decoded
// on to a new file: a whole file's frame, or a patch's frame that refers
// back into the installed file.

#include "Delta.h"
#include "NewFile.h"
#include "RebuildJob.h"

#include <cstdint>

namespace kelvo::updater
{

/** Makes the file entry `entry` (method whole) from its frame at `frameAt`,
    once the delta holds it, and finishes it (finishFile). Counts its bytes
    through work.made as they are made. */
DeltaOutcome makeWhole (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt);

/** Decodes the patch frame of `entry` at `frameAt` into `rebuilt` (entry.size
    bytes, stable), with the installed file `old` (entry.oldSize bytes) as its
    prefix; every byte made goes on to `out` as it comes. The frame must end
    exactly where its bytes end and give exactly the entry's size. */
DeltaOutcome decodePrefixed (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt, const char* old,
                             char* rebuilt, NewFile& out);

} // namespace kelvo::updater
