#pragma once

// What Unpack.cpp gives the two unpackers (Tar.cpp, Zip.cpp) for a disk that
// has no room left. Nothing here is part of the installation's interface
// (that is Installation.h).

#include "Installation.h"

namespace kelvo::updater
{

class DiskRoomGuard;

/** Whether the file system that holds `folder` has run out of room: less than
    1 MiB free for this user, or no free inodes. Asked after a failure, so that
    the cause is named whatever language or wording the failing side used. */
bool isOutOfSpace (const juce::File& folder);

/** What an unpacking stopped for want of room leaves: `destination` is
    removed, and the failure is guard.refusal (version). */
juce::Result noRoom (const DiskRoomGuard& guard, const juce::String& version, const juce::File& destination);

} // namespace kelvo::updater
