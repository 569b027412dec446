#pragma once

// How a delta file's manifest is laid out before it is compressed. It is
// stored by columns: the kinds, paths and modes of all entries, the links'
// targets, then the files' sizes, methods, installed paths, installed sizes
// (patches and diffs) and frame lengths, and last all digests. zstd packs
// such columns far tighter than one record after another.
//
// Numbers are LEB128 varints, texts a varint length and their bytes. A path
// is stored as the number of leading bytes it shares with the path before it
// and the text of the rest. An installed file's path that is the new path
// without its first level (the release's root folder), or the new path
// itself, is stored as a code.

#include "Delta.h"

namespace kelvo::updater
{

/** The manifest's bytes for `entries`, before compression. Writes what it is
    given, unchecked: readDeltaManifest's checks are for the caller. Pure. */
std::string encodeDeltaEntries (const std::vector<DeltaEntry>& entries);

/** Reads entries as encodeDeltaEntries writes them, checking what reading
    needs: the count (within deltaLimits::maxEntries and the bytes left),
    the kind and method codes, every length against the bytes left, every
    path within deltaLimits::maxPathBytes, no bytes left over. The rules for
    paths, links, modes and order are readDeltaManifest's. A same entry gets
    its own digest and size as its installed file's. Fails with a short
    reason. Pure. */
juce::Result decodeDeltaEntries (const std::string& data, std::vector<DeltaEntry>& entries);

} // namespace kelvo::updater
