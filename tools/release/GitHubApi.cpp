/*
 * Sends JSON requests and file uploads to an HTTP API with a bearer token, through one libcurl
 * easy handle. The handle lives in Handle, which also keeps the Authorization header and zeroes it
 * when destroyed. send and upload both go through perform. perform refuses addresses that maySend
 * rejects, then resets the handle, builds the headers and limits, and gathers the reply into a
 * Reading of at most 16 MiB. Finally it parses the reply as JSON. Every call on one object reuses
 * the same easy handle.
 */
#include "GitHubApi.h"

#include <JsonGuard.h>
#include <sodium.h>

#include <curl/curl.h>

#include <cstdio>

namespace kelvo::release
{

namespace
{
    // 16 << 20 bytes is 16 MiB.
    constexpr size_t maxReplyBytes = 16u << 20;

    struct Reading
    {
        std::string body;
        bool tooLong = false;
    };

    // Returning fewer bytes than were offered makes libcurl abort with a write error; tooLong lets
    // perform report the real reason.
    size_t takeReply (char* data, size_t size, size_t count, void* user)
    {
        auto& reading = *static_cast<Reading*> (user);
        const auto bytes = size * count;

        if (reading.body.size() + bytes > maxReplyBytes)
        {
            reading.tooLong = true;
            return 0;
        }

        reading.body.append (data, bytes);
        return bytes;
    }

    // fread returns 0 at end of file, which libcurl takes as the end of the upload.
    size_t giveFile (char* buffer, size_t size, size_t count, void* user)
    {
        return std::fread (buffer, 1, size * count, static_cast<std::FILE*> (user));
    }

    // An empty or malformed body yields a void var, so the reply keeps its status with no JSON.
    juce::var jsonOf (const std::string& body)
    {
        juce::var json;
        return updater::parseJson (body.data(), body.size(), json).wasOk() ? json : juce::var();
    }
}

struct GitHubApi::Handle
{
    // curl_easy_init can return null; perform checks for that before each use.
    CURL* curl = curl_easy_init();
    std::string authorization;

    ~Handle()
    {
        if (curl != nullptr)
            curl_easy_cleanup (curl);

        // Zeroes the token's bytes before the string's memory is freed.
        sodium_memzero (authorization.data(), authorization.size());
    }
};

GitHubApi::GitHubApi (const juce::String& apiToUse, const juce::String& token)
    : handle (std::make_unique<Handle>()), api (apiToUse)
{
    handle->authorization = "Authorization: Bearer " + token.toStdString();
}

GitHubApi::~GitHubApi() = default;

// With an https API only https addresses get the token. With an http API, e.g. a local test
// server, both schemes are allowed.
bool GitHubApi::maySend (const juce::String& url) const
{
    if (api.startsWithIgnoreCase ("https://"))
        return url.startsWithIgnoreCase ("https://");

    return url.startsWithIgnoreCase ("https://") || url.startsWithIgnoreCase ("http://");
}

ApiReply GitHubApi::send (const juce::String& method, const juce::String& url, const juce::var& body)
{
    // A void body sends no body and no Content-Type header.
    if (body.isVoid())
        return perform (method, url, nullptr, nullptr, {});

    const auto text = juce::JSON::toString (body, true).toStdString();
    return perform (method, url, &text, nullptr, "application/json");
}

ApiReply GitHubApi::upload (const juce::String& url, const juce::File& file, const juce::String& contentType)
{
    return perform ("POST", url, nullptr, &file, contentType);
}

ApiReply GitHubApi::perform (const juce::String& method, const juce::String& url, const std::string* body,
                             const juce::File* file, const juce::String& contentType)
{
    ApiReply reply;
    auto* curl = handle->curl;

    if (curl == nullptr || ! maySend (url))
    {
        reply.failure = curl == nullptr ? "libcurl couldn't be set up" : "the address " + url + " is not one to send the token to";
        return reply;
    }

    // Reset clears every option left by the previous call, such as an upload's read callback,
    // while the handle's connections stay.
    curl_easy_reset (curl);
    const auto address = url.toStdString();
    const auto methodText = method.toStdString();
    const auto typeHeader = ("Content-Type: " + contentType).toStdString();
    curl_slist* headers = nullptr;
    headers = curl_slist_append (headers, "Accept: application/vnd.github+json");
    headers = curl_slist_append (headers, "X-GitHub-Api-Version: 2022-11-28");
    headers = curl_slist_append (headers, "User-Agent: KelvoRelease");
    headers = curl_slist_append (headers, handle->authorization.c_str());

    if (contentType.isNotEmpty())
        headers = curl_slist_append (headers, typeHeader.c_str());

    Reading reading;
    std::FILE* source = nullptr;

    curl_easy_setopt (curl, CURLOPT_URL, address.c_str());
    // Only http and https may be used, and redirects are not followed, so a 3xx comes back as the
    // reply's status.
    curl_easy_setopt (curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    // A transfer slower than 100 bytes a second for 60 seconds is aborted.
    curl_easy_setopt (curl, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt (curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, takeReply);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &reading);
    curl_easy_setopt (curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());

    if (body != nullptr)
    {
        // POSTFIELDS doesn't copy the body, so the text must live until curl_easy_perform returns;
        // in send it does.
        curl_easy_setopt (curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) body->size());
    }
    else if (file != nullptr)
    {
        source = std::fopen (file->getFullPathName().toRawUTF8(), "rb");

        if (source == nullptr)
        {
            curl_slist_free_all (headers);
            reply.failure = "couldn't read " + file->getFullPathName();
            return reply;
        }

        // Uploads are POSTs of a known length, never chunked: GitHub needs the length.
        headers = curl_slist_append (headers, "Expect:");
        curl_easy_setopt (curl, CURLOPT_POST, 1L);
        curl_easy_setopt (curl, CURLOPT_READFUNCTION, giveFile);
        curl_easy_setopt (curl, CURLOPT_READDATA, source);
        // The length is the file's size when the upload starts.
        curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) file->getSize());
    }

    curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
    const auto code = curl_easy_perform (curl);
    // The status is read even after a failure but is then set to 0 below.
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all (headers);

    if (source != nullptr)
        std::fclose (source);

    if (code != CURLE_OK)
    {
        // tooLong tells an abort caused by the size limit apart from libcurl's own errors.
        reply.failure = reading.tooLong ? juce::String ("the reply was too long") : juce::String (curl_easy_strerror (code));
        reply.status = 0;
        return reply;
    }

    reply.json = jsonOf (reading.body);
    return reply;
}

} // namespace kelvo::release
