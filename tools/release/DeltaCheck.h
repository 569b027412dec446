#pragma once

// Checking a delta before it is published: rebuilt from its old release with
// the patcher's own applyDelta, it must give the new release's tree.

#include <juce_core/juce_core.h>

namespace kelvo::release
{

/** The first difference between the trees at `expected` and `actual` (links
    not followed): a path that one has and the other lacks, or whose kind,
    permission bits, bytes (by SHA-256) or link target differ, as
    "<path>: <what>". Empty when they are the same. Blocks. */
juce::String firstDifference (const juce::File& expected, const juce::File& actual);

/** Unpacks `oldArchive` into `workDir` with the installation's unpack(),
    rebuilds the new release from its root with applyDelta (`delta`), and
    compares the result, file by file, with `newTree` (the new archive as
    unpack() leaves it). `workDir` is emptied first and removed afterwards.
    Fails with a sentence naming the delta: "The check of <delta> failed:
    <reason>." Blocks. */
juce::Result checkDelta (const juce::File& delta, const juce::File& oldArchive, const juce::File& newTree,
                         const juce::File& workDir);

} // namespace kelvo::release
