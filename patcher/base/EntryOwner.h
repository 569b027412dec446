#pragma once

// Whose the entries of a release are once they are installed, and which of
// their mode bits stay. A release names owners and modes of its own (an
// archive records its maker's ids); none of that is taken: run by root for an
// installation in /opt, an entry owned by some build account could be
// replaced by that account, and a set-user-ID program would run as root.

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace kelvo::updater
{

/** A user and group id. */
struct EntryOwner
{
    uid_t user = 0;
    gid_t group = 0;

    bool operator== (const EntryOwner& other) const { return user == other.user && group == other.group; }
};

/** Who a release's entries belong to: run by root, the owner and group of
    the folder `installRoot` (followed if it is a link; root's own when it
    can't be read); run by anyone else, this process's effective ids, the
    only ones it can give. Any thread. */
EntryOwner releaseEntryOwner (const juce::File& installRoot);

/** The mode bits a release's entry keeps: its permission bits; set-user-ID,
    set-group-ID and sticky never. */
constexpr mode_t keptReleaseModeBits = 0777;

} // namespace kelvo::updater
