#pragma once

// Reading a whole file a chunk at a time, for work that takes a file's bytes
// in order and keeps none of them (a download's SHA-256, the signed file's
// BLAKE2b, the size a gzip archive inflates to).

#include <juce_core/juce_core.h>

#include <functional>

namespace kelvo::updater
{

/** Reads `file` from start to end in chunks of at most `chunkBytes`, handing
    each to `take` in order. False when the file can't be opened, a read fails
    (a folder opens but can't be read), or `take` returns false; a read error
    ends the reading, so what came before it never passes for the whole file.
    Blocks: call it from a worker thread. */
bool readInChunks (const juce::File& file, int chunkBytes,
                   const std::function<bool (const void* data, size_t size)>& take);

} // namespace kelvo::updater
