#include "HostRequests.h"
#include "JsonGuard.h"
#include "WellFormedText.h"
#include "HttpClient.h"

#include <curl/curl.h>

#include <cstring>

namespace kelvo::updater
{

//==============================================================================
// Asking the release host under the lookup's rules, and what it answers

namespace
{
    // Keeps a reply's body, up to `limit` bytes: the first byte past that
    // stops the request.
    struct ReplyBody : HttpReceiver
    {
        ReplyBody (size_t maximum, juce::MemoryBlock& into) : limit (maximum), bytes (into) {}

        bool receive (const char* data, size_t size) override
        {
            if (bytes.getSize() + size > limit)
            {
                tooLong = true;
                return false;
            }

            bytes.append (data, size);
            return true;
        }

        bool stillWanted() override { return true; }

        const size_t limit;
        juce::MemoryBlock& bytes;
        bool tooLong = false;
    };

    // 15 s to connect, and a reply slower than 100 bytes a second for 15 s
    // counts as broken off; at most 5 redirects.
    HttpRules lookupRules()
    {
        HttpRules rules;
        rules.headers = { "User-Agent: Kelvo-Patcher", "Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28" };
        rules.maxRedirects = 5;
        rules.connectTimeoutMs = 15000;
        rules.stallBytesPerSecond = 100;
        rules.stallSeconds = 15;
        rules.decoding = Decoding::compressed;
        return rules;
    }

    // No reply, an address that is refused, a host not reached, redirects
    // without end, or a reply that broke off before an error status could
    // tell more.
    bool unreached (HttpEnd end, long status)
    {
        return status == 0 || end == HttpEnd::refusedAddress || end == HttpEnd::tooManyRedirects
            || end == HttpEnd::unreachable || (end == HttpEnd::broken && status < 400);
    }

    // Only a time from a minute ago to a day ahead is believed.
    std::optional<juce::Time> believable (juce::Time time, juce::Time now)
    {
        const auto ahead = time - now;

        if (ahead < juce::RelativeTime::minutes (-1) || ahead > juce::RelativeTime::days (1))
            return std::nullopt;

        return time;
    }

    bool isDecimal (const juce::String& text)
    {
        return text.isNotEmpty() && text.length() <= 12 && text.containsOnly ("0123456789");
    }

    // GitHub's reset of its limit, "X-RateLimit-Reset": seconds since 1970 in
    // decimal.
    std::optional<juce::Time> limitResetOf (const juce::String& header, juce::Time now)
    {
        const auto text = header.trim();

        if (! isDecimal (text))
            return std::nullopt;

        return believable (juce::Time (text.getLargeIntValue() * 1000), now);
    }

    // "Retry-After": seconds from now in decimal, or an HTTP date (curl reads
    // the date forms HTTP allows).
    std::optional<juce::Time> retryAfterOf (const juce::String& header, juce::Time now)
    {
        const auto text = header.trim();

        if (isDecimal (text))
            return believable (now + juce::RelativeTime::seconds ((double) text.getLargeIntValue()), now);

        if (text.isEmpty() || text.length() > 64)
            return std::nullopt;

        const auto seconds = curl_getdate (text.toRawUTF8(), nullptr);

        if (seconds < 0)
            return std::nullopt;

        return believable (juce::Time (juce::int64 (seconds) * 1000), now);
    }

    // An asset address that a release reached over https:// may name: https:// too.
    bool staysOnHttps (const juce::String& address)
    {
        return address.isEmpty() || isHttps (address);
    }
}

juce::String versionOfTag (const juce::String& tag)
{
    return wellFormed (tag).trim().trimCharactersAtStart ("vV");
}

juce::String limitReachedSentence (const juce::String& resetHeader, const juce::String& retryAfterHeader, juce::Time now)
{
    auto reset = limitResetOf (resetHeader, now);

    if (const auto retry = retryAfterOf (retryAfterHeader, now); retry.has_value() && (! reset.has_value() || *retry > *reset))
        reset = retry;

    if (! reset.has_value())
        return "GitHub's limit for anonymous requests was reached. Try again in an hour.";

    // A reset on another day than today (local time) names its date too.
    const auto sameDay = reset->getYear() == now.getYear() && reset->getMonth() == now.getMonth()
                      && reset->getDayOfMonth() == now.getDayOfMonth();
    const auto day = sameDay ? juce::String() : " on " + juce::String (reset->getDayOfMonth()) + " " + reset->getMonthName (false);

    return "GitHub's limit for anonymous requests was reached. Try again after " + reset->formatted ("%H:%M") + day + ".";
}

juce::String latestReleaseAddress (const juce::String& repo)
{
    // Read on every call, and an empty value counts: it replaces the default.
    return juce::SystemStats::getEnvironmentVariable ("KELVO_UPDATE_URL",
                                                      "https://api.github.com/repos/" + repo + "/releases/latest");
}

HostReply askReleaseHost (const juce::String& address, size_t limit, const juce::String& notFound, long timeLimitMs)
{
    HostReply reply;
    auto rules = lookupRules();
    rules.totalTimeoutMs = timeLimitMs;
    HttpClient http (rules);
    ReplyBody body (limit, reply.body);
    const auto end = http.get (address, std::nullopt, body);
    const auto status = http.status();
    reply.tooLong = body.tooLong;

    if (end == HttpEnd::leftHttps)
        reply.result = juce::Result::fail ("GitHub sent the lookup to an address that isn't secure, so it was not used.");
    else if (unreached (end, status))
        reply.result = juce::Result::fail ("Couldn't reach GitHub. Check your internet connection.");
    else if (status == 404)
        reply.result = juce::Result::fail (notFound);
    else if (status == 403 || status == 429)
        reply.result = juce::Result::fail (limitReachedSentence (http.header ("X-RateLimit-Reset"), http.header ("Retry-After"),
                                                                 juce::Time::getCurrentTime()));
    else if (status >= 400)
        reply.result = juce::Result::fail ("GitHub answered " + juce::String (status) + ".");

    return reply;
}

juce::var parseHostReply (const void* data, size_t size, size_t limit)
{
    auto* text = static_cast<const char*> (data);

    // A byte order mark is skipped, as JUCE's reading of text does.
    if (size >= 3 && std::memcmp (text, "\xef\xbb\xbf", 3) == 0)
    {
        text += 3;
        size -= 3;
    }

    if (const auto* nul = size > 0 ? static_cast<const char*> (std::memchr (text, 0, size)) : nullptr)
        size = static_cast<size_t> (nul - text);

    juce::var json;

    if (size <= limit)
        parseJson (text, size, json);

    return json;
}

juce::Result keepToHttps (const juce::String& address, Release& release)
{
    if (! isHttps (address))
        return juce::Result::ok();

    if (! staysOnHttps (release.downloadUrl) || ! staysOnHttps (release.signatureUrl))
    {
        release = Release();
        return juce::Result::fail (insecureDownloadSentence());
    }

    const auto insecure = [] (const DeltaAsset& delta) { return ! staysOnHttps (delta.downloadUrl) || ! staysOnHttps (delta.signatureUrl); };
    release.deltas.erase (std::remove_if (release.deltas.begin(), release.deltas.end(), insecure), release.deltas.end());
    return juce::Result::ok();
}

juce::String insecureDownloadSentence()
{
    return "The download was sent to an address that isn't secure, so it was not used.";
}

} // namespace kelvo::updater
