#pragma once

// Making a binary patch (BinaryPatch.h, in the patcher's delta layer) of a
// file against its older version, by the approximate matching of
// C. Percival's "Naive differences of executable code" (2003).

#include <BinaryPatch.h>

#include <optional>
#include <string>

namespace kelvo::delta
{

/** The streams of a binary patch that makes `newBytes` from `oldBytes`.
    Exact matches are found through a suffix array of the old bytes
    (libdivsufsort); each is then widened forwards and backwards as far as the
    widened stretch stays more than half equal to the old bytes at the same
    offset, the two widenings between neighbouring matches meet where the
    most bytes agree, and a match is only taken over the alignment already
    in use when it is more than 8 bytes better than that. Every step makes at
    least one byte and seeks only when it adds. Empty when the old bytes are
    too large for the suffix array (2 GiB) or it can't be made. Memory: the
    two files, four bytes per old byte and the streams. Deterministic. Blocks. */
std::optional<updater::BinaryPatchStreams> diffBytes (const std::string& oldBytes, const std::string& newBytes);

} // namespace kelvo::delta
