// Applying a delta: making one entry of the new release tree from the
// installation. Each installed file is read once, its check and its use as
// the patch's source from the same read, and each new file is hashed as it
// is written.
#include "BinaryPatch.h"
#include "DeltaRebuildInternal.h"
#include "FileBuffers.h"
#include "Sha256.h"
#include "SystemCalls.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_d_stableOutBuffer: decode into the file's own buffer
#include <zstd.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kelvo::updater
{

namespace
{
    namespace fs = std::filesystem;

    juce::String shown (const std::string& path)
    {
        return juce::String::fromUTF8 (path.data(), (int) path.size());
    }

    DeltaOutcome failed (DeltaFailure failure, const juce::String& message)
    {
        return { failure, message };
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

    // Files at least this large are hashed, and written, on a thread of
    // their own behind the reads or the decoding that fill their buffer.
    constexpr std::uint64_t followedBytes = 4 << 20;

    // A binary patch makes a file larger than this through a ring of this
    // size rather than in a buffer of its own size.
    constexpr std::uint64_t ringBytes = 4 << 20;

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

    //==============================================================================
    // Installed files, opened level by level without following any link, so
    // nothing outside the installation is read.

    struct Installed
    {
        FileDescriptor folder, file;
        std::string name;
        struct stat info {};
    };

    bool openInstalled (const RebuildJob& job, const std::string& oldPath, Installed& installed)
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

    // The installed file the entry uses, opened, of the size the delta expects.
    DeltaOutcome openUsed (const RebuildJob& job, const DeltaEntry& entry, Installed& installed)
    {
        if (! openInstalled (job, entry.oldPath, installed))
            return missing (entry.oldPath);

        if ((std::uint64_t) installed.info.st_size != entry.oldSize)
            return changed (entry.oldPath);

        return {};
    }

    bool hasDigest (int fd, std::uint64_t size, const Sha256Digest& expected)
    {
        std::uint64_t bytes = 0;
        const auto digest = sha256OfFile (fd, bytes);
        return digest && bytes == size && *digest == expected;
    }

    //==============================================================================
    // New files

    // A new file of the tree, readable and writable by its maker alone until
    // its mode is set, its bytes hashed as they are written. A large file
    // made in memory is written, and hashed, on two threads of their own
    // behind whatever makes it (writeBehind).
    struct NewFile
    {
        explicit NewFile (const std::string& place)
            : path (place), fd (open (place.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {}

        std::string path;
        FileDescriptor fd;
        Sha256 digest;
        std::uint64_t written = 0; // handed to put()
        int error = 0;             // errno of a write that failed
        std::unique_ptr<Follower> writer, hasher;

        // From here on put() takes bytes of `buffer`, which holds the whole
        // file, or is a ring of `ring` bytes, in order.
        void writeBehind (const char* buffer, std::uint64_t ring = 0)
        {
            writer = std::make_unique<Follower> (buffer, [this] (const char* data, size_t size) { return write (data, size); }, ring);
            hasher = std::make_unique<Follower> (buffer, [this] (const char* data, size_t size) { return hash (data, size); }, ring);
        }

        bool put (const char* data, size_t size)
        {
            written += size;

            if (writer == nullptr)
                return write (data, size) && hash (data, size);

            writer->reached (written);
            hasher->reached (written);
            return writer->ok();
        }

        // Waits until the bytes before `bytes` are written and hashed (a
        // ring's room for more); false when a write failed.
        bool waitUntilTaken (std::uint64_t bytes)
        {
            return writer->waitUntilTaken (bytes) && hasher->waitUntilTaken (bytes);
        }

        bool write (const char* data, size_t size)
        {
            return writeExactly (fd.get(), data, size) || (error = errno, false);
        }

        bool hash (const char* data, size_t size)
        {
            digest.add (data, size);
            return true;
        }

        // Every byte put is written and hashed; false when a write failed.
        bool settle()
        {
            if (writer == nullptr)
                return true;

            hasher->finish();
            return writer->finish();
        }
    };

    // Every file written into the tree ends here: its bytes, as they were
    // written, are checked against the manifest (`ifUnlike` when they don't
    // match), then it gets its mode.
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

    //==============================================================================
    // Unchanged files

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
            return hasDigest (installed.file.get(), entry.size, entry.sha256) ? DeltaOutcome() : changed (entry.oldPath);

        NewFile out (path);

        if (! out.fd.isOpen())
            return writeFailed (path, errno);

        int error = 0;
        const auto copied = cloneOrCopy (installed.file.get(), out, error);

        if (copied == Copy::readFailed)
            return unreadable (entry.oldPath);

        if (copied == Copy::writeFailed)
            return writeFailed (path, error);

        return finishFile (job, entry, out, changed (entry.oldPath));
    }

    //==============================================================================
    // zstd frames, read from the delta a block at a time

    // Counts the bytes of an entry made so far to the rebuild, and writes
    // what a decoder made in memory on to the new file.
    struct Made
    {
        EntryWork& work;
        std::uint64_t counted = 0;

        bool upTo (std::uint64_t bytes)
        {
            const auto more = bytes - std::exchange (counted, bytes);
            return more == 0 || work.made (more);
        }
    };

    enum class Output { toBuffer, toFile };

    // Decodes the entry's frame into `buffer` (the whole file, stable) or a
    // block at a time; either way every byte made goes on to `out` as it
    // comes. The frame must end exactly where its bytes end and give exactly
    // the entry's size.
    DeltaOutcome decodeFrame (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt, Output output, char* buffer,
                              NewFile& out)
    {
        const bool toFile = output == Output::toFile;
        std::vector<char> input (fileBlockBytes), block (toFile ? fileBlockBytes : 0);
        ZSTD_outBuffer target { toFile ? block.data() : buffer, toFile ? block.size() : (size_t) entry.size, 0 };
        ZSTD_inBuffer source { input.data(), 0, 0 };
        std::uint64_t left = entry.payloadBytes;
        size_t pending = 1;
        bool outputFull = false;
        Made made { work };

        while (pending != 0)
        {
            if (source.pos == source.size && ! outputFull)
            {
                if (left == 0)
                    return deltaDamaged ("a frame is cut short");

                const auto want = (size_t) std::min<std::uint64_t> (left, input.size());

                if (! readExactly (work.job.delta, input.data(), want, frameAt))
                    return deltaDamaged ("it can't be read");

                frameAt += want;
                left -= want;
                source = { input.data(), want, 0 };
            }

            const auto consumed = source.pos, before = target.pos;
            pending = ZSTD_decompressStream (work.decoder, &target, &source);

            if (ZSTD_isError (pending))
                return deltaDamaged ("a frame doesn't decode: " + juce::String (ZSTD_getErrorName (pending)));

            if (source.pos == consumed && target.pos == before && pending != 0)
                return deltaDamaged ("a frame doesn't decode");

            if (out.written + (target.pos - before) > entry.size)
                return deltaDamaged ("a frame is too long");

            if (! out.put (toFile ? block.data() : buffer + before, target.pos - before))
                return writeFailed (out.path, out.error);

            outputFull = toFile && target.pos == target.size;

            if (toFile)
                target.pos = 0;

            if (! made.upTo (out.written))
                return rebuildCancelled();
        }

        if (source.pos < source.size || left > 0)
            return deltaDamaged ("a frame is followed by stray bytes");

        if (out.written != entry.size)
            return deltaDamaged ("a frame has the wrong length");

        return {};
    }

    bool prepareDecoder (ZSTD_DCtx* decoder, int windowLog, Output output)
    {
        return ! ZSTD_isError (ZSTD_DCtx_reset (decoder, ZSTD_reset_session_and_parameters))
            && ! ZSTD_isError (ZSTD_DCtx_setParameter (decoder, ZSTD_d_windowLogMax, windowLog))
            && ! ZSTD_isError (ZSTD_DCtx_setParameter (decoder, ZSTD_d_stableOutBuffer, output == Output::toBuffer ? 1 : 0));
    }

    DeltaOutcome makeWhole (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt)
    {
        if (! work.waitForDelta (frameAt + entry.payloadBytes))
            return rebuildCancelled();

        NewFile out (work.job.pathOf (entry));

        if (! out.fd.isOpen())
            return writeFailed (out.path, errno);

        if (! prepareDecoder (work.decoder, deltaWindowLog (0, entry.size, DeltaMethod::whole), Output::toFile))
            return deltaDamaged ("zstd failed");

        const auto decoded = decodeFrame (work, entry, frameAt, Output::toFile, nullptr, out);
        return decoded.succeeded() ? finishFile (work.job, entry, out, mismatch (entry.path)) : decoded;
    }

    DeltaOutcome decodePrefixed (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt, const char* old,
                                 char* rebuilt, NewFile& out)
    {
        if (! prepareDecoder (work.decoder, deltaWindowLog (entry.oldSize, entry.size, DeltaMethod::patch), Output::toBuffer)
            || ZSTD_isError (ZSTD_DCtx_refPrefix (work.decoder, old, (size_t) entry.oldSize)))
            return deltaDamaged ("zstd failed");

        return decodeFrame (work, entry, frameAt, Output::toBuffer, rebuilt, out);
    }

    // The binary patch makes the file front to back: what it has made so far
    // goes on to the file as it reports it, and the rest at the end. Made
    // through a ring, it goes on once the thread that writes behind has taken
    // what the patch will write over next.
    DeltaOutcome applyDiff (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt, const char* old,
                            BinaryPatchOutput output, NewFile& out)
    {
        const BinaryPatchSource source { work.job.delta, frameAt, entry.payloadBytes };
        const bool throughRing = output.size < entry.size;
        Made made { work };
        bool writeFailedOn = false;
        const auto passOn = [&] (std::uint64_t upTo)
        {
            const auto* from = throughRing ? nullptr : output.bytes + out.written;
            const auto mustBeTaken = upTo + binaryPatchReach > output.size ? upTo + binaryPatchReach - output.size : 0;
            writeFailedOn = ! out.put (from, (size_t) (upTo - out.written))
                         || (throughRing && ! out.waitUntilTaken (mustBeTaken));
            return ! writeFailedOn && made.upTo (upTo);
        };
        const auto outcome = applyBinaryPatch (source, old, entry.oldSize, output, entry.size, passOn);

        if (writeFailedOn)
            return writeFailed (out.path, out.error);

        switch (outcome.failure)
        {
            case BinaryPatchFailure::none:      break;
            case BinaryPatchFailure::cancelled: return rebuildCancelled();
            case BinaryPatchFailure::damaged:   return deltaDamaged (outcome.reason);
        }

        if (! passOn (entry.size))
            return writeFailedOn ? writeFailed (out.path, out.error) : rebuildCancelled();

        return {};
    }

    // The installed file read whole into memory, each block hashed as it
    // comes in: the bytes checked are the bytes the patch is applied to. A
    // large file is hashed on a thread of its own, which may still be at it
    // while the patch is applied: unchanged() has the verdict.
    class InstalledBytes
    {
    public:
        InstalledBytes (const DeltaEntry& entryToRead, char* buffer) : entry (entryToRead), old (buffer) {}

        DeltaOutcome read (const Installed& installed)
        {
            const auto hash = [this] (const char* data, size_t size) { digest.add (data, size); return true; };

            if (entry.oldSize >= followedBytes)
                behind.emplace (old, hash);

            for (std::uint64_t at = 0; at < entry.oldSize;)
            {
                const auto piece = std::min<std::uint64_t> (entry.oldSize - at, fileBlockBytes);

                if (! readExactly (installed.file.get(), old + at, piece, at))
                    return unreadable (entry.oldPath);

                if (behind)
                    behind->reached (at + piece);
                else
                    hash (old + at, (size_t) piece);

                at += piece;
            }

            return {};
        }

        // Waits for the hash; true when the bytes read are the ones the delta was made from.
        bool unchanged()
        {
            if (behind)
                behind->finish();

            return digest.finish() == entry.oldSha256;
        }

    private:
        const DeltaEntry& entry;
        char* const old;
        Sha256 digest;
        std::optional<Follower> behind;
    };

    // The size of the ring a patched entry is made through, 0 when it is made
    // in a buffer of its own size: a zstd frame refers back anywhere in what
    // it made, a binary patch only to the installed file.
    std::uint64_t ringFor (const DeltaEntry& entry)
    {
        return entry.method == DeltaMethod::diff && entry.size > ringBytes ? ringBytes : 0;
    }

    // The new file is decoded into memory beside the installed one, with the
    // installed one as the frame's prefix or as what the binary patch adds to.
    // Whatever the decoding made, a changed installed file is what the
    // failure names, and nothing made from it is kept.
    DeltaOutcome makePatched (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt)
    {
        const auto& job = work.job;
        Installed installed;

        if (const auto opened = openUsed (job, entry, installed); ! opened.succeeded())
            return opened;

        const FileBuffer old (entry.oldSize);

        if (old.bytes == nullptr)
            return notRebuilt (job.pathOf (entry), ENOMEM);

        InstalledBytes oldBytes (entry, old.bytes);

        if (const auto read = oldBytes.read (installed); ! read.succeeded())
            return read;

        // The installed file is read while the frame may still be on its way.
        if (! work.waitForDelta (frameAt + entry.payloadBytes))
            return rebuildCancelled();

        const auto ring = ringFor (entry);
        const auto bufferBytes = ring != 0 ? ring : entry.size;
        const FileBuffer rebuilt (bufferBytes);

        if (rebuilt.bytes == nullptr)
            return notRebuilt (job.pathOf (entry), ENOMEM);

        NewFile out (job.pathOf (entry));

        if (! out.fd.isOpen())
            return writeFailed (out.path, errno);

        // A ring is only ever emptied from behind.
        if (entry.size >= followedBytes || ring != 0)
            out.writeBehind (rebuilt.bytes, ring);

        const auto decoded = entry.method == DeltaMethod::diff
                               ? applyDiff (work, entry, frameAt, old.bytes, { rebuilt.bytes, bufferBytes }, out)
                               : decodePrefixed (work, entry, frameAt, old.bytes, rebuilt.bytes, out);

        if (decoded.failure == DeltaFailure::cancelled)
            return decoded;

        if (! oldBytes.unchanged())
            return changed (entry.oldPath);

        return decoded.succeeded() ? finishFile (job, entry, out, mismatch (entry.path)) : decoded;
    }
} // namespace

//==============================================================================

bool RebuildJob::mayHardLink (const DeltaEntry& entry) const
{
    return releaseRoots.count (folderOf (entry.path)) == 0;
}

void prepareJob (RebuildJob& job, const juce::File& installRoot, const juce::File& unpackedDir)
{
    job.unpacked = unpackedDir.getFullPathName().toStdString();
    job.installRoot = installRoot.getFullPathName().toStdString();
    job.stagingName = stagingNameFor (installRoot, unpackedDir);
    job.releaseRoots = releaseRootsOf (job.manifest);
    job.keptModeBits = keptModeBitsForThisUser();
    job.owner = releaseEntryOwner (installRoot);
    job.frameAt.clear();

    auto at = job.manifest.payloadStart;

    for (const auto& entry : job.manifest.entries)
    {
        job.frameAt.push_back (at);
        at += entry.payloadBytes;
    }
}

DeltaOutcome deltaDamaged (const juce::String& reason)
{
    return failed (DeltaFailure::damaged, "The delta file is damaged (" + reason + ").");
}

DeltaOutcome rebuildCancelled()
{
    return failed (DeltaFailure::cancelled, "Cancelled.");
}

// Only a full disk or missing rights stop the update: the archive would
// meet them too. Any other error of a write lets the archive try.
DeltaOutcome writeFailed (const std::string& fullPath, int error)
{
    const bool stops = error == ENOSPC || error == EDQUOT || error == EACCES || error == EPERM || error == EROFS;
    return stops ? failed (DeltaFailure::cannotWrite, "Couldn't write " + shown (fullPath) + ".")
                 : notRebuilt (fullPath, error);
}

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
