#pragma once

// What the update engine's files share among themselves. Nothing here is part
// of the engine's interface (that is Updater.h); each function is used by more
// than the one file that defines it.

#include "Updater.h"
#include "ReleaseKey.h"
#include "SystemCalls.h"
#include "Names.h"
#include "TextChecks.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace kelvo::updater
{

//==============================================================================
// Bringing a release into the staging folder (Prepare.cpp)

/** Where prepareRelease leaves the release inside the staging folder, for
    install(): its "unpacked". */
juce::File unpackedDirIn (const juce::File& staging);

/** Brings `release` into unpackedDirIn (staging), ready for install(): from
    the delta when one fits, else from the archive, with the status texts,
    fractions, fallback and failures that updateInstallation describes up to
    "Installing...". `staging` must exist. Blocks: call it from a worker
    thread. */
juce::Result prepareRelease (const Release& release, const juce::String& installedVersion,
                             const juce::File& installRoot, const juce::File& staging,
                             const UpdateProgress& progress);

//==============================================================================
// The signature (Verify.cpp)

/** Where an archive's minisign signature is kept: beside it, named like it
    with ".minisig" appended. */
juce::File signatureFileFor (const juce::File& archive);

/** A SHA-256 digest as 64 lower-case hexadecimal digits, as releases publish
    it; empty when there is none. */
juce::String hexOfDigest (const std::optional<std::array<std::uint8_t, 32>>& digest);

//==============================================================================
// Streaming a download on as it arrives (Download.cpp, Verify.cpp, Prepare.cpp)

/** Takes a download's bytes, in order, right after each piece is written to
    the file. */
class DownloadSink
{
public:
    virtual ~DownloadSink() = default;

    /** The file starts at byte 0: before its first byte, and again when the
        transfer starts over. A failure stops the transfer with its sentence. */
    virtual juce::Result restart() = 0;

    /** The next `size` bytes of the file. `stillWanted` must be asked at
        least every 100 ms while this waits; once it says false, this returns
        at once (any failure: the transfer's own sentence wins). A failure
        stops the transfer with its sentence. */
    virtual juce::Result take (const char* data, size_t size, const std::function<bool()>& stillWanted) = 0;
};

/** download() with the default pacing, handing every byte of the file
    (not of its signature) to `sink` as soon as it is written. Its bounds,
    resumption, progress and failures are download()'s, and a failure of
    `sink` stops it with the sink's sentence (the file keeps what was
    written). */
juce::Result downloadInto (const Release& release, const juce::File& target,
                           const DownloadProgress& progress, DownloadSink& sink);

/** verify() with the file's SHA-256 already known (lower-case hex, as the
    bytes were written), so the file is read again only for a signature. */
juce::Result verifyWithDigest (const Release& release, const juce::File& target, const juce::String& sha256);

} // namespace kelvo::updater
