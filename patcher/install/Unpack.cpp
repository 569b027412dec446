#include "InstallInternal.h"
#include "UnpackTesting.h"
#include "ChunkedRead.h"
#include "DiskRoom.h"
#include "RemoveTree.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <zlib.h>

namespace kelvo::updater
{

//==============================================================================
// Archive unpacking

namespace
{
    // True when `f`, or any folder between it and `root`, is a symbolic link.
    bool leadsThroughLink (const juce::File& root, const juce::File& f)
    {
        for (auto p = f; p != root && p.isAChildOf (root); p = p.getParentDirectory())
            if (p.isSymbolicLink())
                return true;

        return false;
    }

    // Milliseconds until `deadline` (a juce::Time::getMillisecondCounterHiRes value).
    int msLeftUntil (double deadline)
    {
        return (int) std::ceil (deadline - juce::Time::getMillisecondCounterHiRes());
    }

    // Starts `argv` the way juce::ChildProcess does (fork, execvp through the
    // search path, standard input from `input` when given, standard output to
    // /dev/null, standard error piped back into `errors`), but in a process group of its own, so that what it starts goes
    // with it when it is killed. The child's id, or -1 when it can't be started.
    pid_t startInOwnGroup (std::vector<char*>& argv, FileDescriptor& errors, int input = -1)
    {
        int errorPipe[2];

        if (pipe2 (errorPipe, O_CLOEXEC) != 0)
            return -1;

        FileDescriptor readEnd (errorPipe[0]);
        const FileDescriptor writeEnd (errorPipe[1]);
        const FileDescriptor devNull (open ("/dev/null", O_WRONLY | O_CLOEXEC));
        const auto child = fork();

        if (child == 0)
        {
            // The child never outlives the program: a quit in the middle of
            // an unpacking leaves no tar running.
            prctl (PR_SET_PDEATHSIG, SIGKILL);
            setpgid (0, 0);

            if (input >= 0)
                dup2 (input, STDIN_FILENO);

            dup2 (devNull.get(), STDOUT_FILENO);
            dup2 (writeEnd.get(), STDERR_FILENO);
            execvp (argv[0], argv.data());
            _exit (127);
        }

        // Set on both sides, so the group exists whichever runs first.
        if (child > 0)
        {
            setpgid (child, child);
            errors = std::move (readEnd);
        }

        return child;
    }

    enum class Reading { ended, timedOut };

    // Gathers what comes through `errors` into `text` until it ends (it ends
    // when the child does) or `deadline` passes.
    Reading readUntilEnd (const FileDescriptor& errors, double deadline, juce::MemoryOutputStream& text)
    {
        char buffer[4096];

        for (;;)
        {
            pollfd ready { errors.get(), POLLIN, 0 };

            if (msLeftUntil (deadline) <= 0)
                return Reading::timedOut;

            const auto polled = retryOnInterrupt ([&] { return poll (&ready, 1, std::max (0, msLeftUntil (deadline))); });

            if (polled < 0)
                return Reading::ended;

            if (polled == 0)
                continue;

            const auto got = retryOnInterrupt ([&] { return read (errors.get(), buffer, sizeof (buffer)); });

            if (got <= 0)
                return Reading::ended;

            text.write (buffer, (size_t) got);
        }
    }

    // The child's end status once it exits before `deadline`; empty when it
    // did not, and it and its group were killed.
    std::optional<int> waitForExit (pid_t child, double deadline, Reading reading)
    {
        int status = -1;

        for (;;)
        {
            const auto reaped = reading == Reading::timedOut ? 0 : retryOnInterrupt ([&] { return waitpid (child, &status, WNOHANG); });

            if (reaped == child || reaped < 0)
                return status;

            if (reading == Reading::timedOut || msLeftUntil (deadline) <= 0)
            {
                kill (-child, SIGKILL);
                waitpid (child, &status, 0);
                return std::nullopt;
            }

            juce::Thread::sleep (10);
        }
    }

    // Whether the file system that holds `folder` has run out of room: fewer
    // free blocks than a write of tar's or the zip reader's needs, or no free
    // inodes. Asked after a failure, so that the cause is named whatever
    // language or wording the failing side used.
    bool isOutOfSpace (const juce::File& folder)
    {
        struct statvfs room {};

        if (statvfs (folder.getFullPathName().toRawUTF8(), &room) != 0)
            return false;

        constexpr unsigned long long nearlyFull = 1 << 20;
        return (unsigned long long) room.f_bavail * room.f_frsize < nearlyFull || (room.f_files > 0 && room.f_favail == 0);
    }

    // What an unpacking stopped for want of room leaves: nothing.
    juce::Result noRoom (const DiskRoomGuard& guard, const juce::String& version, const juce::File& destination)
    {
        removeTree (destination);
        return juce::Result::fail (guard.refusal (version));
    }

    // What a gzip stream (one member or several, as gzip reads them) inflates
    // to, counted without keeping it: no more than that reaches tar, so no
    // more than that (in file data) can tar write. Bytes that don't inflate
    // end the count: gzip fails on them as zlib does, or reads in their place
    // other formats (compress's LZW among them) whose expansion zlib can't
    // tell, so the streamed archive gives tar nothing after them.
    class GzipExpansion
    {
    public:
        GzipExpansion() { inflating = inflateInit2 (&stream, 16 + MAX_WBITS) == Z_OK; }
        ~GzipExpansion() { inflateEnd (&stream); }

        GzipExpansion (const GzipExpansion&) = delete;
        GzipExpansion& operator= (const GzipExpansion&) = delete;

        // Takes input from the start of `data` until it has made at least
        // `enough` bytes, taken it all, or taken the bytes that don't inflate;
        // the bytes taken.
        size_t take (const char* data, size_t size, juce::int64 enough)
        {
            stream.next_in = reinterpret_cast<Bytef*> (const_cast<char*> (data));
            stream.avail_in = (uInt) juce::jmin (size, (size_t) (1u << 30));
            const auto target = made + enough;

            while (inflating && stream.avail_in > 0 && made < target)
            {
                stream.next_out = scratch;
                stream.avail_out = sizeof (scratch);
                const auto result = inflate (&stream, Z_NO_FLUSH);
                made += (juce::int64) (sizeof (scratch) - stream.avail_out);

                if (result == Z_STREAM_END)
                    inflating = inflateReset (&stream) == Z_OK;
                else if (result != Z_OK)
                    inflating = false;
            }

            return (size_t) (stream.next_in - reinterpret_cast<const Bytef*> (data));
        }

        // False from the first byte that does not inflate on.
        bool isInflating() const { return inflating; }

        // What the input taken so far may inflate to: what it made, and what
        // the decoder holds back (a match cut short, a few bits of code).
        juce::int64 bound() const { return made + heldBack; }

    private:
        static constexpr juce::int64 heldBack = 64 * 1024;
        z_stream stream {};
        bool inflating = false;
        juce::int64 made = 0;
        Bytef scratch[65536];
    };

    // The most tar is handed at once: an archive that inflates a thousandfold
    // reaches tar a MiB at a time, each asked of the disk's reserve first.
    constexpr juce::int64 inflatedPieceBytes = 1 << 20;

    // What all of `archive` inflates to, what follows its last gzip member
    // counted byte for byte; -1 when it can't be read.
    juce::int64 inflatedSizeOf (const juce::File& archive)
    {
        GzipExpansion expansion;
        juce::int64 asIs = 0;

        const auto read = readInChunks (archive, 1 << 18, [&] (const void* data, size_t size)
        {
            const auto taken = expansion.take (static_cast<const char*> (data), size, std::numeric_limits<juce::int64>::max() / 4);
            asIs += (juce::int64) (size - taken);
            return true;
        });

        return read ? expansion.bound() + asIs : -1;
    }

    // What tar said, cut to its first line and about 200 characters: on a
    // failure it may write hundreds of lines, and the screen shows three.
    juce::String firstLineOf (const juce::String& text)
    {
        const auto line = text.trim().upToFirstOccurrenceOf ("\n", false, false).trim();
        return line.length() > 200 ? line.substring (0, 200).trimEnd() + "..." : line;
    }

    // The sentence for a tar that ended in failure: a full disk by name, else
    // the first line of what tar said.
    juce::Result tarFailure (const juce::String& tarSaid, const juce::File& destination,
                             DiskRoomGuard& guard, const juce::String& version)
    {
        if (tarSaid.contains ("No space left on device") || isOutOfSpace (destination))
        {
            guard.allows (0); // for the sentence's figures
            return noRoom (guard, version, destination);
        }

        return juce::Result::fail ("tar failed: " + firstLineOf (tarSaid));
    }

    // tar's command line: the archive at `source` ("-" for standard input).
    // Run by root, tar would give every entry the owner and mode bits the
    // archive names: root's tar makes them its own and applies its umask, as
    // anyone else's does by default.
    juce::StringArray tarArguments (const juce::String& source, const juce::File& destination)
    {
        if (geteuid() == 0)
            return { "tar", "--no-same-owner", "--no-same-permissions", "-xzf", source, "-C", destination.getFullPathName() };

        return { "tar", "-xzf", source, "-C", destination.getFullPathName() };
    }

    std::vector<char*> argvOf (const juce::StringArray& args)
    {
        std::vector<char*> argv;

        for (const auto& arg : args)
            argv.push_back (const_cast<char*> (arg.toRawUTF8()));

        argv.push_back (nullptr);
        return argv;
    }

    // juce::ChildProcess reports a child killed by a signal as exit code 0, so a
    // tar that dies half-way would pass for a success: tar is started here
    // instead, and its real end status is kept. Its process group goes when it
    // takes too long, gzip with it. What the archive inflates to is asked of
    // the disk's reserve before tar starts.
    juce::Result unpackTar (const juce::File& archive, const juce::File& destination, int timeLimitMs,
                            const juce::String& version)
    {
        DiskRoomGuard guard (destination);

        if (const auto inflated = inflatedSizeOf (archive); inflated >= 0 && ! guard.allows (inflated))
            return noRoom (guard, version, destination);

        const auto args = tarArguments (archive.getFullPathName(), destination);
        auto argv = argvOf (args);

        FileDescriptor errors;
        const auto child = startInOwnGroup (argv, errors);

        if (child < 0)
            return juce::Result::fail ("Couldn't run " + args[0]);

        // One time limit bounds the whole run: the wait for the error output to
        // end and the wait for tar to exit after that.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeLimitMs;
        juce::MemoryOutputStream errorText;
        const auto reading = readUntilEnd (errors, deadline, errorText);
        errors.close();

        const auto status = waitForExit (child, deadline, reading);

        if (! status.has_value())
            return juce::Result::fail (args[0] + " took too long.");

        if (! WIFEXITED (*status) || WEXITSTATUS (*status) != 0)
            return tarFailure (errorText.toUTF8(), destination, guard, version);

        return juce::Result::ok();
    }

    // Gives a link the archive's time without touching what it points to.
    void stampLink (const juce::File& link, juce::Time time)
    {
        const auto ms = time.toMilliseconds();
        const timespec stamp { (time_t) (ms / 1000), (long) (ms % 1000) * 1000000L };
        const timespec times[] { stamp, stamp };
        utimensat (AT_FDCWD, link.getFullPathName().toRawUTF8(), times, AT_SYMLINK_NOFOLLOW);
    }

    // Entry names as they are stored, before any juce::File sees them: juce::File
    // takes a name as well-formed UTF-8 and walks it level by level, so a name
    // that is not, or that is thousands of levels deep, reads and writes past its
    // buffers, loops or exhausts the stack. Names are referred to by their place
    // in the archive, since the name itself may not be fit to show.
    juce::Result checkEntryName (const juce::String& name, int index)
    {
        const auto* raw = name.toRawUTF8();
        const auto entry = "Entry " + juce::String (index + 1);

        switch (entryNameProblem (raw, std::strlen (raw)))
        {
            case NameProblem::notUtf8:          return juce::Result::fail (entry + " has a name that isn't valid UTF-8");
            case NameProblem::controlCharacter: return juce::Result::fail (entry + " has a control character in its name");
            case NameProblem::tooLong:          return juce::Result::fail (entry + " has a name that is too long");
            case NameProblem::none:             break;
        }

        return juce::Result::ok();
    }

    // A link's target, read up to PATH_MAX bytes whatever size the entry declares.
    // A longer target, or one that holds a NUL byte or is not valid UTF-8, is refused.
    juce::Result readLinkTarget (juce::InputStream& in, const juce::ZipFile::ZipEntry& entry, std::string& target)
    {
        const auto refused = juce::Result::fail ("Entry " + entry.filename + " is a link with an unusable target");

        if (entry.uncompressedSize >= PATH_MAX)
            return refused;

        char buffer[PATH_MAX];
        size_t size = 0;

        for (;;)
        {
            const auto got = in.read (buffer + size, static_cast<int> (sizeof (buffer) - size));

            if (got <= 0)
                break;

            size += static_cast<size_t> (got);

            if (size == sizeof (buffer))
                return refused;
        }

        if (std::memchr (buffer, 0, size) != nullptr || ! isValidUtf8 (buffer, size))
            return refused;

        target.assign (buffer, size);
        return juce::Result::ok();
    }

    // Copies the entry's bytes, no more than it declares and one (so that a
    // longer entry shows), each block asked of the disk's reserve first.
    juce::Result copyEntry (juce::InputStream& in, juce::FileOutputStream& out, juce::int64 declared, DiskRoomGuard& guard)
    {
        constexpr int blockBytes = 65536;
        juce::HeapBlock<char> block (blockBytes);

        for (juce::int64 left = declared + 1; left > 0;)
        {
            const auto got = in.read (block.get(), (int) juce::jmin ((juce::int64) blockBytes, left));

            if (got <= 0)
                break;

            if (! guard.allows (got))
                return juce::Result::fail ("there isn't enough space on the disk");

            out.write (block.get(), (size_t) got);
            left -= got;
        }

        return juce::Result::ok();
    }

    // An entry's bytes into the file `target`, which the zip reader's own
    // uncompressEntry would reach through getChildFile: that reads a leading
    // "~" in the entry's name as a home folder.
    juce::Result writeZipFile (juce::ZipFile& zip, int index, const juce::File& target, DiskRoomGuard& guard)
    {
        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));

        if (in == nullptr)
            return juce::Result::fail ("Failed to open the zip file for reading");

        if (target.exists() && ! target.deleteFile())
            return juce::Result::fail ("Failed to write to target file: " + target.getFullPathName());

        if (target.getParentDirectory().createDirectory().failed())
            return juce::Result::fail ("Failed to create target folder: " + target.getParentDirectory().getFullPathName());

        {
            juce::FileOutputStream out (target);

            if (out.failedToOpen())
                return juce::Result::fail ("Failed to write to target file: " + target.getFullPathName());

            if (const auto copied = copyEntry (*in, out, zip.getEntry (index)->uncompressedSize, guard); copied.failed())
                return copied;
        }

        const auto time = zip.getEntry (index)->fileTime;
        target.setCreationTime (time);
        target.setLastModificationTime (time);
        target.setLastAccessTime (time);
        return juce::Result::ok();
    }

    // juce::ZipFile follows links on the way: it tests and deletes an existing file
    // before it looks for links among the folders, creates folder entries without
    // looking at all, writes through a link left at the entry's own place, and
    // re-dates a link's target with utime(). So every entry is checked here first:
    // it must stay inside the destination, the folders on its way must be real
    // folders, and a link already standing at its place is removed, never followed.
    // Every entry is then made here, joined to the destination as a name (see
    // entryBelow); link entries with their own time stamped, not their target's.
    juce::Result unpackZipEntry (juce::ZipFile& zip, int index, const juce::File& destination, DiskRoomGuard& guard)
    {
        const auto* entry = zip.getEntry (index);
        const auto name = entry->filename.replaceCharacter ('\\', '/');

        if (name.isEmpty())
            return juce::Result::ok();

        const auto target = entryBelow (destination, name);

        if (target == juce::File())
            return juce::Result::fail ("Entry " + name + " is outside the target directory");

        if (leadsThroughLink (destination, target.getParentDirectory()))
            return juce::Result::fail ("Parent directory leads through symlink for target file: " + target.getFullPathName());

        if (target.isSymbolicLink() && ! target.deleteFile())
            return juce::Result::fail ("Failed to write to target file: " + target.getFullPathName());

        if (name.endsWithChar ('/'))
            return target.createDirectory();

        if (! entry->isSymbolicLink)
        {
            const auto written = writeZipFile (zip, index, target, guard);

            // The zip reader neither checks its inflater nor its writes: damaged
            // data or a full disk leave a short file behind an "ok".
            if (written.wasOk() && target.getSize() != entry->uncompressedSize)
                return juce::Result::fail ("Entry " + name + " was not unpacked in full");

            return written;
        }

        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));

        if (in == nullptr)
            return juce::Result::fail ("Failed to open the zip file for reading");

        if (! target.deleteFile())
            return juce::Result::fail ("Failed to write to target file: " + target.getFullPathName());

        const auto folder = target.getParentDirectory().createDirectory();

        if (folder.failed())
            return juce::Result::fail ("Failed to create target folder: " + target.getParentDirectory().getFullPathName());

        std::string linkText;
        const auto read = readLinkTarget (*in, *entry, linkText);

        if (read.failed())
            return read;

        if (symlink (linkText.c_str(), target.getFullPathName().toRawUTF8()) != 0)
            return juce::Result::fail ("Failed to create symbolic link: " + juce::String::fromUTF8 (linkText.data(), (int) linkText.size()));

        stampLink (target, entry->fileTime);
        return juce::Result::ok();
    }

    // An entry's name and CRC-32 as the archive's central directory gives them.
    struct Checksum
    {
        juce::String name;
        juce::uint32 crc = 0;
    };

    // juce::ZipFile reads the central directory but keeps no CRC-32, so it is
    // read here again, the same way: from the end-of-directory record found
    // nearest the end, one record after another, in juce::ZipFile's entry order.
    std::vector<Checksum> readChecksums (const juce::File& archive)
    {
        juce::FileInputStream in (archive);
        const auto size = in.getTotalLength();
        const auto tailSize = (size_t) juce::jmin (size, (juce::int64) 65535 + 22);
        juce::MemoryBlock tail;

        if (! in.openedOk() || ! in.setPosition (size - (juce::int64) tailSize) || in.readIntoMemoryBlock (tail, (ssize_t) tailSize) != tailSize)
            return {};

        const auto* bytes = static_cast<const char*> (tail.getData());
        const auto u16 = [] (const char* p) { return (juce::uint32) juce::ByteOrder::littleEndianShort (p); };
        const auto u32 = [] (const char* p) { return juce::ByteOrder::littleEndianInt (p); };

        for (auto end = (juce::int64) tailSize - 22; end >= 0; --end)
        {
            if (u32 (bytes + end) != 0x06054b50)
                continue;

            const auto count = u16 (bytes + end + 10);
            auto offset = (juce::int64) u32 (bytes + end + 16);
            juce::MemoryBlock directory;

            // The offset of some archives points just past the first record's signature.
            if (offset >= 4 && in.setPosition (offset) && in.readInt() != 0x02014b50 && in.setPosition (offset - 4) && in.readInt() == 0x02014b50)
                offset -= 4;

            if (offset >= size || ! in.setPosition (offset) || in.readIntoMemoryBlock (directory) == 0)
                return {};

            const auto* record = static_cast<const char*> (directory.getData());
            const auto* const last = record + directory.getSize();
            std::vector<Checksum> checksums;

            for (juce::uint32 i = 0; i < count && record + 46 <= last; ++i)
            {
                const auto nameLength = u16 (record + 28);

                if (record + 46 + nameLength > last)
                    break;

                checksums.push_back ({ juce::String::fromUTF8 (record + 46, (int) nameLength), u32 (record + 16) });
                record += 46 + nameLength + u16 (record + 30) + u16 (record + 32);
            }

            return checksums;
        }

        return {};
    }

    // The CRC-32 of the file's contents; empty when it can't be read in full.
    std::optional<juce::uint32> crcOfFile (const juce::File& file)
    {
        auto crc = crc32 (0, nullptr, 0);

        const auto read = readInChunks (file, 1 << 18, [&crc] (const void* data, size_t size)
        {
            crc = crc32 (crc, static_cast<const Bytef*> (data), (uInt) size);
            return true;
        });

        return read ? std::optional<juce::uint32> ((juce::uint32) crc) : std::nullopt;
    }

    // The CRC-32 of the link's target text; empty when it can't be read.
    std::optional<juce::uint32> crcOfLink (const juce::File& link)
    {
        std::error_code error;
        const auto linkText = std::filesystem::read_symlink (link.getFullPathName().toStdString(), error).string();

        if (error)
            return std::nullopt;

        return (juce::uint32) crc32 (0, reinterpret_cast<const Bytef*> (linkText.data()), (uInt) linkText.size());
    }

    // juce::ZipFile checks no CRC-32, so damaged data whose sizes are intact
    // unpacks as a success. The entry just written is read back (it is still
    // in memory) and compared with the directory's CRC-32; folders have no data.
    juce::Result checkEntryCrc (const juce::ZipFile& zip, int index, const std::vector<Checksum>& checksums,
                                const juce::File& destination)
    {
        const auto* entry = zip.getEntry (index);
        const auto name = entry->filename.replaceCharacter ('\\', '/');

        if (name.isEmpty() || name.endsWithChar ('/'))
            return juce::Result::ok();

        if ((size_t) index >= checksums.size() || checksums[(size_t) index].name != entry->filename)
            return juce::Result::fail ("Entry " + name + " has no CRC-32 in the archive's directory.");

        const auto target = entryBelow (destination, name);
        const auto crc = entry->isSymbolicLink ? crcOfLink (target) : crcOfFile (target);

        if (! crc.has_value() || *crc != checksums[(size_t) index].crc)
            return juce::Result::fail ("Entry " + name + " is damaged: its data doesn't match its CRC-32.");

        return juce::Result::ok();
    }

    juce::Result unpackZip (const juce::File& archive, const juce::File& destination, const juce::String& version)
    {
        juce::ZipFile zip (archive);
        DiskRoomGuard guard (destination);

        if (zip.getNumEntries() == 0)
            return juce::Result::fail ("The download isn't a readable zip file.");

        const auto checksums = readChecksums (archive);

        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            const auto named = checkEntryName (zip.getEntry (i)->filename, i);

            if (named.failed())
                return juce::Result::fail ("Couldn't unpack: " + named.getErrorMessage());

            auto written = unpackZipEntry (zip, i, destination, guard);

            if (written.wasOk())
                written = checkEntryCrc (zip, i, checksums, destination);

            // The zip reader reports a failed write as a short or damaged entry.
            if (written.failed() && (guard.hasRefused() || (isOutOfSpace (destination) && ! guard.allows (0))))
                return noRoom (guard, version, destination);

            if (written.failed())
                return juce::Result::fail ("Couldn't unpack: " + written.getErrorMessage());
        }

        // setExecutePermission follows links, so only real files and folders reached
        // without passing a link get execute bits.
        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            const auto* entry = zip.getEntry (i);

            if ((entry->externalFileAttributes & 0x490000) == 0 || entry->isSymbolicLink)
                continue;

            const auto file = entryBelow (destination, entry->filename.replaceCharacter ('\\', '/'));

            if (file != juce::File() && ! leadsThroughLink (destination, file))
                file.setExecutePermission (true);
        }

        return juce::Result::ok();
    }
} // namespace

ArchiveKind archiveKindOf (const juce::String& name)
{
    if (name.endsWithIgnoreCase (".tar.gz") || name.endsWithIgnoreCase (".tgz"))
        return ArchiveKind::tar;

    return name.endsWithIgnoreCase (".zip") ? ArchiveKind::zip : ArchiveKind::none;
}

juce::Result unpackWithTarLimit (const juce::File& archive, const juce::File& destination, int tarTimeLimitMs,
                                 const juce::String& version)
{
    removeTree (destination);

    if (destination.createDirectory().failed())
        return juce::Result::fail ("Couldn't create " + destination.getFullPathName());

    switch (archiveKindOf (archive.getFileName()))
    {
        case ArchiveKind::tar:  return unpackTar (archive, destination, tarTimeLimitMs, version);
        case ArchiveKind::zip:  return unpackZip (archive, destination, version);
        case ArchiveKind::none: break;
    }

    return juce::Result::fail ("Unknown archive type: " + archive.getFileName());
}

juce::Result unpack (const juce::File& archive, const juce::File& destination, const juce::String& version)
{
    return unpackWithTarLimit (archive, destination, defaultTarTimeLimitMs, version);
}

//==============================================================================
// tar fed as the archive arrives

namespace
{
    // Holds SIGPIPE back from this thread while it writes to tar's pipe: a
    // write after tar ended then fails with EPIPE instead of ending the
    // program. A SIGPIPE those writes raised is taken off again; one that was
    // pending before is left as it was.
    class PipeSignalHeld
    {
    public:
        PipeSignalHeld()
        {
            sigemptyset (&pipeSignal);
            sigaddset (&pipeSignal, SIGPIPE);
            pthread_sigmask (SIG_BLOCK, &pipeSignal, &previous);
            wasPending = isPending();
        }

        ~PipeSignalHeld()
        {
            if (! wasPending && isPending())
            {
                const timespec noWait {};
                sigtimedwait (&pipeSignal, nullptr, &noWait);
            }

            pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        }

        PipeSignalHeld (const PipeSignalHeld&) = delete;
        PipeSignalHeld& operator= (const PipeSignalHeld&) = delete;

    private:
        bool isPending() const
        {
            sigset_t pending;
            sigpending (&pending);
            return sigismember (&pending, SIGPIPE) == 1;
        }

        sigset_t pipeSignal {};
        sigset_t previous {};
        bool wasPending = false;
    };

    constexpr int pollSliceMs = 100;
} // namespace

struct TarStream::Running
{
    explicit Running (const juce::File& destination) : room (destination) {}

    pid_t child = -1;
    FileDescriptor input;  // tar's standard input, ours to write (non-blocking)
    FileDescriptor errors; // tar's standard error, ours to read
    juce::MemoryOutputStream errorText;
    double waitedMs = 0;   // time spent waiting for tar, against the limit
    std::optional<juce::Result> ended; // tar's outcome, once it ended before its input did
    DiskRoomGuard room;              // measured as tar starts
    GzipExpansion expansion;         // what the bytes fed so far inflate to
    juce::int64 askedOfRoom = 0;     // what was asked of `room` for them
    juce::int64 fed = 0;             // the archive's bytes fed so far, in its file beside
};

TarStream::TarStream (const juce::File& d, int limitMs, const juce::String& v, juce::int64 archiveBytes)
    : destination (d), timeLimitMs (limitMs), version (v), archiveSize (archiveBytes) {}

TarStream::~TarStream()
{
    abandon();
}

void TarStream::abandon()
{
    if (running != nullptr && running->child > 0 && ! running->ended.has_value())
    {
        kill (-running->child, SIGKILL);
        int status = 0;
        retryOnInterrupt ([&] { return waitpid (running->child, &status, 0); });
    }

    running.reset();
}

juce::Result TarStream::restart()
{
    abandon();
    removeTree (destination);

    if (destination.createDirectory().failed())
        return juce::Result::fail ("Couldn't create " + destination.getFullPathName());

    const auto args = tarArguments ("-", destination);
    auto argv = argvOf (args);
    int inputPipe[2];

    if (pipe2 (inputPipe, O_CLOEXEC) != 0)
        return juce::Result::fail ("Couldn't run " + args[0]);

    const FileDescriptor readEnd (inputPipe[0]);
    auto next = std::make_unique<Running> (destination);
    next->input = FileDescriptor (inputPipe[1]);
    next->child = startInOwnGroup (argv, next->errors, readEnd.get());

    if (next->child < 0)
        return juce::Result::fail ("Couldn't run " + args[0]);

    // A larger pipe lets the network and tar run further apart; the default
    // is kept when the system refuses.
    fcntl (next->input.get(), F_SETPIPE_SZ, 1 << 20);
    fcntl (next->input.get(), F_SETFL, fcntl (next->input.get(), F_GETFL) | O_NONBLOCK);
    running = std::move (next);
    return juce::Result::ok();
}

namespace
{
} // namespace

// The outcome of a tar whose input has ended: what it said until its
// standard error closed, and its end status, both by `deadline`.
juce::Result TarStream::awaitTar (Running& tar, double deadline, const juce::File& destination, const juce::String& version)
{
    const auto reading = tar.errors.isOpen() ? readUntilEnd (tar.errors, deadline, tar.errorText) : Reading::ended;
    tar.errors.close();
    const auto status = waitForExit (tar.child, deadline, reading);

    if (! status.has_value())
        return juce::Result::fail ("tar took too long.");

    if (! WIFEXITED (*status) || WEXITSTATUS (*status) != 0)
        return tarFailure (tar.errorText.toUTF8(), destination, tar.room, version);

    return juce::Result::ok();
}

namespace
{

    // Takes what tar wrote to its standard error so far; closes it at its end.
    void gatherErrors (FileDescriptor& errors, juce::MemoryOutputStream& errorText)
    {
        char buffer[4096];
        const auto got = retryOnInterrupt ([&] { return read (errors.get(), buffer, sizeof (buffer)); });

        if (got > 0)
            errorText.write (buffer, (size_t) got);
        else if (got == 0 || errno != EAGAIN)
            errors.close();
    }

    enum class PipeTurn
    {
        wrote,  // tar's input took bytes, or may take them now
        waited, // a poll slice went by without room in it
        closed  // tar's input is gone (EPIPE), or can't be waited on
    };

    // One turn of handing bytes to tar: waits up to a poll slice for room in
    // its input, takes what tar said meanwhile, and writes what fits, moving
    // `data` and `size` past it.
    PipeTurn handOver (FileDescriptor& input, FileDescriptor& errors, juce::MemoryOutputStream& errorText,
                       const char*& data, size_t& size)
    {
        pollfd ready[] { { input.get(), POLLOUT, 0 }, { errors.get(), POLLIN, 0 } };

        if (retryOnInterrupt ([&] { return poll (ready, 2, pollSliceMs); }) < 0)
            return PipeTurn::closed;

        if ((ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            gatherErrors (errors, errorText);

        if ((ready[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return PipeTurn::waited;

        const auto written = retryOnInterrupt ([&] { return write (input.get(), data, size); });

        if (written < 0 && errno != EAGAIN)
            return PipeTurn::closed;

        if (written > 0)
        {
            data += written;
            size -= (size_t) written;
        }

        return PipeTurn::wrote;
    }
} // namespace

juce::Result TarStream::feed (const char* data, size_t size, const std::function<bool()>& stillWanted)
{
    if (running == nullptr)
        return juce::Result::fail ("Couldn't run tar");

    auto& tar = *running;

    // tar may stop reading before the end of its input (what follows its
    // archive is no concern of its own): then the rest goes only to the file.
    if (tar.ended.has_value())
        return *tar.ended;

    const auto deadline = [&] { return juce::Time::getMillisecondCounterHiRes() + (timeLimitMs - tar.waitedMs); };
    const auto endOfTar = [&]
    {
        tar.input.close();
        tar.ended = awaitTar (tar, deadline(), destination, version);
        return *tar.ended;
    };

    const PipeSignalHeld held;
    tar.fed += (juce::int64) size; // already in the archive's file

    while (size > 0)
    {
        // The next piece goes to tar only once what it inflates to fits the
        // disk's reserve, beside the rest of the archive's file still to come.
        auto pieceSize = tar.expansion.take (data, size, inflatedPieceBytes);
        const auto asked = juce::jmax ((juce::int64) 0, tar.expansion.bound() - tar.askedOfRoom);

        if (! tar.room.allows (asked, tar.fed, juce::jmax ((juce::int64) 0, archiveSize - tar.fed)))
        {
            const auto refusal = tar.room.refusal (version);
            abandon();
            removeTree (destination);
            return juce::Result::fail (refusal);
        }

        tar.askedOfRoom += asked;
        data += pieceSize;
        size -= pieceSize;

        for (auto* piece = data - pieceSize; pieceSize > 0;)
        {
            const auto began = juce::Time::getMillisecondCounterHiRes();
            const auto turn = handOver (tar.input, tar.errors, tar.errorText, piece, pieceSize);

            if (turn == PipeTurn::closed)
                return endOfTar();

            if (turn == PipeTurn::waited)
            {
                tar.waitedMs += juce::Time::getMillisecondCounterHiRes() - began;

                if (tar.waitedMs >= timeLimitMs)
                {
                    abandon();
                    return juce::Result::fail ("tar took too long.");
                }
            }

            if (stillWanted && ! stillWanted())
                return juce::Result::fail ("Cancelled.");
        }

        // tar has had the bytes that don't inflate, and gets nothing more.
        if (! tar.expansion.isInflating())
            return endOfTar();
    }

    return juce::Result::ok();
}

juce::Result TarStream::finish()
{
    if (running == nullptr)
        return juce::Result::fail ("Couldn't run tar");

    auto& tar = *running;

    if (! tar.ended.has_value())
    {
        tar.input.close();
        tar.ended = awaitTar (tar, juce::Time::getMillisecondCounterHiRes() + (timeLimitMs - tar.waitedMs),
                              destination, version);
    }

    return *tar.ended;
}

} // namespace kelvo::updater
