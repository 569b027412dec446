#include "InstanceLock.h"

#include <juce_core/juce_core.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::patcher
{

namespace
{
    // The lock file, opened as anyone may have put something at its place:
    // -1 unless it is a regular file of our own.
    int openOwnLockFile()
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Kelvo");
        folder.createDirectory();

        const auto path = folder.getChildFile ("patcher.lock").getFullPathName();
        const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat info {};

        if (fd >= 0 && (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::getuid()))
        {
            ::close (fd);
            return -1;
        }

        return fd;
    }
} // namespace

InstanceLock holdInstanceLock()
{
    const int fd = openOwnLockFile();

    if (fd < 0)
        return InstanceLock::unavailable;

    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;

    // The descriptor stays open, and the lock held, until the process ends.
    if (::fcntl (fd, F_SETLK, &whole) == 0)
        return InstanceLock::held;

    const bool taken = errno == EACCES || errno == EAGAIN;
    ::close (fd);
    return taken ? InstanceLock::heldByAnother : InstanceLock::unavailable;
}

} // namespace kelvo::patcher
