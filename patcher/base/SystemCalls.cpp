// The patcher's helpers around system calls.
#include "SystemCalls.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace kelvo::updater
{

bool readExactly (int fd, void* buffer, std::uint64_t size, std::uint64_t offset)
{
    auto* bytes = static_cast<char*> (buffer);

    // A read of 0, the file ending before `size` bytes, fails just like an error.
    for (std::uint64_t at = 0; at < size;)
    {
        const auto got = retryOnInterrupt ([&] { return pread (fd, bytes + at, (size_t) (size - at), (off_t) (offset + at)); });

        if (got <= 0)
            return false;

        at += (std::uint64_t) got;
    }

    return true;
}

bool writeExactly (int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto done = retryOnInterrupt ([&] { return write (fd, bytes, size); });

        // A write of 0 bytes counts as failure, so the loop cannot spin.
        if (done <= 0)
            return false;

        bytes += done;
        size -= (size_t) done;
    }

    return true;
}

std::optional<std::string> readAtMost (int fd, size_t limit)
{
    // The buffer grows as bytes come, so a generous limit costs nothing for a small file.
    constexpr size_t chunkBytes = 64 * 1024;
    std::string bytes;
    size_t filled = 0;

    while (filled < limit)
    {
        // With a limit of 100,000, the string grows to 65,536 and then to 100,000; a 10-byte file
        // stops after one read and shrinks back to 10.
        bytes.resize (filled + std::min (chunkBytes, limit - filled));
        const auto count = retryOnInterrupt ([&] { return ::read (fd, bytes.data() + filled, bytes.size() - filled); });

        // A read error discards the bytes already read.
        if (count < 0)
            return std::nullopt;

        if (count == 0)
            break;

        filled += static_cast<size_t> (count);
    }

    bytes.resize (filled);
    return bytes;
}

std::optional<std::string> readUntrustedFile (const juce::File& file, size_t maxBytes)
{
    // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps the open of a FIFO from waiting
    // for a writer. fstat then admits only a regular file within the limit.
    const FileDescriptor fd (open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};

    if (! fd.isOpen() || fstat (fd.get(), &info) != 0 || ! S_ISREG (info.st_mode) || (size_t) info.st_size > maxBytes)
        return std::nullopt;

    // Reading one byte past the limit catches a file that grew after fstat.
    auto bytes = readAtMost (fd.get(), maxBytes + 1);

    if (! bytes || bytes->size() > maxBytes)
        return std::nullopt;

    return bytes;
}

bool writeNewThenRename (const juce::File& temporary, const juce::File& target, const void* data, size_t size,
                         mode_t mode)
{
    // The old temporary is unlinked so O_EXCL can create it anew; together with O_NOFOLLOW, O_EXCL
    // also refuses a link placed there in between.
    unlink (temporary.getFullPathName().toRawUTF8());
    FileDescriptor fd (open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));

    if (! fd.isOpen())
        return false;

    // Synced and closed even after a failed write, so nothing is left open.
    auto written = writeExactly (fd.get(), data, size);
    written = fsync (fd.get()) == 0 && written;
    written = fd.close() && written;
    // rename runs only after the write, fsync and close have all succeeded, so the target gets
    // only fully synced contents.
    return written && std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
}

} // namespace kelvo::updater
