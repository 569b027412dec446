#pragma once

// One rebuild's settled facts, and a worker's dealings with the rest of the
// rebuild while it makes an entry: what DeltaRebuild.cpp hands to the code
// that makes each entry. Nothing here is part of the delta's interface
// (that is Delta.h).

#include "Delta.h"
#include "EntryOwner.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct ZSTD_DCtx_s;

namespace kelvo::updater
{

/** What every worker of one rebuild reads. Set before the workers start,
    never changed while they run. */
struct RebuildJob
{
    DeltaManifest manifest;
    std::vector<std::uint64_t> frameAt; // for each entry: where its frame or binary patch starts in the delta
    std::string unpacked, installRoot, stagingName;
    int delta = -1;
    std::set<std::string> releaseRoots; // possibleReleaseRoots of the manifest's files and links
    std::uint32_t keptModeBits = 0777;
    EntryOwner owner;                   // whose the installed entries will be (releaseEntryOwner)

    std::string pathOf (const DeltaEntry& entry) const { return unpacked + "/" + entry.path; }

    /** The mode an entry gets, as tar would give it to the user who runs this. */
    mode_t modeOf (const DeltaEntry& entry) const { return (mode_t) (entry.mode & keptModeBits); }

    /** Whether the entry may be a hard link of an installed file: as
        install() allows (mayShareInstalledIdentity). */
    bool mayHardLink (const DeltaEntry& entry) const;
};

/** Sets what a RebuildJob takes from the manifest and the places: frames'
    offsets, the staging folder's name, the release roots and the mode bits
    that stay for this user. */
void prepareJob (RebuildJob& job, const juce::File& installRoot, const juce::File& unpackedDir);

/** One worker's dealings with the rest of the rebuild while it makes an entry. */
struct EntryWork
{
    const RebuildJob& job;
    ZSTD_DCtx_s* decoder = nullptr; // the worker's own

    /** Waits until the delta holds its first `bytes` bytes; false when the
        rebuild stops meanwhile. */
    std::function<bool (std::uint64_t)> waitForDelta;

    /** Counts `bytes` more of the new release made; false when the rebuild
        stops. */
    std::function<bool (std::uint64_t)> made;
};

/** Counts the bytes of one entry made so far to the rebuild (EntryWork::made),
    as whatever makes it reports how far it has come. */
struct MadeSoFar
{
    EntryWork& work;
    std::uint64_t counted = 0;

    /** The entry's first `bytes` bytes are made; false when the rebuild stops. */
    bool upTo (std::uint64_t bytes);
};

} // namespace kelvo::updater
