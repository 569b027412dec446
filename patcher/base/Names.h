#pragma once

// Names from outside joined to a folder: an archive's or a delta's
// entries, the names in a record of swaps, a folder's own listing. Such a name
// is never handed to juce::File::getChildFile, getSiblingFile or the File
// constructor: they read a leading "~" as the user's home folder, "~name" as
// that user's, a leading '/' as the top of the file system, and "." and ".."
// levels as the folder itself and the one above.

#include <juce_core/juce_core.h>

namespace kelvo::updater
{

/** The entry `name` directly inside `folder`, every character of the name
    standing for itself ("~", "~root", "~.old" are names like any other). An
    empty File when `folder` is not an absolute path, or `name` is not one
    level: empty, "." or "..", or holding a '/'. */
juce::File childNamed (const juce::File& folder, const juce::String& name);

/** The entry `name` beside `f`, in the folder that holds it, as childNamed
    joins it. An empty File for the top of the file system. */
juce::File siblingNamed (const juce::File& f, const juce::String& name);

/** The entry at the relative `path` below `folder`, levels split at '/' and
    each joined as childNamed joins a name; one '/' at the end (a folder's
    entry in a zip archive) is allowed. An empty File when any level is
    empty, "." or "..", or the path is absolute: the result, when there is
    one, always lies inside `folder`. */
juce::File entryBelow (const juce::File& folder, const juce::String& path);

} // namespace kelvo::updater
