/*
 * Reads a file system's size and free bytes with statvfs and derives the reserve from them.
 * DiskRoomGuard measures the disk again before each write it is asked about and checks it against
 * the reserve taken when it was made. It keeps the figures its refusal sentence reports.
 */
#include "DiskRoom.h"

#include <sys/statvfs.h>

#include <limits>

namespace kelvo::updater
{

namespace
{
    juce::int64 bytesOf (unsigned long long blocks, unsigned long long blockSize)
    {
        const auto limit = (unsigned long long) std::numeric_limits<juce::int64>::max();
        // Gives the largest int64 when the product would overflow; dividing first avoids computing
        // it.
        return blockSize != 0 && blocks > limit / blockSize ? std::numeric_limits<juce::int64>::max()
                                                            : (juce::int64) (blocks * blockSize);
    }
} // namespace

std::optional<DiskSpace> diskSpaceAt (const juce::File& folder)
{
    struct statvfs disk {};

    if (statvfs (folder.getFullPathName().toRawUTF8(), &disk) != 0)
        return std::nullopt;

    return DiskSpace { bytesOf (disk.f_blocks, disk.f_frsize), bytesOf (disk.f_bavail, disk.f_frsize) };
}

juce::int64 diskReserveFor (juce::int64 fileSystemBytes)
{
    // Example: 5 GiB reserves 512 MiB; 10 GiB or more reserves 1 GiB.
    return juce::jmin (fileSystemBytes / 10, (juce::int64) 1 << 30);
}

std::pair<juce::String, juce::String> describeSizesApart (juce::int64 a, juce::int64 b)
{
    const auto textA = juce::File::descriptionOfSizeInBytes (a);
    const auto textB = juce::File::descriptionOfSizeInBytes (b);

    // Sizes that round to the same text would hide the shortfall, so both fall back to exact
    // bytes.
    if (textA != textB)
        return { textA, textB };

    return { juce::String (a) + " bytes", juce::String (b) + " bytes" };
}

juce::String noRoomToUnpack (const juce::String& version, juce::int64 needed, juce::int64 free)
{
    // A negative free figure is shown as zero.
    const auto [neededText, freeText] = describeSizesApart (needed, juce::jmax (free, (juce::int64) 0));
    return "There isn't enough space on the disk to unpack Kelvo" + (version.isEmpty() ? juce::String() : " " + version)
         + ": it needed " + neededText + " so far and " + freeText + " are free.";
}

DiskRoomGuard::DiskRoomGuard (const juce::File& f) : folder (f)
{
    if (const auto space = diskSpaceAt (folder))
    {
        known = true;
        freeAtStart = lastFree = space->free;
        reserve = diskReserveFor (space->size);
    }
}

bool DiskRoomGuard::allows (juce::int64 bytes, juce::int64 othersWritten, juce::int64 othersToCome)
{
    const auto space = known ? diskSpaceAt (folder) : std::nullopt;

    // With no reading at construction or now, the guard never refuses.
    if (! space.has_value())
        return true;

    // What the disk shows of this unpacking so far, and what it was allowed
    // that may not have reached the disk yet (tar's pipe and buffers).
    const auto seen = juce::jmax ((juce::int64) 0, freeAtStart - space->free - othersWritten);
    // Example: 100 MB allowed and the disk showing 60 MB used leaves 40 MB still expected to land.
    const auto pending = juce::jmax ((juce::int64) 0, allowed - seen);
    lastFree = space->free;
    neededSoFar = juce::jmax (allowed, seen) + bytes;

    if (space->free - pending - othersToCome - bytes < reserve)
    {
        // A refused write is not added to `allowed`, so a later, smaller request can still pass.
        refused = true;
        return false;
    }

    allowed += bytes;
    return true;
}

juce::String DiskRoomGuard::refusal (const juce::String& version) const
{
    return noRoomToUnpack (version, neededSoFar, lastFree);
}

} // namespace kelvo::updater
