#pragma once

// Packing a build folder into a release archive, reproducibly.

#include <juce_core/juce_core.h>

namespace kelvo::release
{

/** The gzip level releases are packed at: the strongest, so that the
    archive is never larger than `tar | gzip -9` of the same tree. */
constexpr int archiveGzipLevel = 9;

/** The time every entry of a release archive carries (2000-01-01 UTC). */
constexpr juce::int64 archiveEntryTime = 946684800;

/** Packs the tree of `buildDir` into the .tar.gz `target` under the root
    folder `rootName`, with the system's tar and gzip: entries sorted by name,
    owner and group 0 by number, modes as built without set-user-ID,
    set-group-ID and sticky bits, every time archiveEntryTime, and gzip
    without a name or time in its header (`gzip -n`) at archiveGzipLevel. The
    same tree always gives the same bytes. Symbolic links are stored as
    links, never followed; a file with several hard links is stored whole
    under each name. Written beside `target` and renamed into place; fails with a
    sentence ("Couldn't pack <name>: <what tar said>") and then leaves no
    `target`. Blocks. */
juce::Result packArchive (const juce::File& buildDir, const juce::String& rootName, const juce::File& target);

} // namespace kelvo::release
