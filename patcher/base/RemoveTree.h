#pragma once

// Removing what an update unpacked, whatever it holds.

#include <juce_core/juce_core.h>

namespace kelvo::updater
{

/** Removes `root` and everything below it: entries of every kind (a FIFO or
    device node that juce::File::deleteRecursively passes over), folders that
    forbid writing (made writable first), links themselves, never what they
    point to. A link at `root` is removed itself. Nothing is reported. */
void removeTree (const juce::File& root);

} // namespace kelvo::updater
