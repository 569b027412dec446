#pragma once

// A binary patch: how a delta's "diff" entry rebuilds a file from the
// installed one. Compiled code that was rebuilt is mostly the old code moved
// by fixed offsets with a few bytes changed, so a patch describes the new
// file as stretches that are nearly the old bytes at some place, stored as
// their bytewise difference from them (mostly zeros), and stretches of new
// bytes between them.
//
// Its bytes: the control stream's length and the difference stream's length
// (LEB128 varints), then the three streams, the extra stream filling the
// rest. Each stream is empty (no bytes at all) or one zstd frame without a
// checksum, whose window is deltaWindowLog (0, new size, DeltaMethod::whole).
//
// The control stream is a list of steps, each three varints: seek (zigzag:
// 2n for n >= 0, -2n - 1 for n < 0), add and extra. With a cursor in the old
// file that starts at 0, a step moves the cursor by seek, then makes `add`
// bytes as the old bytes from the cursor plus as many difference bytes
// (modulo 256; the cursor moves past them), then takes `extra` bytes from the
// extra stream. Every step makes at least one byte.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::updater
{

struct BinaryPatchStep
{
    std::int64_t seek = 0;
    std::uint64_t add = 0, extra = 0;
};

/** A binary patch before its streams are compressed. */
struct BinaryPatchStreams
{
    std::vector<BinaryPatchStep> steps;
    std::string differences, extra;
};

/** The bytes of a binary patch of `streams` for a new file of `newSize`
    bytes, each stream compressed at zstd `level` (single-threaded: the same
    input always gives the same bytes). Writes what it is given, unchecked.
    Empty when zstd fails. Pure. */
std::optional<std::string> encodeBinaryPatch (const BinaryPatchStreams& streams, std::uint64_t newSize, int level);

/** Where a binary patch lies: `length` bytes from `offset` in the open file `fd`. */
struct BinaryPatchSource
{
    int fd = -1;
    std::uint64_t offset = 0, length = 0;
};

enum class BinaryPatchFailure
{
    none,
    damaged,  // the patch breaks the rules above, or a stream doesn't decode
    cancelled // the progress callback answered false
};

struct BinaryPatchOutcome
{
    BinaryPatchFailure failure = BinaryPatchFailure::none;
    juce::String reason; // damaged: a short reason, not a sentence
};

/** Rebuilds a file of `newSize` bytes into `rebuilt` (the caller's buffer of
    that many bytes) from the `oldSize` bytes at `old` and the patch at
    `source`, read with pread. Every step is checked before it is followed:
    no read outside the old bytes, no write past `newSize`, no step that
    makes nothing, no arithmetic that overflows; the patch must make exactly
    `newSize` bytes and use every byte of every stream. Memory: three zstd
    decoders, each bounded by its window, and small buffers. `progress` (may
    be empty) gets the number of bytes made, at least every MiB; false
    cancels. The result is not checked against any digest here. Any thread. */
BinaryPatchOutcome applyBinaryPatch (const BinaryPatchSource& source, const char* old, std::uint64_t oldSize,
                                     char* rebuilt, std::uint64_t newSize,
                                     const std::function<bool (std::uint64_t)>& progress);

} // namespace kelvo::updater
