#pragma once

// Asking the release host, for the lookup and the release list and tags
// (Lookup.cpp). The engine's own: not for use outside it.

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

/** The JSON of a release host's reply body: a byte order mark skipped, the
    text ended at its first NUL byte, and void when what is left is longer
    than `limit` or does not pass the JSON guard (parseJson). Pure. */
juce::var parseHostReply (const void* data, size_t size, size_t limit);

/** The version a release's tag (or a version written like one) names: its
    text made well-formed, trimmed, and without leading "v" or "V". Pure. */
juce::String versionOfTag (const juce::String& tag);

} // namespace kelvo::updater
