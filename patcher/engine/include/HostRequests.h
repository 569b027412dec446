#pragma once

// Asking the release host, for the lookup and the release list and tags, and
// reading what it answers. Part of the engine's interface for the vendor's
// release tool, which asks the same host under the same rules.

#include "Updater.h"

namespace kelvo::updater
{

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
    every redirect, and https:// only after an https:// address; up to 5
    redirects, 15 s to connect, a reply slower than 100 bytes a second for
    15 s broken off, the whole request cut off after `timeLimitMs` when that
    is above 0; gzip and deflate asked for and decoded; curl's proxies),
    keeping at most `limit` bytes of the body, counted decoded. Fails with
    "GitHub sent the lookup to an address that isn't secure, so it was not
    used." (a redirect from https:// to another scheme), "Couldn't reach
    GitHub. Check your internet connection." (no reply, or one cut off),
    `notFound` (404), limitReachedSentence (403, 429), "GitHub answered
    <status>." (any other status from 400). Blocks. */
HostReply askReleaseHost (const juce::String& address, size_t limit, const juce::String& notFound, long timeLimitMs = 0);

/** "GitHub's limit for anonymous requests was reached. Try again after
    HH:MM." with the time when the limit ends in local time, " on <day>
    <month>" added before the full stop when that is not today. That time is
    `resetHeader`'s (X-RateLimit-Reset, seconds since 1970) or
    `retryAfterHeader`'s (Retry-After: seconds from `now`, or an HTTP date),
    the later of the two; a header that is missing, is neither form, or lies
    more than a minute before `now` or more than a day after it counts as
    none. With neither: "... Try again in an hour." Pure. */
juce::String limitReachedSentence (const juce::String& resetHeader, const juce::String& retryAfterHeader, juce::Time now);

/** "The download was sent to an address that isn't secure, so it was not
    used." Pure. */
juce::String insecureDownloadSentence();

/** When `address` (the one the release was asked for at) is https://, every
    address of `release` must be too: a download or signature address that
    isn't empties the record and fails with insecureDownloadSentence; a delta
    with one is dropped. Succeeds without a look otherwise. */
juce::Result keepToHttps (const juce::String& address, Release& release);

/** The JSON of a release host's reply body: a byte order mark skipped, the
    text ended at its first NUL byte, and void when what is left is longer
    than `limit` or does not pass the JSON guard (parseJson). Pure. */
juce::var parseHostReply (const void* data, size_t size, size_t limit);

/** The version a release's tag (or a version written like one) names: its
    text made well-formed, trimmed, and without leading "v" or "V". Pure. */
juce::String versionOfTag (const juce::String& tag);

} // namespace kelvo::updater
