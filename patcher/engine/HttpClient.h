#pragma once

// The update engine's one HTTP client, over libcurl: the release lookup and
// every download go through it. Not part of the engine's interface (that is
// Updater.h).

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

namespace kelvo::updater
{

/** What becomes of a reply sent compressed (Content-Encoding). */
enum class Decoding
{
    asSent,     // nothing is asked for and the body is taken byte for byte as sent
    compressed  // gzip and deflate are asked for, and such a body is decoded before the receiver takes it
};

/** The rules that every request of one kind follows. */
struct HttpRules
{
    juce::StringArray headers;     // "Name: value" lines sent with every request
    long maxRedirects = 0;
    long connectTimeoutMs = 0;
    long stallBytesPerSecond = 0;  // a reply slower than this for stallSeconds breaks off
    long stallSeconds = 0;
    long totalTimeoutMs = 0;       // the most a whole request may take; 0: no limit
    Decoding decoding = Decoding::asSent;
};

/** How a request ended. */
enum class HttpEnd
{
    complete,         // the whole reply arrived
    stopped,          // the receiver stopped it
    refusedAddress,   // the address, or that of a redirect, is not http:// or https://: nothing was connected to there
    leftHttps,        // a request that began on https:// was redirected to another scheme: not followed
    tooManyRedirects,
    unreachable,      // the host of the last address was not reached (see HttpClient::unreachedHost)
    broken            // no reply came, or it broke off, stalled or ran out of time
};

/** Why a host was not reached. */
enum class Unreached
{
    refused,     // nothing answered on its port
    unknownName, // its name did not resolve
    untrusted    // its certificate did not verify
};

/** The host that a request could not reach (after its redirects), and why;
    the host is empty when its name holds anything but letters, digits and
    ".-_:[]". */
struct UnreachedHost
{
    juce::String host;
    Unreached why = Unreached::refused;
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
    every redirect, and a request that begins on https:// follows redirects to
    https:// only; proxies are curl's own, from the environment (http_proxy,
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

    /** When the last request ended unreachable: the host it could not reach
        and why; empty otherwise. */
    std::optional<UnreachedHost> unreachedHost() const;

private:
    struct Handles;
    std::unique_ptr<Handles> handles;
    std::optional<UnreachedHost> unreached;
};

/** Whether `url` begins with "https://", in any letter case. Pure. */
bool isHttps (const juce::String& url);

} // namespace kelvo::updater
