#pragma once

// Installed files as a rebuild uses them: opened level by level without
// following any link, so nothing outside the installation is read, and read
// once, their check and their use from the same bytes.

#include "Delta.h"
#include "FileBuffers.h"
#include "RebuildJob.h"
#include "Sha256.h"
#include "SystemCalls.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace kelvo::updater
{

/** An installed file, open, with the folder that holds it (to link it by
    name) and what fstat told of it. */
struct Installed
{
    FileDescriptor folder, file;
    std::string name;
    struct stat info {};
};

/** Opens the installed file that `entry` uses into `installed`: a regular
    file, reached without following a link, outside the staging folder, of
    the size the delta expects. Else the failure that names the installed
    file (missing or changed). */
DeltaOutcome openUsed (const RebuildJob& job, const DeltaEntry& entry, Installed& installed);

/** True when the file `fd` reads as `size` bytes with the digest `expected`. */
bool hasDigest (int fd, std::uint64_t size, const Sha256Digest& expected);

/** The installed file read whole into memory, each block hashed as it comes
    in: the bytes checked are the bytes the patch is applied to. A large file
    is hashed on a thread of its own, which may still be at it while the
    patch is applied: unchanged() has the verdict. */
class InstalledBytes
{
public:
    /** Reads into `buffer`, which holds entry.oldSize bytes. */
    InstalledBytes (const DeltaEntry& entryToRead, char* buffer) : entry (entryToRead), old (buffer) {}

    /** Reads the whole file; the failure names it when it can't be read. */
    DeltaOutcome read (const Installed& installed);

    /** Waits for the hash; true when the bytes read are the ones the delta
        was made from. */
    bool unchanged();

private:
    const DeltaEntry& entry;
    char* const old;
    Sha256 digest;
    std::optional<Follower> behind;
};

} // namespace kelvo::updater
