/*
 * Picks the owner of installed entries: a non-root process's own effective ids, or, for root, the
 * install folder's owner.
 */
#include "EntryOwner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::updater
{

EntryOwner releaseEntryOwner (const juce::File& installRoot)
{
    if (geteuid() != 0)
        return { geteuid(), getegid() };

    struct stat info {};

    if (stat (installRoot.getFullPathName().toRawUTF8(), &info) != 0)
        return { 0, 0 };

    return { info.st_uid, info.st_gid };
}

} // namespace kelvo::updater
