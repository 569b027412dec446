// Whole byte ranges read from and written to raw file descriptors.
#include "Descriptors.h"

#include <cerrno>

namespace kelvo::updater
{

bool readExactly (int fd, void* buffer, std::uint64_t size, std::uint64_t offset)
{
    auto* bytes = static_cast<char*> (buffer);

    for (std::uint64_t at = 0; at < size;)
    {
        // Each call asks from offset + at for what remains, so a short read resumes exactly where
        // it stopped.
        const auto got = pread (fd, bytes + at, (size_t) (size - at), (off_t) (offset + at));

        if (got < 0 && errno == EINTR)
            continue;

        // Zero means the file ended before `size` bytes arrived, which fails the read like an
        // error.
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
        const auto done = write (fd, bytes, size);

        if (done < 0 && errno == EINTR)
            continue;

        // A zero-byte write makes no progress, so it fails rather than looping.
        if (done <= 0)
            return false;

        bytes += done;
        size -= (size_t) done;
    }

    return true;
}

} // namespace kelvo::updater
