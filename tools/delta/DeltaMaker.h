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

/** How makeDelta may use the machine. */
struct MakerOptions
{
    int threads = defaultThreads();          // candidates made side by side
    std::uint64_t memoryBytes = 1ull << 30;  // what they may take together, about; one alone may take more

    /** One per core. */
    static int defaultThreads();
};

/** Writes at `target` the delta that rebuilds the release in `newArchive`
    from an installation of the release in `oldArchive` (both .zip, .tar.gz or
    .tgz, unpacked with the installation layer's unpack() in a temporary folder that is
    removed afterwards). Each new file is "same" when an old file of the
    release has its bytes (the old file of the same path first, else the first
    by path); else the smallest of "whole", "patch" (zstd at levels 19 and 9,
    the old file as the prefix) and "diff" (a binary patch, BinaryDiff.h)
    against the old file of the same path, the first of them on a tie; paths
    are compared relative to each release's root, the folder that holds
    "Kelvo". Links are entries like any other, wherever they lead. The same
    archives always give the same bytes. Fails with a sentence, and then
    leaves no `target`. Blocks. Each candidate (a whole frame, a patch at
    either level, a diff) of each file is a job of its own, run on
    options.threads threads as long as their memory fits in
    options.memoryBytes together; each is made single-threaded, so the bytes
    are the same whatever the number of threads. */
juce::Result makeDelta (const juce::File& oldArchive, const juce::File& newArchive, const juce::File& target,
                        const MakerOptions& options, DeltaSummary& summary);

} // namespace kelvo::delta
