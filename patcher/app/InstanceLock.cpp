#include "InstanceLock.h"
#include "SystemCalls.h"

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
    // none unless it is a regular file of our own.
    kelvo::updater::FileDescriptor openOwnLockFile()
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Kelvo");
        folder.createDirectory();

        const auto path = folder.getChildFile ("patcher.lock").getFullPathName();
        kelvo::updater::FileDescriptor fd (::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat info {};

        if (fd.isOpen() && (::fstat (fd.get(), &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::getuid()))
            return kelvo::updater::FileDescriptor();

        return fd;
    }
} // namespace

InstanceLock holdInstanceLock()
{
    auto fd = openOwnLockFile();

    if (! fd.isOpen())
        return InstanceLock::unavailable;

    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;

    // The descriptor stays open, and the lock held, until the process ends.
    if (::fcntl (fd.get(), F_SETLK, &whole) == 0)
    {
        fd.release();
        return InstanceLock::held;
    }

    return errno == EACCES || errno == EAGAIN ? InstanceLock::heldByAnother : InstanceLock::unavailable;
}

} // namespace kelvo::patcher
