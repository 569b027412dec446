#pragma once

// The writing side of GitHub's REST API for releases, over libcurl, with the
// vendor's token: JSON requests and asset uploads streamed from disk.

#include <juce_core/juce_core.h>

#include <memory>

namespace kelvo::release
{

/** What one request got back. */
struct ApiReply
{
    long status = 0;    // 0: no reply came (and `failure` says why)
    juce::var json;     // the body as JSON; void when it is none
    juce::String failure;
};

/** Requests to one API address with one token, one at a time. Redirects are
    never followed (the token goes only where it was sent), only http:// and
    https:// are spoken, and an address that starts on https:// stays there.
    The token travels only in the Authorization header. One owner. */
class GitHubApi
{
public:
    GitHubApi (const juce::String& api, const juce::String& token);
    ~GitHubApi();

    GitHubApi (const GitHubApi&) = delete;
    GitHubApi& operator= (const GitHubApi&) = delete;

    /** `method` ("GET", "POST", "PATCH", "DELETE") on `url`, with `body` as
        JSON when it is not void. At most 16 MiB of the reply are read. */
    ApiReply send (const juce::String& method, const juce::String& url, const juce::var& body = {});

    /** POSTs the bytes of `file`, read from disk as they go, to `url`, with
        its Content-Length and `contentType`. */
    ApiReply upload (const juce::String& url, const juce::File& file, const juce::String& contentType);

    /** Whether `url` may be sent the token: http:// or https://, and https://
        when the API's address is. */
    bool maySend (const juce::String& url) const;

private:
    ApiReply perform (const juce::String& method, const juce::String& url, const std::string* body,
                      const juce::File* file, const juce::String& contentType);

    struct Handle;
    std::unique_ptr<Handle> handle;
    juce::String api;
};

} // namespace kelvo::release
