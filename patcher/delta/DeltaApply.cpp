// Applying a delta: rebuilding the new release tree from the installation.
#include "BinaryPatch.h"
#include "Delta.h"
#include "DiskRoom.h"
#include "EntryOwner.h"
#include "Sha256.h"
#include "SystemCalls.h"
#include "TextChecks.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_d_stableOutBuffer: decode into the file's own buffer
#include <zstd.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace kelvo::updater
{

namespace
{
    namespace fs = std::filesystem;

    constexpr size_t blockBytes = 1 << 20;

    juce::String shown (const std::string& path)
    {
        return juce::String::fromUTF8 (path.data(), (int) path.size());
    }

    DeltaOutcome failed (DeltaFailure failure, const juce::String& message)
    {
        return { failure, message };
    }

    DeltaOutcome damaged (const juce::String& reason)
    {
        return failed (DeltaFailure::damaged, "The delta file is damaged (" + reason + ").");
    }

    DeltaOutcome missing (const std::string& oldPath)
    {
        return failed (DeltaFailure::oldFileMissing, "The installed file " + shown (oldPath) + " is missing.");
    }

    DeltaOutcome changed (const std::string& oldPath)
    {
        return failed (DeltaFailure::oldFileChanged, "The installed file " + shown (oldPath) + " has changed.");
    }

    DeltaOutcome mismatch (const std::string& path)
    {
        return failed (DeltaFailure::rebuiltMismatch, "The rebuilt file " + shown (path) + " doesn't match the new release.");
    }

    DeltaOutcome unreadable (const std::string& oldPath)
    {
        return failed (DeltaFailure::oldFileMissing, "The installed file " + shown (oldPath) + " can't be read.");
    }

    DeltaOutcome notRebuilt (const std::string& path, int error)
    {
        return failed (DeltaFailure::cannotRebuild, "Couldn't rebuild " + shown (path) + ": " + juce::String (std::strerror (error)) + ".");
    }

    // Only a full disk or missing rights stop the update: the archive would
    // meet them too. Any other error of a write lets the archive try.
    DeltaOutcome writeFailed (const std::string& fullPath, int error)
    {
        const bool stops = error == ENOSPC || error == EDQUOT || error == EACCES || error == EPERM || error == EROFS;
        return stops ? failed (DeltaFailure::cannotWrite, "Couldn't write " + shown (fullPath) + ".")
                     : notRebuilt (fullPath, error);
    }

    DeltaOutcome cancelled()
    {
        return failed (DeltaFailure::cancelled, "Cancelled.");
    }

    struct Buffer
    {
        explicit Buffer (std::uint64_t size)
            : bytes (size < SIZE_MAX ? static_cast<char*> (std::malloc ((size_t) size + 1)) : nullptr) {}
        ~Buffer() { std::free (bytes); }
        Buffer (const Buffer&) = delete;
        Buffer& operator= (const Buffer&) = delete;

        char* bytes;
    };

    // The folder that holds `path` ("" for the top), and its name.
    std::string folderOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        return slash == std::string::npos ? std::string() : path.substr (0, slash);
    }

    std::string nameOf (const std::string& path)
    {
        return path.substr (path.rfind ('/') + 1);
    }

    // The process's umask, read from /proc without changing it: umask() can
    // only be read by setting it, which races with files made meanwhile on
    // other threads. Where /proc can't tell, it is set briefly to a strict mask.
    mode_t currentUmask()
    {
        std::ifstream status ("/proc/self/status");

        for (std::string line; std::getline (status, line);)
            if (line.rfind ("Umask:", 0) == 0)
                return (mode_t) (std::strtoul (line.c_str() + 6, nullptr, 8) & 0777);

        const auto mask = umask (077);
        umask (mask);
        return mask;
    }

    // The mode bits of a delta's entries that stay, as tar keeps an archive's
    // (told so when run by root): only the permission bits that the umask
    // leaves, never set-user-ID, set-group-ID or sticky.
    std::uint32_t keptModeBitsForThisUser()
    {
        return keptReleaseModeBits & ~(std::uint32_t) currentUmask();
    }

    // Everything one application works with; each field is set by name where it starts.
    struct Job
    {
        Job (const DeltaManifest& manifestToApply, const std::function<bool (double)>& progressToReport)
            : manifest (manifestToApply), progress (progressToReport) {}

        const DeltaManifest& manifest;
        const std::function<bool (double)>& progress;
        std::string unpacked, installRoot, stagingName;
        int delta = -1;
        std::uint64_t frameAt = 0; // where the next frame starts in the delta
        std::uint64_t total = 1, done = 0;
        ZSTD_DCtx* decoder = nullptr;
        std::set<std::string> releaseRoots; // every folder that install() may take as the release's root
        std::uint32_t keptModeBits = 0777;
        EntryOwner owner;                   // whose the installed entries will be (releaseEntryOwner)

        std::string pathOf (const DeltaEntry& entry) const { return unpacked + "/" + entry.path; }

        // The mode an entry gets, as tar would give it (see keptModeBitsForThisUser).
        mode_t modeOf (const DeltaEntry& entry) const { return (mode_t) (entry.mode & keptModeBits); }

        // install() records each entry it moves in by device and inode, and a
        // rollback deletes only that identity at the entry's place. An entry
        // directly in the release's root that is a hard link of the installed
        // one shares its identity: a rollback before it moved would delete the
        // installed file. Entries further down are moved with their folder.
        bool mayHardLink (const DeltaEntry& entry) const
        {
            return releaseRoots.count (folderOf (entry.path)) == 0;
        }

        // False when the caller cancels.
        bool report (std::uint64_t partial = 0) const
        {
            return ! progress || progress ((double) (done + partial) / (double) total);
        }
    };

    //==============================================================================
    // Installed files, opened level by level without following any link, so
    // nothing outside the installation is read.

    struct Installed
    {
        FileDescriptor folder, file;
        std::string name;
        struct stat info {};
    };

    bool openInstalled (const Job& job, const std::string& oldPath, Installed& installed)
    {
        const auto firstSlash = oldPath.find ('/');

        if (! job.stagingName.empty() && oldPath.substr (0, firstSlash) == job.stagingName)
            return false;

        installed.folder = FileDescriptor (open (job.installRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        size_t start = 0;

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
        return installed.file.get() >= 0 && fstat (installed.file.get(), &installed.info) == 0 && S_ISREG (installed.info.st_mode);
    }

    // A new file of the tree, readable and writable by its maker alone until
    // its mode is set.
    FileDescriptor createFile (const std::string& path)
    {
        return FileDescriptor (open (path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }

    bool hasDigest (int fd, std::uint64_t size, const Sha256Digest& expected)
    {
        std::uint64_t bytes = 0;
        const auto digest = sha256OfFile (fd, bytes);
        return digest && bytes == size && *digest == expected;
    }

    // The rebuilt file is checked as it lies on disk, then given its mode.
    DeltaOutcome finishFile (const Job& job, const DeltaEntry& entry, const FileDescriptor& out)
    {
        if (! hasDigest (out.get(), entry.size, entry.sha256))
            return mismatch (entry.path);

        if (fchmod (out.get(), job.modeOf (entry)) != 0)
            return writeFailed (job.pathOf (entry), errno);

        return {};
    }

    //==============================================================================
    // Unchanged files

    enum class Copy { done, readFailed, writeFailed };

    // Copies every byte of `from` to `to`; on a failure `error` holds its errno.
    Copy copyBytes (int from, int to, int& error)
    {
        if (ioctl (to, FICLONE, from) == 0)
            return Copy::done;

        std::vector<char> block (blockBytes);

        for (off_t at = 0;;)
        {
            const auto got = retryOnInterrupt ([&] { return pread (from, block.data(), block.size(), at); });

            if (got < 0)
                return error = errno, Copy::readFailed;

            if (got == 0)
                return Copy::done;

            if (! writeExactly (to, block.data(), (size_t) got))
                return error = errno, Copy::writeFailed;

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

    DeltaOutcome makeSame (const Job& job, const DeltaEntry& entry)
    {
        Installed installed;

        if (! openInstalled (job, entry.oldPath, installed))
            return missing (entry.oldPath);

        if ((std::uint64_t) installed.info.st_size != entry.oldSize)
            return changed (entry.oldPath);

        const auto path = job.pathOf (entry);

        if (job.mayHardLink (entry) && linkInstalled (installed, job.modeOf (entry), job.owner, path))
            return hasDigest (installed.file.get(), entry.size, entry.sha256) ? DeltaOutcome() : changed (entry.oldPath);

        const auto out = createFile (path);

        if (out.get() < 0)
            return writeFailed (path, errno);

        int error = 0;
        const auto copied = copyBytes (installed.file.get(), out.get(), error);

        if (copied == Copy::readFailed)
            return unreadable (entry.oldPath);

        if (copied == Copy::writeFailed)
            return writeFailed (path, error);

        if (! hasDigest (out.get(), entry.size, entry.sha256))
            return changed (entry.oldPath);

        return fchmod (out.get(), job.modeOf (entry)) == 0 ? DeltaOutcome() : writeFailed (path, errno);
    }

    //==============================================================================
    // zstd frames, read from the delta a block at a time

    enum class Output { toBuffer, toFile };

    // Decodes the entry's frame into `buffer` (the whole file, stable) or, a
    // block at a time, into `out`. The frame must end exactly where its bytes
    // end and give exactly the entry's size.
    DeltaOutcome decodeFrame (Job& job, const DeltaEntry& entry, Output output, char* buffer, int out)
    {
        const bool toFile = output == Output::toFile;
        std::vector<char> input (blockBytes), block (toFile ? blockBytes : 0);
        ZSTD_outBuffer target { toFile ? block.data() : buffer, toFile ? block.size() : (size_t) entry.size, 0 };
        ZSTD_inBuffer source { input.data(), 0, 0 };
        std::uint64_t left = entry.payloadBytes, written = 0;
        size_t pending = 1;
        bool outputFull = false;

        while (pending != 0)
        {
            if (source.pos == source.size && ! outputFull)
            {
                if (left == 0)
                    return damaged ("a frame is cut short");

                const auto want = (size_t) std::min<std::uint64_t> (left, input.size());

                if (! readExactly (job.delta, input.data(), want, job.frameAt))
                    return damaged ("it can't be read");

                job.frameAt += want;
                left -= want;
                source = { input.data(), want, 0 };

                if (! job.report (toFile ? written : target.pos))
                    return cancelled();
            }

            const auto consumed = source.pos, made = target.pos;
            pending = ZSTD_decompressStream (job.decoder, &target, &source);

            if (ZSTD_isError (pending))
                return damaged ("a frame doesn't decode: " + juce::String (ZSTD_getErrorName (pending)));

            if (source.pos == consumed && target.pos == made && pending != 0)
                return damaged ("a frame doesn't decode");

            outputFull = toFile && target.pos == target.size;

            if (toFile)
            {
                written += target.pos;

                if (written > entry.size)
                    return damaged ("a frame is too long");

                if (! writeExactly (out, block.data(), target.pos))
                    return writeFailed (job.pathOf (entry), errno);

                target.pos = 0;
            }
        }

        if (source.pos < source.size || left > 0)
            return damaged ("a frame is followed by stray bytes");

        if ((toFile ? written : target.pos) != entry.size)
            return damaged ("a frame has the wrong length");

        return {};
    }

    bool prepareDecoder (const Job& job, int windowLog, Output output)
    {
        return ! ZSTD_isError (ZSTD_DCtx_reset (job.decoder, ZSTD_reset_session_and_parameters))
            && ! ZSTD_isError (ZSTD_DCtx_setParameter (job.decoder, ZSTD_d_windowLogMax, windowLog))
            && ! ZSTD_isError (ZSTD_DCtx_setParameter (job.decoder, ZSTD_d_stableOutBuffer, output == Output::toBuffer ? 1 : 0));
    }

    DeltaOutcome makeWhole (Job& job, const DeltaEntry& entry)
    {
        const auto path = job.pathOf (entry);
        const auto out = createFile (path);

        if (out.get() < 0)
            return writeFailed (path, errno);

        if (! prepareDecoder (job, deltaWindowLog (0, entry.size, DeltaMethod::whole), Output::toFile))
            return damaged ("zstd failed");

        const auto decoded = decodeFrame (job, entry, Output::toFile, nullptr, out.get());
        return decoded.succeeded() ? finishFile (job, entry, out) : decoded;
    }

    DeltaOutcome decodePrefixed (Job& job, const DeltaEntry& entry, const char* old, char* rebuilt)
    {
        if (! prepareDecoder (job, deltaWindowLog (entry.oldSize, entry.size, DeltaMethod::patch), Output::toBuffer)
            || ZSTD_isError (ZSTD_DCtx_refPrefix (job.decoder, old, (size_t) entry.oldSize)))
            return damaged ("zstd failed");

        return decodeFrame (job, entry, Output::toBuffer, rebuilt, -1);
    }

    DeltaOutcome applyDiff (Job& job, const DeltaEntry& entry, const char* old, char* rebuilt)
    {
        const BinaryPatchSource source { job.delta, job.frameAt, entry.payloadBytes };
        job.frameAt += entry.payloadBytes;
        const auto outcome = applyBinaryPatch (source, old, entry.oldSize, rebuilt, entry.size,
                                               [&job] (std::uint64_t made) { return job.report (made); });

        switch (outcome.failure)
        {
            case BinaryPatchFailure::none:      return {};
            case BinaryPatchFailure::cancelled: return cancelled();
            case BinaryPatchFailure::damaged:   break;
        }

        return damaged (outcome.reason);
    }

    // The installed file is read whole and checked in memory, so the bytes
    // checked are the bytes the patch is applied to; the new file is decoded
    // into memory beside it, with the installed one as the frame's prefix or
    // as what the binary patch adds to.
    DeltaOutcome makePatched (Job& job, const DeltaEntry& entry)
    {
        Installed installed;

        if (! openInstalled (job, entry.oldPath, installed))
            return missing (entry.oldPath);

        if ((std::uint64_t) installed.info.st_size != entry.oldSize)
            return changed (entry.oldPath);

        const Buffer old (entry.oldSize);

        if (old.bytes == nullptr)
            return notRebuilt (job.pathOf (entry), ENOMEM);

        if (! readExactly (installed.file.get(), old.bytes, entry.oldSize, 0))
            return unreadable (entry.oldPath);

        if (sha256Of (old.bytes, (size_t) entry.oldSize) != entry.oldSha256)
            return changed (entry.oldPath);

        const Buffer rebuilt (entry.size);

        if (rebuilt.bytes == nullptr)
            return notRebuilt (job.pathOf (entry), ENOMEM);

        const auto decoded = entry.method == DeltaMethod::diff ? applyDiff (job, entry, old.bytes, rebuilt.bytes)
                                                               : decodePrefixed (job, entry, old.bytes, rebuilt.bytes);

        if (! decoded.succeeded())
            return decoded;

        const auto path = job.pathOf (entry);
        const auto out = createFile (path);

        if (out.get() < 0 || ! writeExactly (out.get(), rebuilt.bytes, (size_t) entry.size))
            return writeFailed (path, errno);

        return finishFile (job, entry, out);
    }

    //==============================================================================
    // The tree

    DeltaOutcome makeEntry (Job& job, const DeltaEntry& entry)
    {
        const auto path = job.pathOf (entry);

        switch (entry.kind)
        {
            case DeltaKind::folder:
                // Writable until every entry is in; the mode comes at the end.
                return mkdir (path.c_str(), 0700) == 0 ? DeltaOutcome() : writeFailed (path, errno);

            case DeltaKind::link:
                return symlink (entry.linkTarget.c_str(), path.c_str()) == 0 ? DeltaOutcome() : writeFailed (path, errno);

            case DeltaKind::file:
                break;
        }

        switch (entry.method)
        {
            case DeltaMethod::same:  return makeSame (job, entry);
            case DeltaMethod::patch: return makePatched (job, entry);
            case DeltaMethod::diff:  return makePatched (job, entry);
            case DeltaMethod::whole: return makeWhole (job, entry);
        }

        return damaged ("unknown way to make a file");
    }

    // Deepest first, so that a folder that forbids writing is closed last.
    DeltaOutcome setFolderModes (const Job& job)
    {
        const auto& entries = job.manifest.entries;

        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->kind == DeltaKind::folder && chmod (job.pathOf (*it).c_str(), job.modeOf (*it)) != 0)
                return writeFailed (job.pathOf (*it), errno);

        return {};
    }

    DeltaOutcome buildTree (Job& job)
    {
        for (const auto& entry : job.manifest.entries)
        {
            if (! job.report())
                return cancelled();

            const auto made = makeEntry (job, entry);

            if (! made.succeeded())
                return made;

            job.done += entry.size;
        }

        return setFolderModes (job);
    }

    // Removes a tree whose folders may forbid writing, links not followed.
    void removeTree (const juce::File& root)
    {
        const fs::path top (root.getFullPathName().toStdString());
        std::error_code error;

        if (fs::is_directory (fs::symlink_status (top, error)))
        {
            fs::permissions (top, fs::perms::owner_all, fs::perm_options::add, error);

            for (auto it = fs::recursive_directory_iterator (top, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
                if (it->is_directory (error) && ! it->is_symlink (error))
                    fs::permissions (it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }

        fs::remove_all (top, error);
    }

    // The staging folder's name, when it lies directly in the installation:
    // no installed file is ever taken from there.
    std::string stagingNameFor (const juce::File& installRoot, const juce::File& unpackedDir)
    {
        const auto staging = unpackedDir.getParentDirectory();
        return staging.getParentDirectory() == installRoot ? staging.getFileName().toStdString() : std::string();
    }

    // The folders holding a file "Kelvo": install() takes the shallowest as
    // the release's root, so none of them may hold a hard link.
    std::set<std::string> releaseRootsOf (const DeltaManifest& manifest)
    {
        std::set<std::string> roots;

        // A link named "Kelvo" counts: install() follows it to tell a file.
        for (const auto& entry : manifest.entries)
            if (entry.kind != DeltaKind::folder && nameOf (entry.path) == "Kelvo")
                roots.insert (folderOf (entry.path));

        return roots;
    }

    std::uint64_t bytesOf (const DeltaManifest& manifest)
    {
        std::uint64_t total = 0;

        for (const auto& entry : manifest.entries)
            total += entry.size;

        return std::max<std::uint64_t> (total, 1);
    }

    // What the tree takes on disk at most: every file's bytes to whole 4 KiB
    // blocks, and a block for each folder and link. Nothing written exceeds
    // its entry's size, so the disk's reserve is asked once, before anything.
    DeltaOutcome checkRoom (const DeltaManifest& manifest, const juce::File& unpackedDir, const juce::String& version)
    {
        constexpr std::uint64_t block = 4096;
        std::uint64_t bytes = 0;

        for (const auto& entry : manifest.entries)
            bytes += entry.kind == DeltaKind::file ? (entry.size + block - 1) / block * block : block;

        DiskRoomGuard room (unpackedDir);

        if (room.allows ((juce::int64) std::min<std::uint64_t> (bytes, (std::uint64_t) 1 << 62)))
            return {};

        return failed (DeltaFailure::cannotWrite, room.refusal (version));
    }

    DeltaOutcome rebuild (const juce::File& delta, const juce::File& installRoot, const juce::File& unpackedDir,
                          const std::function<bool (double)>& progress, const juce::String& version)
    {
        DeltaManifest manifest;
        const auto read = readDeltaManifest (delta, manifest);

        if (read.failed())
            return damaged (read.getErrorMessage());

        if (const auto room = checkRoom (manifest, unpackedDir, version); ! room.succeeded())
            return room;

        const FileDescriptor file (open (delta.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC));
        const std::unique_ptr<ZSTD_DCtx, decltype (&ZSTD_freeDCtx)> decoder (ZSTD_createDCtx(), &ZSTD_freeDCtx);

        if (file.get() < 0 || decoder == nullptr)
            return damaged ("it can't be read");

        Job job (manifest, progress);
        job.unpacked = unpackedDir.getFullPathName().toStdString();
        job.installRoot = installRoot.getFullPathName().toStdString();
        job.stagingName = stagingNameFor (installRoot, unpackedDir);
        job.delta = file.get();
        job.frameAt = manifest.payloadStart;
        job.total = bytesOf (manifest);
        job.decoder = decoder.get();
        job.releaseRoots = releaseRootsOf (manifest);
        job.keptModeBits = keptModeBitsForThisUser();
        job.owner = releaseEntryOwner (installRoot);
        const auto built = buildTree (job);

        if (built.succeeded() && ! job.report())
            return cancelled();

        return built;
    }
} // namespace

bool stopsTheUpdate (DeltaFailure failure)
{
    return failure == DeltaFailure::cancelled || failure == DeltaFailure::cannotWrite;
}

DeltaOutcome applyDelta (const juce::File& delta, const juce::File& installRoot, const juce::File& unpackedDir,
                         const std::function<bool (double)>& progress, const juce::String& version)
{
    removeTree (unpackedDir);

    if (unpackedDir.createDirectory().failed())
        return writeFailed (unpackedDir.getFullPathName().toStdString(), errno);

    const auto outcome = rebuild (delta, installRoot, unpackedDir, progress, version);

    if (! outcome.succeeded())
        removeTree (unpackedDir);

    return outcome;
}

} // namespace kelvo::updater
