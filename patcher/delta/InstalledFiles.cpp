/*
 * Opens an installed file from the installation root one directory level at a time with O_PATH and
 * O_NOFOLLOW, so any symbolic link on the way fails the open. It then either checks the file by
 * size or reads it whole into memory. Each block is hashed inline, or, for files of followedBytes
 * and up, on a Follower thread that unchanged() waits for.
 */
#include "InstalledFiles.h"
#include "RebuildFailures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kelvo::updater
{

namespace
{
    bool openInstalled (const RebuildJob& job, const std::string& oldPath, Installed& installed)
    {
        const auto firstSlash = oldPath.find ('/');

        // The staging folder is refused by its first path component; a path with no slash is
        // compared whole.
        if (! job.stagingName.empty() && oldPath.substr (0, firstSlash) == job.stagingName)
            return false;

        installed.folder = FileDescriptor (open (job.installRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        size_t start = 0;

        // For "a/b/c" the loop opens "a" then "b" and leaves start at "c". A level that fails to
        // open ends the loop with a closed folder.
        for (size_t slash; installed.folder.get() >= 0 && (slash = oldPath.find ('/', start)) != std::string::npos; start = slash + 1)
        {
            const auto level = oldPath.substr (start, slash - start);
            FileDescriptor next (openat (installed.folder.get(), level.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            installed.folder = std::move (next);
        }

        if (installed.folder.get() < 0)
            return false;

        // Without waiting: a FIFO put in the file's place would block the open
        // for good. Reads of a regular file ignore the flag.
        installed.name = oldPath.substr (start);
        installed.file = FileDescriptor (openat (installed.folder.get(), installed.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        // Only a regular file counts: O_NOFOLLOW fails on a link in the last place, and devices or
        // FIFOs fail S_ISREG.
        return installed.file.get() >= 0 && fstat (installed.file.get(), &installed.info) == 0 && S_ISREG (installed.info.st_mode);
    }
} // namespace

DeltaOutcome openUsed (const RebuildJob& job, const DeltaEntry& entry, Installed& installed)
{
    // Any failure to open, including a link or a file that isn't regular, reads as missing.
    if (! openInstalled (job, entry.oldPath, installed))
        return installedMissing (entry.oldPath);

    if ((std::uint64_t) installed.info.st_size != entry.oldSize)
        return installedChanged (entry.oldPath);

    return {};
}

bool hasDigest (int fd, std::uint64_t size, const Sha256Digest& expected)
{
    std::uint64_t bytes = 0;
    const auto digest = sha256OfFile (fd, bytes);
    // Both the byte count and the digest must match, so a file of another length fails even when
    // it hashes.
    return digest && bytes == size && *digest == expected;
}

DeltaOutcome InstalledBytes::read (const Installed& installed)
{
    const auto hash = [this] (const char* data, size_t size) { digest.add (data, size); return true; };

    if (entry.oldSize >= followedBytes)
        behind.emplace (old, hash);

    for (std::uint64_t at = 0; at < entry.oldSize;)
    {
        const auto piece = std::min<std::uint64_t> (entry.oldSize - at, fileBlockBytes);

        if (! readExactly (installed.file.get(), old + at, piece, at))
            return installedUnreadable (entry.oldPath);

        if (behind)
            behind->reached (at + piece);
        else
            hash (old + at, (size_t) piece);

        at += piece;
    }

    return {};
}

bool InstalledBytes::unchanged()
{
    // The hash step never fails, so finish() only waits; the digest is read after the thread is
    // done with it.
    if (behind)
        behind->finish();

    return digest.finish() == entry.oldSha256;
}

} // namespace kelvo::updater
