#include "EntryMakers.h"
#include "DeltaFrames.h"
#include "FileBuffers.h"
#include "InstalledFiles.h"
#include "NewFile.h"
#include "PatchedFiles.h"
#include "RebuildFailures.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kelvo::updater
{

namespace
{
    // A clone shares the installed file's blocks; its bytes are hashed as
    // they lie in the clone, which is what the tree keeps.
    enum class Copy { done, readFailed, writeFailed };

    Copy cloneOrCopy (int from, NewFile& to, int& error)
    {
        std::vector<char> block (fileBlockBytes);
        const bool cloned = ioctl (to.fd.get(), FICLONE, from) == 0;
        const int source = cloned ? to.fd.get() : from;

        for (off_t at = 0;;)
        {
            const auto got = retryOnInterrupt ([&] { return pread (source, block.data(), block.size(), at); });

            if (got < 0)
                return error = errno, cloned ? Copy::writeFailed : Copy::readFailed;

            if (got == 0)
                return Copy::done;

            if (cloned)
                to.digest.add (block.data(), (size_t) got), to.written += (std::uint64_t) got;
            else if (! to.put (block.data(), (size_t) got))
                return error = to.error, Copy::writeFailed;

            at += got;
        }
    }

    // A hard link shares the installed file's mode and owner, so only a file
    // whose mode and owner are already right gets one: install() would
    // otherwise change them on the installed file too.
    bool linkInstalled (const Installed& installed, mode_t mode, const EntryOwner& owner, const std::string& path)
    {
        if ((installed.info.st_mode & 07777) != mode || installed.info.st_uid != owner.user
            || (geteuid() == 0 && installed.info.st_gid != owner.group))
            return false;

        if (linkat (installed.folder.get(), installed.name.c_str(), AT_FDCWD, path.c_str(), 0) != 0)
            return false;

        // The name may have changed hands since it was opened: the link must be
        // the very file whose bytes are checked.
        struct stat linked {};

        if (lstat (path.c_str(), &linked) != 0 || linked.st_ino != installed.info.st_ino || linked.st_dev != installed.info.st_dev)
        {
            unlink (path.c_str());
            return false;
        }

        return true;
    }

    DeltaOutcome makeSame (const RebuildJob& job, const DeltaEntry& entry)
    {
        Installed installed;

        if (const auto opened = openUsed (job, entry, installed); ! opened.succeeded())
            return opened;

        const auto path = job.pathOf (entry);

        if (job.mayHardLink (entry) && linkInstalled (installed, job.modeOf (entry), job.owner, path))
            return hasDigest (installed.file.get(), entry.size, entry.sha256) ? DeltaOutcome() : installedChanged (entry.oldPath);

        NewFile out (path);

        if (! out.fd.isOpen())
            return writeFailed (path, errno);

        int error = 0;
        const auto copied = cloneOrCopy (installed.file.get(), out, error);

        if (copied == Copy::readFailed)
            return installedUnreadable (entry.oldPath);

        if (copied == Copy::writeFailed)
            return writeFailed (path, error);

        return finishFile (job, entry, out, installedChanged (entry.oldPath));
    }
} // namespace

DeltaOutcome makeFolderOrLink (const RebuildJob& job, const DeltaEntry& entry)
{
    const auto path = job.pathOf (entry);

    if (entry.kind == DeltaKind::folder)
        return mkdir (path.c_str(), 0700) == 0 ? DeltaOutcome() : writeFailed (path, errno);

    return symlink (entry.linkTarget.c_str(), path.c_str()) == 0 ? DeltaOutcome() : writeFailed (path, errno);
}

DeltaOutcome makeFile (EntryWork& work, size_t index)
{
    const auto& entry = work.job.manifest.entries[index];
    const auto frameAt = work.job.frameAt[index];

    const auto made = [&]
    {
        switch (entry.method)
        {
            case DeltaMethod::same:  return makeSame (work.job, entry);
            case DeltaMethod::patch: return makePatched (work, entry, frameAt);
            case DeltaMethod::diff:  return makePatched (work, entry, frameAt);
            case DeltaMethod::whole: return makeWhole (work, entry, frameAt);
        }

        return deltaDamaged ("unknown way to make a file");
    }();

    // A same file is counted whole once it is in; the others counted as they were made.
    if (made.succeeded() && entry.method == DeltaMethod::same && ! work.made (entry.size))
        return rebuildCancelled();

    return made;
}

std::uint64_t memoryToMake (const DeltaEntry& entry)
{
    // Buffers of a block or two, and a decoder's window.
    const auto window = std::uint64_t (1) << deltaWindowLog (0, entry.size, DeltaMethod::whole);
    const auto small = 2 * fileBlockBytes + (entry.method == DeltaMethod::whole ? window : 0);

    switch (entry.method)
    {
        case DeltaMethod::patch: return entry.oldSize + entry.size + small;
        case DeltaMethod::diff:  return entry.oldSize + std::min (entry.size, ringBytes) + 4 * window + small; // four streams' windows
        case DeltaMethod::same:
        case DeltaMethod::whole: break;
    }

    return small;
}

DeltaOutcome setFolderModes (const RebuildJob& job)
{
    const auto& entries = job.manifest.entries;

    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->kind == DeltaKind::folder && chmod (job.pathOf (*it).c_str(), job.modeOf (*it)) != 0)
            return writeFailed (job.pathOf (*it), errno);

    return {};
}

} // namespace kelvo::updater
