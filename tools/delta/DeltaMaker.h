#pragma once

// Making a delta file from two release archives, for the vendor.

#include <Delta.h>

namespace kelvo::delta
{

/** What a delta holds, by way of making its files. */
struct DeltaSummary
{
    int entries = 0, same = 0, patched = 0, diffed = 0, whole = 0;
    juce::int64 deltaBytes = 0;
};

/** Writes at `target` the delta that rebuilds the release in `newArchive`
    from an installation of the release in `oldArchive` (both .zip, .tar.gz or
    .tgz, unpacked with the engine's own unpack() in a temporary folder that is
    removed afterwards). Each new file is "same" when an old file of the
    release has its bytes (the old file of the same path first, else the first
    by path); else the smallest of "whole", "patch" (zstd at levels 19 and 9,
    the old file as the prefix) and "diff" (a binary patch, BinaryDiff.h)
    against the old file of the same path, the first of them on a tie; paths
    are compared relative to each release's root, the folder that holds
    "Kelvo". Links are entries like any other, wherever they lead. The same
    archives always give the same bytes. Fails with a sentence, and then
    leaves no `target`. Blocks; a file's patch and diff are made on two
    threads. */
juce::Result makeDelta (const juce::File& oldArchive, const juce::File& newArchive, const juce::File& target,
                        DeltaSummary& summary);

} // namespace kelvo::delta
