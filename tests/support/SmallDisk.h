#pragma once

// A small file system of its own for a test: a tmpfs mounted for the life of
// the object. Mounting needs root; where it fails, mounted is false and why
// says so.

#include <juce_core/juce_core.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace kelvo::test
{

class SmallDisk
{
public:
    SmallDisk (const juce::File& where, const char* size) : folder (where)
    {
        folder.createDirectory();
        const auto options = juce::String ("size=") + size;
        mounted = mount ("kelvo-test", folder.getFullPathName().toRawUTF8(), "tmpfs", 0, options.toRawUTF8()) == 0;
        why = mounted ? juce::String() : juce::String (std::strerror (errno));
    }

    ~SmallDisk()
    {
        if (mounted)
            umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
    }

    SmallDisk (const SmallDisk&) = delete;
    SmallDisk& operator= (const SmallDisk&) = delete;

    const juce::File folder;
    bool mounted = false;
    juce::String why;
};

} // namespace kelvo::test
