#pragma once

// The new-file writer: each file a rebuild puts into the tree is written
// and hashed in one pass, and checked against the manifest before it gets
// its mode.

#include "Delta.h"
#include "FileBuffers.h"
#include "RebuildJob.h"
#include "Sha256.h"
#include "SystemCalls.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvo::updater
{

/** A new file of the tree, readable and writable by its maker alone until
    its mode is set, its bytes hashed as they are written. A large file made
    in memory is written, and hashed, on two threads of their own behind
    whatever makes it (writeBehind). */
struct NewFile
{
    /** Creates the file at `place`, which must not exist yet; fd is closed
        (errno tells why) when it can't be made. */
    explicit NewFile (const std::string& place);

    std::string path;
    FileDescriptor fd;
    Sha256 digest;
    std::uint64_t written = 0; // handed to put()
    int error = 0;             // errno of a write that failed
    std::unique_ptr<Follower> writer, hasher;

    /** From here on put() takes bytes of `buffer`, which holds the whole
        file, or is a ring of `ring` bytes, in order. */
    void writeBehind (const char* buffer, std::uint64_t ring = 0);

    /** The next `size` bytes of the file (with writeBehind, `data` is
        ignored: they are the buffer's); false when a write failed. */
    bool put (const char* data, size_t size);

    /** Waits until the bytes before `bytes` are written and hashed (a
        ring's room for more); false when a write failed. */
    bool waitUntilTaken (std::uint64_t bytes);

    /** Every byte put is written and hashed; false when a write failed. */
    bool settle();

private:
    bool write (const char* data, size_t size);
    bool hash (const char* data, size_t size);
};

/** Every file written into the tree ends here: its bytes, as they were
    written, are checked against the manifest (`ifUnlike` when they don't
    match), then it gets its mode and the disk starts writing it. */
DeltaOutcome finishFile (const RebuildJob& job, const DeltaEntry& entry, NewFile& file, const DeltaOutcome& ifUnlike);

} // namespace kelvo::updater
