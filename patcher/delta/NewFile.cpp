#include "NewFile.h"
#include "RebuildFailures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::updater
{

NewFile::NewFile (const std::string& place)
    : path (place), fd (open (place.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600))
{
}

void NewFile::writeBehind (const char* buffer, std::uint64_t ring)
{
    writer = std::make_unique<Follower> (buffer, [this] (const char* data, size_t size) { return write (data, size); }, ring);
    hasher = std::make_unique<Follower> (buffer, [this] (const char* data, size_t size) { return hash (data, size); }, ring);
}

bool NewFile::put (const char* data, size_t size)
{
    written += size;

    if (writer == nullptr)
        return write (data, size) && hash (data, size);

    writer->reached (written);
    hasher->reached (written);
    return writer->ok();
}

bool NewFile::waitUntilTaken (std::uint64_t bytes)
{
    return writer->waitUntilTaken (bytes) && hasher->waitUntilTaken (bytes);
}

bool NewFile::write (const char* data, size_t size)
{
    return writeExactly (fd.get(), data, size) || (error = errno, false);
}

bool NewFile::hash (const char* data, size_t size)
{
    digest.add (data, size);
    return true;
}

bool NewFile::settle()
{
    if (writer == nullptr)
        return true;

    hasher->finish();
    return writer->finish();
}

DeltaOutcome finishFile (const RebuildJob& job, const DeltaEntry& entry, NewFile& file, const DeltaOutcome& ifUnlike)
{
    if (! file.settle())
        return writeFailed (file.path, file.error);

    if (file.written != entry.size || file.digest.finish() != entry.sha256)
        return ifUnlike;

    if (fchmod (file.fd.get(), job.modeOf (entry)) != 0)
        return writeFailed (file.path, errno);

    // The disk starts writing the file now, without waiting for it, so
    // that install()'s sync finds little left to do. A file system that
    // can't is no failure: the sync writes it all the same.
    sync_file_range (file.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
}

} // namespace kelvo::updater
