#include "HttpClient.h"

#include <curl/curl.h>

namespace kelvo::updater
{

namespace
{
    void initialiseCurlOnce()
    {
        static const auto initialised = curl_global_init (CURL_GLOBAL_DEFAULT);
        juce::ignoreUnused (initialised);
    }

    // However slowly bytes come, the receiver is asked this often whether the
    // request is still wanted: a cancel never waits for the network.
    constexpr int pollMs = 100;

    size_t writeBody (char* data, size_t size, size_t count, void* receiver)
    {
        return static_cast<HttpReceiver*> (receiver)->receive (data, size * count) ? size * count : 0;
    }

    // Why curl's `outcome` reached no host; empty when it says something else.
    std::optional<Unreached> unreachedBy (CURLcode outcome)
    {
        switch (outcome)
        {
            case CURLE_COULDNT_CONNECT:           return Unreached::refused;
            case CURLE_COULDNT_RESOLVE_HOST:      return Unreached::unknownName;
            case CURLE_PEER_FAILED_VERIFICATION:  return Unreached::untrusted;
            default:                              return std::nullopt;
        }
    }

    // A request that began on https:// may be redirected to https:// only, so
    // curl refuses any other scheme of a redirect as unsupported.
    HttpEnd endOf (CURLcode outcome, bool beganOnHttps)
    {
        if (unreachedBy (outcome).has_value())
            return HttpEnd::unreachable;

        switch (outcome)
        {
            case CURLE_OK:                   return HttpEnd::complete;
            case CURLE_WRITE_ERROR:          return HttpEnd::stopped;
            case CURLE_UNSUPPORTED_PROTOCOL: return beganOnHttps ? HttpEnd::leftHttps : HttpEnd::refusedAddress;
            case CURLE_TOO_MANY_REDIRECTS:   return HttpEnd::tooManyRedirects;
            default:                         return HttpEnd::broken;
        }
    }

    // The host part of `url` in printable ASCII; empty when it has none.
    juce::String hostOf (const char* url)
    {
        juce::String host;

        if (auto* parsed = curl_url())
        {
            char* part = nullptr;

            if (url != nullptr && curl_url_set (parsed, CURLUPART_URL, url, 0) == CURLUE_OK
                && curl_url_get (parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK)
            {
                host = juce::String (part);
                curl_free (part);
            }

            curl_url_cleanup (parsed);
        }

        return host.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:[]") ? host : juce::String();
    }
} // namespace

bool isHttps (const juce::String& url)
{
    return url.startsWithIgnoreCase ("https://");
}

struct HttpClient::Handles
{
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;

    ~Handles()
    {
        if (easy != nullptr)
            curl_easy_cleanup (easy);

        if (multi != nullptr)
            curl_multi_cleanup (multi);

        curl_slist_free_all (headers);
    }

    void configure (const HttpRules& rules)
    {
        for (const auto& line : rules.headers)
            headers = curl_slist_append (headers, line.toRawUTF8());

        // Addresses come from the release host's replies: any other scheme
        // (file, gopher, dict, telnet, ftp...), first or after a redirect, is
        // refused before curl connects anywhere (which schemes a redirect may
        // lead to is set for each request, by its first address). Proxies
        // are left to curl, which takes them from the environment.
        curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt (easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, rules.maxRedirects > 0 ? 1L : 0L);
        curl_easy_setopt (easy, CURLOPT_MAXREDIRS, rules.maxRedirects);
        curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, rules.connectTimeoutMs);
        curl_easy_setopt (easy, CURLOPT_LOW_SPEED_LIMIT, rules.stallBytesPerSecond);
        curl_easy_setopt (easy, CURLOPT_LOW_SPEED_TIME, rules.stallSeconds);
        curl_easy_setopt (easy, CURLOPT_TIMEOUT_MS, rules.totalTimeoutMs);

        // curl decodes what it asked for; the bounds that receivers keep count
        // the decoded bytes. Files are taken as published, byte for byte.
        if (rules.decoding == Decoding::compressed)
            curl_easy_setopt (easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        else
            curl_easy_setopt (easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);

        curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
        // A large receive buffer means fewer, larger reads from the socket.
        curl_easy_setopt (easy, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, &writeBody);
    }

    // Runs the transfer that was added to `multi` until it ends, asking the
    // receiver in between; curl's outcome (a receiver that stopped it is a
    // write error, as when it refuses bytes).
    CURLcode run (HttpReceiver& receiver)
    {
        for (;;)
        {
            int running = 0;

            if (curl_multi_perform (multi, &running) != CURLM_OK)
                return CURLE_GOT_NOTHING;

            int queued = 0;

            if (const auto* message = curl_multi_info_read (multi, &queued); message != nullptr && message->msg == CURLMSG_DONE)
                return message->data.result;

            if (running == 0)
                return CURLE_GOT_NOTHING;

            if (! receiver.stillWanted())
                return CURLE_WRITE_ERROR;

            curl_multi_poll (multi, nullptr, 0, pollMs, nullptr);
        }
    }
};

HttpClient::HttpClient (const HttpRules& rules) : handles (std::make_unique<Handles>())
{
    initialiseCurlOnce();
    handles->multi = curl_multi_init();
    handles->easy = curl_easy_init();

    if (isReady())
        handles->configure (rules);
}

HttpClient::~HttpClient() = default;

bool HttpClient::isReady() const
{
    return handles->multi != nullptr && handles->easy != nullptr;
}

HttpEnd HttpClient::get (const juce::String& url, std::optional<juce::int64> from, HttpReceiver& receiver)
{
    unreached.reset();

    if (! isReady())
        return HttpEnd::broken;

    auto* easy = handles->easy;
    const bool beganOnHttps = isHttps (url);
    curl_easy_setopt (easy, CURLOPT_REDIR_PROTOCOLS_STR, beganOnHttps ? "https" : "http,https");
    const auto range = from.has_value() ? juce::String (*from) + "-" : juce::String();
    curl_easy_setopt (easy, CURLOPT_URL, url.toRawUTF8());
    curl_easy_setopt (easy, CURLOPT_RANGE, from.has_value() ? range.toRawUTF8() : nullptr);
    curl_easy_setopt (easy, CURLOPT_WRITEDATA, &receiver);

    if (curl_multi_add_handle (handles->multi, easy) != CURLM_OK)
        return HttpEnd::broken;

    const auto outcome = handles->run (receiver);
    curl_multi_remove_handle (handles->multi, easy);

    if (const auto why = unreachedBy (outcome))
    {
        const char* lastAddress = nullptr;
        curl_easy_getinfo (easy, CURLINFO_EFFECTIVE_URL, &lastAddress);
        unreached = UnreachedHost { hostOf (lastAddress), *why };
    }

    return endOf (outcome, beganOnHttps);
}

std::optional<UnreachedHost> HttpClient::unreachedHost() const
{
    return unreached;
}

long HttpClient::status() const
{
    long code = 0;

    if (isReady())
        curl_easy_getinfo (handles->easy, CURLINFO_RESPONSE_CODE, &code);

    return code;
}

juce::int64 HttpClient::declaredLength() const
{
    curl_off_t length = -1;

    if (isReady())
        curl_easy_getinfo (handles->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);

    return static_cast<juce::int64> (length);
}

juce::String HttpClient::header (const char* name) const
{
    curl_header* found = nullptr;

    if (! isReady() || curl_easy_header (handles->easy, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK)
        return {};

    // A header's bytes come from the host: only printable ASCII is taken as text.
    for (auto* c = reinterpret_cast<const unsigned char*> (found->value); *c != 0; ++c)
        if (*c < 0x20 || *c > 0x7e)
            return {};

    return juce::String (found->value);
}

} // namespace kelvo::updater
