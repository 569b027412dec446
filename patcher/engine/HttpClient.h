#pragma once

// The update engine's one HTTP client, over libcurl: the release lookup and
// every download go through it. Not part of the engine's interface (that is
// Updater.h).

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

namespace kelvo::updater
{

/** The rules that every request of one kind follows. */
struct HttpRules
{
    juce::StringArray headers;     // "Name: value" lines sent with every request
    long maxRedirects = 0;
    long connectTimeoutMs = 0;
    long stallBytesPerSecond = 0;  // a reply slower than this for stallSeconds breaks off
    long stallSeconds = 0;
};

/** How a request ended. */
enum class HttpEnd
{
    complete,         // the whole reply arrived
    stopped,          // the receiver stopped it
    refusedAddress,   // the address, or that of a redirect, is not http:// or https://: nothing was connected to there
    tooManyRedirects,
    broken            // no reply came, or it broke off or stalled
};

/** Takes a reply's body as it arrives, and says while the request runs
    whether it is still wanted. */
class HttpReceiver
{
public:
    virtual ~HttpReceiver() = default;

    /** The next piece of the body; the reply's status and headers are known by
        then. False stops the request. */
    virtual bool receive (const char* data, size_t size) = 0;

    /** Asked every 100 ms or sooner while the request runs, however slowly
        bytes come (or none at all); false stops the request. */
    virtual bool stillWanted() = 0;
};

/** Sends GET requests under one set of rules, one at a time, on the calling
    thread. Only http:// and https:// are spoken, on the first address and on
    every redirect; proxies are curl's own, from the environment (http_proxy,
    https_proxy, all_proxy, no_proxy and their capitalised forms). */
class HttpClient
{
public:
    explicit HttpClient (const HttpRules& rules);
    ~HttpClient();

    HttpClient (const HttpClient&) = delete;
    HttpClient& operator= (const HttpClient&) = delete;

    /** False when libcurl could not be set up; get() then ends broken. */
    bool isReady() const;

    /** Asks for `url` (from byte `from` on, with "Range: bytes=<from>-", when
        given) and hands the body to `receiver`, following redirects as the
        rules allow. Blocks until the reply is over or stopped. */
    HttpEnd get (const juce::String& url, std::optional<juce::int64> from, HttpReceiver& receiver);

    /** Of the last reply of the last request (after its redirects): its HTTP
        status, 0 when none came; its declared length, -1 when it declared
        none; and a header's value, empty when it had none. */
    long status() const;
    juce::int64 declaredLength() const;
    juce::String header (const char* name) const;

private:
    struct Handles;
    std::unique_ptr<Handles> handles;
};

} // namespace kelvo::updater
