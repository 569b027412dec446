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
// Asking the release host (Lookup.cpp, ReleaseHistory.cpp)

/** The address of the latest release: KELVO_UPDATE_URL when it is set (even
    to empty text), else https://api.github.com/repos/<repo>/releases/latest.
    Read anew on every call. */
juce::String latestReleaseAddress (const juce::String& repo);

/** What the release host answered: a failure for the user, or the body. */
struct HostReply
{
    juce::Result result = juce::Result::ok();
    juce::MemoryBlock body;   // at most the limit asked for
    bool tooLong = false;     // the body went past that limit, and was cut off there
};

/** GETs `address` under the lookup's rules (http:// and https:// only, on
    every redirect; up to 5 redirects, 15 s to connect, a reply slower than
    100 bytes a second for 15 s broken off; curl's proxies), keeping at most
    `limit` bytes of the body. Fails with "Couldn't reach GitHub. Check your
    internet connection." (no reply), `notFound` (404), limitReachedSentence
    (403, 429), "GitHub answered <status>." (any other status from 400).
    Blocks. */
HostReply askReleaseHost (const juce::String& address, size_t limit, const juce::String& notFound);

/** "GitHub's limit for anonymous requests was reached. Try again after
    HH:MM." with the time of `resetHeader` (X-RateLimit-Reset, seconds since
    1970) in local time, " on <day> <month>" added before the full stop when
    that is not today; "... Try again in an hour." when the header is
    missing, is not such a number, or lies more than a minute before `now`
    or more than a day after it. Pure. */
juce::String limitReachedSentence (const juce::String& resetHeader, juce::Time now);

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
