/*
 * Unpacks an archive into a fresh folder: unpack() passes the default tar time limit on, and
 * unpackWithTarLimit empties and recreates the destination, then hands it to the tar or zip
 * unpacker chosen by the name's ending.
 */
#include "Unpack.h"
#include "Tar.h"
#include "Zip.h"
#include "UnpackTesting.h"
#include "DiskRoom.h"
#include "RemoveTree.h"

#include <sys/statvfs.h>

namespace kelvo::updater
{

//==============================================================================
// Archive unpacking: the archive's kind, a fresh destination, and the
// unpacker for the kind (Tar.cpp, Zip.cpp).

bool isOutOfSpace (const juce::File& folder)
{
    struct statvfs room {};

    // A file system statvfs can't read counts as not full, so the caller's own failure sentence
    // stands.
    if (statvfs (folder.getFullPathName().toRawUTF8(), &room) != 0)
        return false;

    constexpr unsigned long long nearlyFull = 1 << 20;
    // 200 free blocks of 4096 bytes give 819200, under 1048576, so full; an f_files of 0 reports
    // no inode count and is never full by inodes.
    return (unsigned long long) room.f_bavail * room.f_frsize < nearlyFull || (room.f_files > 0 && room.f_favail == 0);
}

juce::Result noRoom (const DiskRoomGuard& guard, const juce::String& version, const juce::File& destination)
{
    removeTree (destination);
    return juce::Result::fail (guard.refusal (version));
}

ArchiveKind archiveKindOf (const juce::String& name)
{
    if (name.endsWithIgnoreCase (".tar.gz") || name.endsWithIgnoreCase (".tgz"))
        return ArchiveKind::tar;

    return name.endsWithIgnoreCase (".zip") ? ArchiveKind::zip : ArchiveKind::none;
}

juce::Result unpackWithTarLimit (const juce::File& archive, const juce::File& destination, int tarTimeLimitMs,
                                 const juce::String& version)
{
    // Whatever stood at the name goes first, so the unpacker starts with an empty folder.
    removeTree (destination);

    if (destination.createDirectory().failed())
        return juce::Result::fail ("Couldn't create " + destination.getFullPathName());

    switch (archiveKindOf (archive.getFileName()))
    {
        case ArchiveKind::tar:  return unpackTarFile (archive, destination, tarTimeLimitMs, version);
        case ArchiveKind::zip:  return unpackZipFile (archive, destination, version);
        case ArchiveKind::none: break;
    }

    // Only ArchiveKind::none reaches here; the empty destination stays.
    return juce::Result::fail ("Unknown archive type: " + archive.getFileName());
}

juce::Result unpack (const juce::File& archive, const juce::File& destination, const juce::String& version)
{
    return unpackWithTarLimit (archive, destination, defaultTarTimeLimitMs, version);
}

} // namespace kelvo::updater
