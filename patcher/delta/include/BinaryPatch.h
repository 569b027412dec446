#pragma once

// A binary patch: how a delta's "diff" entry rebuilds a file from the
// installed one. Compiled code that was rebuilt is mostly the old code moved
// by fixed offsets with a few bytes changed, so a patch describes the new
// file as stretches that are nearly the old bytes at some place, stored as
// their bytewise difference from them (mostly zeros), and stretches of new
// bytes between them.
//
// Its bytes: the lengths (LEB128 varints) of the control, places and values
// streams, then those streams and the extra stream, which fills the rest.
// Each stream is empty (no bytes at all) or one zstd frame without a
// checksum, whose window is deltaWindowLog (0, new size, DeltaMethod::whole).
//
// The control stream is a list of steps, each three varints: seek (zigzag:
// 2n for n >= 0, -2n - 1 for n < 0), add and extra. With a cursor in the old
// file that starts at 0, a step moves the cursor by seek, then makes `add`
// bytes as the old bytes from the cursor plus as many differences (the
// cursor moves past them), then takes `extra` bytes from the extra stream.
// Every step makes at least one byte.
//
// The differences of all adds, one after another, are stored as their runs
// of non-zero values: the places stream holds for each run a varint, four
// times the number of zeros before it plus its length less one when that is
// under 4, else plus 3 and then a varint of its length less 4; the values
// stream holds the runs' values. A byte of an add is its old byte plus its
// value plus the carry of the byte before it in the add (0 for the first),
// modulo 256; the carry of a byte whose old byte o became o + d (d being
// value plus carry, taken as a signed byte) is -1, 0 or 1: the floor of
// (o + d) / 256. So a number stored over several bytes that moved by k gives
// the same values wherever it lies, whatever its low bytes were.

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

/** A binary patch as a diff makes it: the steps, the plain bytewise
    differences (new minus old) of all adds one after another, and the extra
    bytes. */
struct BinaryPatchStreams
{
    std::vector<BinaryPatchStep> steps;
    std::string differences, extra;
};

/** The bytes of a binary patch of `streams`, made against `old`, for a new
    file of `newSize` bytes: the differences carried and stored by their
    runs as above, each stream compressed at zstd `level` (single-threaded:
    the same input always gives the same bytes). Writes what it is given,
    unchecked: old bytes outside `old` count as zero, missing differences as
    zero. Empty when zstd fails. Pure. */
std::optional<std::string> encodeBinaryPatch (const BinaryPatchStreams& streams, const std::string& old, std::uint64_t newSize,
                                              int level);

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

/** Where a binary patch puts the file it makes: the caller's `size` bytes
    at `bytes`, byte n of the file at bytes[n % size]. As large as the file,
    it holds the file as it is; smaller, it is a ring that the caller empties
    as the file is made (see applyBinaryPatch). */
struct BinaryPatchOutput
{
    char* bytes = nullptr;
    std::uint64_t size = 0;
};

/** How far beyond the count it last reported a binary patch writes. */
constexpr std::uint64_t binaryPatchReach = 2 << 20;

/** Rebuilds a file of `newSize` bytes into `output` from the `oldSize` bytes
    at `old` and the patch at `source`, read with pread. Every step is
    checked before it is followed: no read outside the old bytes, no write
    past `newSize`, no step that makes nothing, no arithmetic that overflows;
    the patch must make exactly `newSize` bytes and use every byte of every
    stream. Memory: four zstd decoders, each bounded by its window, and small
    buffers. `progress` (may be empty) gets the number of bytes made, at
    least every MiB; false cancels. After it returns n, and before its first
    call with n = 0, only the file's bytes n to n + binaryPatchReach are
    written. So a ring needs at least binaryPatchReach bytes, in whole MiBs
    (a smaller one fails as damaged), and `progress` must not return n before the caller has taken the bytes
    below n + binaryPatchReach - output.size out of it; the bytes from the
    last count reported to newSize are the caller's to take once this
    returns. The result is not checked against any digest here. Any thread. */
BinaryPatchOutcome applyBinaryPatch (const BinaryPatchSource& source, const char* old, std::uint64_t oldSize,
                                     BinaryPatchOutput output, std::uint64_t newSize,
                                     const std::function<bool (std::uint64_t)>& progress);

} // namespace kelvo::updater
