// KelvoMCP's helpers around system calls.
#include "SystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace kelvo::assistant
{

bool writeExactly (int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto written = retryOnInterrupt ([&] { return ::write (fd, bytes, size); });

        if (written <= 0)
            return false;

        bytes += written;
        size -= static_cast<size_t> (written);
    }

    return true;
}

std::optional<std::string> readAtMost (int fd, size_t limit)
{
    // The buffer doubles as bytes come, from a page, so a generous limit costs
    // nothing for a small file.
    constexpr size_t firstBytes = 4096;
    std::string bytes;
    size_t filled = 0;

    while (filled < limit)
    {
        bytes.resize (std::min (limit, std::max (firstBytes, 2 * filled)));
        const auto count = retryOnInterrupt ([&] { return ::read (fd, bytes.data() + filled, bytes.size() - filled); });

        if (count < 0)
            return std::nullopt;

        if (count == 0)
            break;

        filled += static_cast<size_t> (count);
    }

    bytes.resize (filled);
    return bytes;
}

bool writeNewThenRename (const juce::File& temporary, const juce::File& target, const void* data, size_t size,
                         mode_t mode)
{
    const auto temporaryPath = temporary.getFullPathName();
    ::unlink (temporaryPath.toRawUTF8());
    FileDescriptor fd (::open (temporaryPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));

    if (! fd.isOpen())
        return false;

    // A umask may have taken the owner's own bits, which the owner needs to
    // read the file back; no one else gets more than the umask left.
    struct stat info {};
    auto written = ::fstat (fd.get(), &info) == 0
                && ::fchmod (fd.get(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0
                && writeExactly (fd.get(), data, size);

    // Synced and closed even after a failed write, so nothing is left open.
    written = ::fsync (fd.get()) == 0 && written;
    written = fd.close() && written;

    if (written && ::rename (temporaryPath.toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
        return true;

    ::unlink (temporaryPath.toRawUTF8());
    return false;
}

} // namespace kelvo::assistant
