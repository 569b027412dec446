#include "Zip.h"
#include "Unpack.h"
#include "DiskRoom.h"
#include "Names.h"
#include "TextChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

namespace kelvo::updater
{

//==============================================================================
// zip: read with juce::ZipFile, every entry made here, checked against the
// CRC-32 of the archive's directory as it is written.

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
    // longer entry shows), each block asked of the disk's reserve first, and
    // takes their CRC-32 on the way.
    juce::Result copyEntry (juce::InputStream& in, juce::FileOutputStream& out, juce::int64 declared,
                            DiskRoomGuard& room, juce::uint32& crc)
    {
        constexpr int blockBytes = 65536;
        juce::HeapBlock<char> block (blockBytes);
        auto running = crc32 (0, nullptr, 0);

        for (juce::int64 left = declared + 1; left > 0;)
        {
            const auto got = in.read (block.get(), (int) juce::jmin ((juce::int64) blockBytes, left));

            if (got <= 0)
                break;

            if (! room.allows (got))
                return juce::Result::fail ("there isn't enough space on the disk");

            out.write (block.get(), (size_t) got);
            running = crc32 (running, reinterpret_cast<const Bytef*> (block.get()), (uInt) got);
            left -= got;
        }

        crc = (juce::uint32) running;
        return juce::Result::ok();
    }

    // An entry's bytes into the file `target`, which the zip reader's own
    // uncompressEntry would reach through getChildFile: that reads a leading
    // "~" in the entry's name as a home folder.
    juce::Result writeZipFile (juce::ZipFile& zip, int index, const juce::File& target, DiskRoomGuard& room, juce::uint32& crc)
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

            if (const auto copied = copyEntry (*in, out, zip.getEntry (index)->uncompressedSize, room, crc); copied.failed())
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
    // `crc` gets the CRC-32 of a file's bytes or a link's target as written.
    juce::Result unpackZipEntry (juce::ZipFile& zip, int index, const juce::File& destination, DiskRoomGuard& room,
                                 juce::uint32& crc)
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
            const auto written = writeZipFile (zip, index, target, room, crc);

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

        crc = (juce::uint32) crc32 (0, reinterpret_cast<const Bytef*> (linkText.data()), (uInt) linkText.size());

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

    // juce::ZipFile checks no CRC-32, so damaged data whose sizes are intact
    // unpacks as a success. The CRC-32 of what was written for the entry is
    // compared with the directory's; folders have no data.
    juce::Result checkEntryCrc (const juce::ZipFile& zip, int index, const std::vector<Checksum>& checksums, juce::uint32 crc)
    {
        const auto* entry = zip.getEntry (index);
        const auto name = entry->filename.replaceCharacter ('\\', '/');

        if (name.isEmpty() || name.endsWithChar ('/'))
            return juce::Result::ok();

        if ((size_t) index >= checksums.size() || checksums[(size_t) index].name != entry->filename)
            return juce::Result::fail ("Entry " + name + " has no CRC-32 in the archive's directory.");

        if (crc != checksums[(size_t) index].crc)
            return juce::Result::fail ("Entry " + name + " is damaged: its data doesn't match its CRC-32.");

        return juce::Result::ok();
    }

    // An entry whose Unix mode has any execute bit (0x490000 of its external
    // attributes) becomes executable. setExecutePermission follows links, so
    // only real files and folders reached without passing a link get them.
    void giveExecuteBits (const juce::ZipFile& zip, const juce::File& destination)
    {
        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            const auto* entry = zip.getEntry (i);

            if ((entry->externalFileAttributes & 0x490000) == 0 || entry->isSymbolicLink)
                continue;

            const auto file = entryBelow (destination, entry->filename.replaceCharacter ('\\', '/'));

            if (file != juce::File() && ! leadsThroughLink (destination, file))
                file.setExecutePermission (true);
        }
    }
} // namespace

juce::Result unpackZipFile (const juce::File& archive, const juce::File& destination, const juce::String& version)
{
    juce::ZipFile zip (archive);
    DiskRoomGuard room (destination);

    if (zip.getNumEntries() == 0)
        return juce::Result::fail ("The download isn't a readable zip file.");

    const auto checksums = readChecksums (archive);

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto named = checkEntryName (zip.getEntry (i)->filename, i);

        if (named.failed())
            return juce::Result::fail ("Couldn't unpack: " + named.getErrorMessage());

        juce::uint32 crc = 0;
        auto written = unpackZipEntry (zip, i, destination, room, crc);

        if (written.wasOk())
            written = checkEntryCrc (zip, i, checksums, crc);

        // The zip reader reports a failed write as a short or damaged entry.
        if (written.failed() && (room.hasRefused() || isOutOfSpace (destination)))
        {
            if (! room.hasRefused())
                room.allows (0); // for the sentence's figures

            return noRoom (room, version, destination);
        }

        if (written.failed())
            return juce::Result::fail ("Couldn't unpack: " + written.getErrorMessage());
    }

    giveExecuteBits (zip, destination);
    return juce::Result::ok();
}

} // namespace kelvo::updater
