#pragma once

// The two unpackers that unpack() chooses between by the archive's kind (tar
// in Tar.cpp, zip in Zip.cpp), and what they share for a disk that has no
// room left (Unpack.cpp). Nothing here is part of the installation's
// interface (that is Installation.h).

#include "Installation.h"

namespace kelvo::updater
{

class DiskRoomGuard;

/** A .tar.gz or .tgz at `archive` unpacked into the existing, empty
    `destination` by the system's tar, as unpack() describes it, with
    `timeLimitMs` for tar in all. */
juce::Result unpackTarFile (const juce::File& archive, const juce::File& destination, int timeLimitMs,
                            const juce::String& version);

/** A .zip at `archive` unpacked into the existing, empty `destination`, as
    unpack() describes it. */
juce::Result unpackZipFile (const juce::File& archive, const juce::File& destination, const juce::String& version);

/** Whether the file system that holds `folder` has run out of room: less than
    1 MiB free for this user, or no free inodes. Asked after a failure, so that
    the cause is named whatever language or wording the failing side used. */
bool isOutOfSpace (const juce::File& folder);

/** What an unpacking stopped for want of room leaves: `destination` is
    removed, and the failure is guard.refusal (version). */
juce::Result noRoom (const DiskRoomGuard& guard, const juce::String& version, const juce::File& destination);

} // namespace kelvo::updater
