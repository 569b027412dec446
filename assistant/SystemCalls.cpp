// KelvoMCP's helpers around system calls.
#include "SystemCalls.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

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

namespace
{
// A new file beside `target` that nobody else has held: created exclusively,
// never through a link, owner-only from its first moment.
FileDescriptor createPrivateFile (const juce::File& target, const std::function<juce::String()>& uniquePart,
                                  juce::String& path)
{
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        path = target.getSiblingFile ("." + target.getFileName() + "." + uniquePart()).getFullPathName();
        FileDescriptor fd (::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));

        if (fd.isOpen() || errno != EEXIST)
            return fd;
    }

    return FileDescriptor();
}
} // namespace

bool writeNewThenRename (const juce::File& target, const std::string& bytes,
                         const std::function<juce::String()>& uniquePart)
{
    juce::String path;
    auto fd = createPrivateFile (target, uniquePart, path);

    if (! fd.isOpen())
        return false;

    // The umask may have taken the owner's bits too; the mode is set exactly
    // before the bytes go in.
    auto written = ::fchmod (fd.get(), S_IRUSR | S_IWUSR) == 0
                && writeExactly (fd.get(), bytes.data(), bytes.size())
                && ::fsync (fd.get()) == 0;
    written = fd.close() && written;

    if (written && ::rename (path.toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
        return true;

    ::unlink (path.toRawUTF8());
    return false;
}

} // namespace kelvo::assistant
