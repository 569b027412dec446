#pragma once

// What comes out of a release, settled before install() moves it into place
// (ReleaseEntries.cpp).

#include <juce_core/juce_core.h>

namespace kelvo::updater
{

struct EntryOwner;

/** Makes the tree unpacked in `unpackedDir` fit to install, whichever way it
    came (tar, zip, delta): every entry below it must be a regular file, a
    folder or a symbolic link, else it fails with "The download holds
    <path>, which is neither a file, a folder nor a link. Nothing was
    changed." (<path> relative to `unpackedDir`, bytes that can't be shown as
    '?'). Set-user-ID, set-group-ID and sticky bits are dropped; run by root,
    every entry (links themselves) is given `owner`'s ids. No link is
    followed; each entry is changed through its own descriptor. An entry
    that can't be read or changed, or a tree deeper than 256 levels, fails
    with "Couldn't check <path> in the download. Nothing was changed." A
    missing `unpackedDir` succeeds. Blocks. */
juce::Result settleReleaseEntries (const juce::File& unpackedDir, const EntryOwner& owner);

} // namespace kelvo::updater
