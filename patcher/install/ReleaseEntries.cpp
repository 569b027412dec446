#include "ReleaseEntries.h"
#include "EntryOwner.h"
#include "SystemCalls.h"
#include "WellFormedText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvo::updater
{

//==============================================================================
// What comes out of a release: regular files, folders and links, of the
// installation's owner, without set-id or sticky bits. Every entry is reached
// from its folder's descriptor, never through a link, and changed through its
// own descriptor, so nothing put in its place on the way is touched.

namespace
{
    // Folders deeper than this are refused: each level holds a descriptor.
    constexpr int maxLevels = 256;

    struct Walk
    {
        EntryOwner owner;
        bool asRoot = false;
    };

    // A path as the user may be shown it: bytes that aren't printable ASCII
    // or part of valid UTF-8 become '?'.
    juce::String shown (const std::string& path)
    {
        std::string text (path);

        if (! isValidUtf8 (text.data(), text.size()))
            for (auto& c : text)
                if ((unsigned char) c >= 0x80)
                    c = '?';

        for (auto& c : text)
            if ((unsigned char) c < 0x20 || c == 0x7f)
                c = '?';

        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }

    juce::Result refused (const std::string& path)
    {
        return juce::Result::fail ("The download holds " + shown (path)
                                   + ", which is neither a file, a folder nor a link. Nothing was changed.");
    }

    juce::Result unsettled (const std::string& path)
    {
        return juce::Result::fail ("Couldn't check " + shown (path) + " in the download. Nothing was changed.");
    }

    // Gives the entry open as `fd` the release's owner (root only) and drops
    // its set-id and sticky bits.
    bool settle (int fd, const struct stat& info, const Walk& walk)
    {
        if (walk.asRoot && (info.st_uid != walk.owner.user || info.st_gid != walk.owner.group)
            && fchown (fd, walk.owner.user, walk.owner.group) != 0)
            return false;

        // fchown clears set-id bits itself; the mode is set again all the same.
        if ((info.st_mode & ~keptReleaseModeBits & 07777) != 0 && fchmod (fd, info.st_mode & keptReleaseModeBits) != 0)
            return false;

        return true;
    }

    // Opens the entry `name` of `folder` that fstatat found as `info`: no link
    // is followed, no FIFO waited on, and what opens must be that very entry.
    FileDescriptor openEntry (int folder, const char* name, const struct stat& info)
    {
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR (info.st_mode) ? O_DIRECTORY : 0);
        FileDescriptor fd (openat (folder, name, flags));
        struct stat opened {};

        if (fd.isOpen() && (fstat (fd.get(), &opened) != 0 || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev))
            fd.close();

        return fd;
    }

    juce::Result settleFolder (int folder, const std::string& path, int level, const Walk& walk);

    juce::Result settleEntry (int folder, const char* name, const std::string& path, int level, const Walk& walk)
    {
        struct stat info {};

        if (fstatat (folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return unsettled (path);

        if (S_ISLNK (info.st_mode))
        {
            const bool owned = ! walk.asRoot || (info.st_uid == walk.owner.user && info.st_gid == walk.owner.group);
            return owned || fchownat (folder, name, walk.owner.user, walk.owner.group, AT_SYMLINK_NOFOLLOW) == 0
                       ? juce::Result::ok() : unsettled (path);
        }

        if (! S_ISREG (info.st_mode) && ! S_ISDIR (info.st_mode))
            return refused (path);

        const auto fd = openEntry (folder, name, info);

        if (! fd.isOpen())
        {
            // A file that this user, not root, may not read: it made it and
            // owns it, so only its bits are dropped, by name.
            const bool plain = ! walk.asRoot && S_ISREG (info.st_mode)
                            && ((info.st_mode & 07000) == 0 || fchmodat (folder, name, info.st_mode & keptReleaseModeBits, 0) == 0);
            return plain ? juce::Result::ok() : unsettled (path);
        }

        if (! settle (fd.get(), info, walk))
            return unsettled (path);

        if (! S_ISDIR (info.st_mode))
            return juce::Result::ok();

        if (level >= maxLevels)
            return unsettled (path);

        return settleFolder (fd.get(), path, level + 1, walk);
    }

    juce::Result settleFolder (int folder, const std::string& path, int level, const Walk& walk)
    {
        FileDescriptor copy (dup (folder));
        auto* listing = copy.isOpen() ? fdopendir (copy.get()) : nullptr;

        if (listing == nullptr)
            return unsettled (path.empty() ? std::string (".") : path);

        copy.release(); // the listing owns it now, and closedir closes it
        auto result = juce::Result::ok();

        while (auto* entry = readdir (listing))
        {
            if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
                continue;

            result = settleEntry (folder, entry->d_name, path.empty() ? entry->d_name : path + "/" + entry->d_name, level, walk);

            if (result.failed())
                break;
        }

        closedir (listing);
        return result;
    }
} // namespace

juce::Result settleReleaseEntries (const juce::File& unpackedDir, const EntryOwner& owner)
{
    const FileDescriptor top (open (unpackedDir.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

    if (! top.isOpen())
        return juce::Result::ok(); // no release to install: install() says so

    return settleFolder (top.get(), {}, 0, Walk { owner, geteuid() == 0 });
}

} // namespace kelvo::updater
