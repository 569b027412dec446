#include "Updater.h"
#include "ReleaseSignature.h"
#include "WellFormedText.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

// The build pins the key that releases are signed with (the base64 line of a
// minisign public key), or none.
#ifndef KELVO_RELEASE_PUBLIC_KEY
 #define KELVO_RELEASE_PUBLIC_KEY ""
#endif

namespace kelvo::updater
{

//==============================================================================
// Checks on bytes from outside, made before JUCE sees them. JUCE's strings
// assume well-formed UTF-8 and read or write past their buffers otherwise, its
// JSON parser recurses once per nesting level, and it reads numbers into
// fixed-size integers without a range check.

namespace
{
    using kelvo::text::sequenceLength;
    using kelvo::text::isValidUtf8;
    using kelvo::text::wellFormed;

    constexpr int maxJsonNesting = 512;

    bool isDigit (unsigned char c) { return c >= '0' && c <= '9'; }

    size_t withoutLeadingZeros (const unsigned char*& digits, size_t count)
    {
        while (count > 0 && *digits == '0')
        {
            ++digits;
            --count;
        }

        return count;
    }

    // Whether JUCE's JSON parser can safely be given these bytes (read up to the
    // first NUL, as the parser reads): valid UTF-8, arrays and objects nested at
    // most maxJsonNesting deep outside strings, and only numbers that it holds:
    // an integer part of at most 9223372036854775807 (it is gathered in a signed
    // 64-bit value), an exponent of at most nine digits after its leading zeros
    // (an int), and a minus sign only before a digit. Quotes, backslashes,
    // brackets, signs and digits are ASCII and never part of a multi-byte
    // sequence, so the bytes show the structure the parser sees; wherever the
    // two could disagree, the parser has already stopped with an error.
    bool isSafeJsonText (const char* data, size_t size)
    {
        const auto* p = reinterpret_cast<const unsigned char*> (data);
        int depth = 0;
        unsigned char quote = 0;

        for (size_t i = 0; i < size && p[i] != 0;)
        {
            const auto c = p[i];

            if (c >= 0x80)
            {
                const auto length = sequenceLength (p + i, size - i);

                if (length == 0)
                    return false;

                i += length;
                continue;
            }

            if (quote != 0)
            {
                if (c == '\\' && i + 1 < size && (p[i + 1] == quote || p[i + 1] == '\\'))
                    ++i;
                else if (c == quote)
                    quote = 0;

                ++i;
                continue;
            }

            if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '[' || c == '{')
            {
                if (++depth > maxJsonNesting)
                    return false;
            }
            else if (c == ']' || c == '}')
            {
                --depth;
            }
            else if (c == '-')
            {
                auto next = i + 1;

                while (next < size && (p[next] == ' ' || (p[next] >= 9 && p[next] <= 13)))
                    ++next;

                if (next >= size || ! isDigit (p[next]))
                    return false;
            }
            else if (isDigit (c))
            {
                auto end = i;

                while (end < size && isDigit (p[end]))
                    ++end;

                auto before = i > 0 ? p[i - 1] : 0;

                if ((before == '+' || before == '-') && i >= 2)
                    before = p[i - 2];

                const auto* digits = p + i;
                const auto count = withoutLeadingZeros (digits, end - i);

                if (before == 'e' || before == 'E')
                {
                    if (count > 9)
                        return false;
                }
                else if (i == 0 || p[i - 1] != '.')
                {
                    static const char largest[] = "9223372036854775807";

                    if (count > 19 || (count == 19 && std::memcmp (digits, largest, 19) > 0))
                        return false;
                }

                i = end;
                continue;
            }

            ++i;
        }

        return true;
    }
}

//==============================================================================
// Release lookup

namespace
{
    // Strings as they are, numbers as their decimal text; null, missing and
    // anything else (objects, arrays, booleans) as empty text.
    juce::String textOf (const juce::var& value)
    {
        if (value.isString() || value.isInt() || value.isInt64() || value.isDouble())
            return value.toString();

        return {};
    }

    bool isArchiveFor (const juce::String& name, const juce::String& platform)
    {
        return name.startsWithIgnoreCase ("Kelvo-")
            && (name.endsWithIgnoreCase (".zip") || name.endsWithIgnoreCase (".tar.gz") || name.endsWithIgnoreCase (".tgz"))
            && name.containsIgnoreCase ("-" + platform);
    }

    juce::String withoutLeadingVs (const juce::String& text)
    {
        return wellFormed (text).trim().trimCharactersAtStart ("vV");
    }

    // GitHub's replies are a few kilobytes.
    constexpr size_t replyLimitBytes = 16 * 1024 * 1024;

    // Reads the stream to its end into `bytes`; false, with the reading stopped,
    // once more than `limit` bytes have come.
    bool readAtMost (juce::InputStream& in, juce::MemoryBlock& bytes, size_t limit)
    {
        char chunk[65536];

        for (;;)
        {
            const auto got = in.read (chunk, sizeof (chunk));

            if (got <= 0)
                return true;

            bytes.append (chunk, static_cast<size_t> (got));

            if (bytes.getSize() > limit)
                return false;
        }
    }
}

juce::String platformTag()
{
    return "Linux";
}

juce::Result parseRelease (const juce::var& json, const juce::String& platform, Release& release)
{
    release = Release();

    if (! json.isObject() || ! json.hasProperty ("tag_name"))
        return juce::Result::fail ("GitHub sent something unexpected.");

    release.tag = textOf (json["tag_name"]);
    release.version = withoutLeadingVs (release.tag);
    release.notes = textOf (json["body"]).trim();
    release.pageUrl = textOf (json["html_url"]);

    if (auto* assets = json["assets"].getArray())
    {
        for (const auto& asset : *assets)
        {
            const auto name = textOf (asset["name"]);

            if (! isArchiveFor (name, platform))
                continue;

            release.assetName = name;
            release.downloadUrl = textOf (asset["browser_download_url"]);
            release.size = static_cast<juce::int64> (asset["size"]);

            const auto digest = textOf (asset["digest"]);

            if (digest.startsWithIgnoreCase ("sha256:"))
                release.sha256 = digest.fromFirstOccurrenceOf (":", false, false).toLowerCase();

            break;
        }

        // The archive's signature, wherever it is listed.
        if (release.assetName.isNotEmpty())
        {
            for (const auto& asset : *assets)
            {
                if (textOf (asset["name"]) == release.assetName + ".minisig")
                {
                    release.signatureUrl = textOf (asset["browser_download_url"]);
                    break;
                }
            }
        }
    }

    if (release.downloadUrl.isNotEmpty())
        return juce::Result::ok();

    return juce::Result::fail ("Kelvo " + release.version + " has no " + platform + " build.");
}

juce::Result parseReply (const void* data, size_t size, const juce::String& platform, Release& release)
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

    if (size <= replyLimitBytes && isSafeJsonText (text, size))
        juce::JSON::parse (juce::String::fromUTF8 (text, static_cast<int> (size)), json);

    return parseRelease (json, platform, release);
}

juce::Result fetchLatest (Release& release, const juce::String& repo)
{
    int status = 0;
    const auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                             .withExtraHeaders ("User-Agent: Kelvo-Patcher\r\n"
                                                "Accept: application/vnd.github+json\r\n"
                                                "X-GitHub-Api-Version: 2022-11-28")
                             .withConnectionTimeoutMs (15000)
                             .withNumRedirectsToFollow (5)
                             .withStatusCode (&status);

    // Read on every call, and an empty value counts: it replaces the default.
    const auto address = juce::SystemStats::getEnvironmentVariable (
        "KELVO_UPDATE_URL", "https://api.github.com/repos/" + repo + "/releases/latest");

    auto stream = juce::URL (address).createInputStream (options);

    if (stream == nullptr)
        return juce::Result::fail ("Couldn't reach GitHub. Check your internet connection.");

    juce::MemoryBlock body;
    const auto complete = readAtMost (*stream, body, replyLimitBytes);
    stream.reset();

    if (status == 404)
        return juce::Result::fail ("No published release yet.");

    if (status == 403 || status == 429)
        return juce::Result::fail ("GitHub's limit for anonymous requests was reached. Try again in an hour.");

    if (status >= 400)
        return juce::Result::fail ("GitHub answered " + juce::String (status) + ".");

    if (! complete)
        return parseRelease (juce::var(), platformTag(), release);

    return parseReply (body.getData(), body.getSize(), platformTag(), release);
}

//==============================================================================
// Version order

namespace
{
    // Leading digits after optional whitespace and one "+"; no digits give 0.
    // Digits past the 32-bit range stay at the largest value instead of wrapping.
    int partValue (const juce::String& part)
    {
        auto p = part.getCharPointer();

        while (p.isWhitespace())
            ++p;

        if (*p == '+')
            ++p;

        juce::int64 value = 0;

        for (; p.isDigit(); ++p)
            value = std::min<juce::int64> (value * 10 + (*p - '0'), std::numeric_limits<int>::max());

        return static_cast<int> (value);
    }
}

int compareVersions (const juce::String& a, const juce::String& b)
{
    // Empty and missing parts are both worth 0, so how empty tokens are
    // counted at either end makes no difference to the outcome.
    const auto partsA = juce::StringArray::fromTokens (withoutLeadingVs (a), ".-", "");
    const auto partsB = juce::StringArray::fromTokens (withoutLeadingVs (b), ".-", "");

    for (int i = 0; i < std::max (partsA.size(), partsB.size()); ++i)
    {
        const auto valueA = partValue (partsA[i]);
        const auto valueB = partValue (partsB[i]);

        if (valueA != valueB)
            return valueA > valueB ? 1 : -1;
    }

    return 0;
}

//==============================================================================
// Download and checksum

namespace
{
    // One transfer of the archive, driven by libcurl on the calling thread. The
    // bytes go from curl's receive buffer into one 64 KiB chunk and on to the
    // file: nothing is copied twice, and memory does not grow with the archive.
    //
    // A transfer may take several requests: when the connection breaks or
    // stalls, the next one asks for the rest of the file with a Range header.
    struct Transfer
    {
        CURL* curl = nullptr;
        const Release& release;
        const juce::File& target;
        const std::function<bool (double)>& progress;

        static constexpr size_t chunkSize = 65536;
        juce::HeapBlock<char> chunk { chunkSize };
        size_t filled = 0;

        std::unique_ptr<juce::FileOutputStream> out;
        juce::int64 expected = release.size;
        juce::int64 received = 0;
        long status = 0;
        bool cancelled = false;
        juce::Result failure = juce::Result::ok(); // set when the transfer was stopped on purpose

        // The request under way: the byte it asked to start at (-1 for the
        // first request, which asks for the whole file), whether its reply
        // has been judged, and whether that reply was refused as the rest.
        juce::int64 resumeFrom = -1;
        bool judged = false;
        bool refused = false;

        void beginRequest (juce::int64 from)
        {
            resumeFrom = from;
            judged = false;
            refused = false;
        }

        // Opens the target once the reply's status is known, as a stream would be.
        bool open()
        {
            out = target.createOutputStream (32768);

            if (out == nullptr)
            {
                failure = juce::Result::fail ("Couldn't write " + target.getFullPathName());
                return false;
            }

            curl_off_t length = -1;
            curl_easy_getinfo (curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            expected = release.size > 0 ? release.size : static_cast<juce::int64> (length);
            return true;
        }

        // Whether the reply is a 206 whose Content-Range starts at `offset`.
        bool continuesAt (juce::int64 offset) const
        {
            curl_header* range = nullptr;

            return status == 206
                && curl_easy_header (curl, "Content-Range", 0, CURLH_HEADER, -1, &range) == CURLHE_OK
                && juce::String (range->value).trim().startsWithIgnoreCase ("bytes " + juce::String (offset) + "-");
        }

        // Decides what becomes of the body of the reply that has arrived. The
        // first request's body is written unless it is an error page. A later
        // request's body is written when it goes on at the byte asked for; a
        // whole file (200) replaces what was written; anything else is refused
        // and the transfer ends there. Returns false when nothing is written.
        bool judgeReply()
        {
            judged = true;
            curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);

            if (resumeFrom < 0)
            {
                if (status >= 400)
                    return false;
            }
            else if (status != 200 && ! continuesAt (resumeFrom))
            {
                refused = true;
                return false;
            }

            if (out == nullptr && ! open())
                return false;

            if (resumeFrom > 0 && status == 200)
            {
                received = 0;

                if (! out->setPosition (0) || out->truncate().failed())
                {
                    failure = juce::Result::fail ("Couldn't write the download (is the disk full?).");
                    return false;
                }
            }

            return true;
        }

        // curl hands over whatever the network delivered; like a stream read,
        // the archive is passed on in whole 65536-byte chunks (the last may be
        // shorter), one progress call each. Returns false to stop the transfer.
        bool take (const char* data, size_t count)
        {
            if (! judged && ! judgeReply())
                return false;

            while (count > 0)
            {
                const auto taken = juce::jmin (count, chunkSize - filled);
                std::memcpy (chunk.get() + filled, data, taken);
                filled += taken;
                data += taken;
                count -= taken;

                if (filled == chunkSize && ! passOnChunk())
                    return false;
            }

            return true;
        }

        bool passOnChunk()
        {
            const auto count = std::exchange (filled, size_t (0));

            if (! out->write (chunk.get(), count))
            {
                failure = juce::Result::fail ("Couldn't write the download (is the disk full?).");
                return false;
            }

            received += static_cast<juce::int64> (count);
            return reportProgress();
        }

        // Tells the caller how far the transfer is; false when it cancelled.
        bool reportProgress()
        {
            if (progress && expected > 0 && ! progress (static_cast<double> (received) / static_cast<double> (expected)))
            {
                cancelled = true;
                failure = juce::Result::fail ("Cancelled.");
                return false;
            }

            return true;
        }

        // Waits before the next request. The caller may cancel meanwhile as at
        // any other moment, so it is asked every 50 ms, with the fraction it
        // saw last. Returns false when it cancelled.
        bool pause (int milliseconds)
        {
            for (auto left = milliseconds; left > 0;)
            {
                const auto step = juce::jmin (left, 50);
                juce::Thread::sleep (step);
                left -= step;

                if (! reportProgress())
                    return false;
            }

            return true;
        }

        static size_t write (char* data, size_t size, size_t count, void* self)
        {
            return static_cast<Transfer*> (self)->take (data, size * count) ? size * count : 0;
        }
    };

    void initialiseCurlOnce()
    {
        static const auto initialised = curl_global_init (CURL_GLOBAL_DEFAULT);
        juce::ignoreUnused (initialised);
    }
}

namespace
{
juce::Result downloadFile (const Release& release, const juce::File& target,
                           const std::function<bool (double)>& progress, const DownloadPacing& pacing)
{
    target.getParentDirectory().createDirectory();
    target.deleteFile();

    const auto couldNotDownload = [&release] (long status)
    {
        return juce::Result::fail ("Couldn't download " + release.assetName
                                   + (status >= 400 ? " (HTTP " + juce::String (status) + ")." : "."));
    };

    initialiseCurlOnce();
    std::unique_ptr<CURL, decltype (&curl_easy_cleanup)> curl (curl_easy_init(), curl_easy_cleanup);

    if (curl == nullptr)
        return couldNotDownload (0);

    std::unique_ptr<curl_slist, decltype (&curl_slist_free_all)> headers (nullptr, curl_slist_free_all);
    headers.reset (curl_slist_append (headers.release(), "User-Agent: Kelvo-Patcher"));
    headers.reset (curl_slist_append (headers.release(), "Accept: application/octet-stream"));

    Transfer transfer { curl.get(), release, target, progress };

    // 20 s to connect, and a reply that stays below 100 bytes a second for
    // 20 s (unless the caller says otherwise) counts as broken off.
    curl_easy_setopt (curl.get(), CURLOPT_URL, release.downloadUrl.toRawUTF8());
    curl_easy_setopt (curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt (curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt (curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_LIMIT, pacing.stallBytesPerSecond);
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_TIME, pacing.stallSeconds);
    curl_easy_setopt (curl.get(), CURLOPT_NOSIGNAL, 1L);
    // A large receive buffer means fewer, larger reads from the socket.
    curl_easy_setopt (curl.get(), CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEDATA, &transfer);

    // A cancelled download leaves nothing behind; a failed write leaves what
    // was written.
    const auto stopped = [&]
    {
        if (transfer.cancelled)
        {
            transfer.out.reset();
            target.deleteFile();
        }

        return transfer.failure;
    };

    for (size_t resumptions = 0;; ++resumptions)
    {
        // Every request starts from the original address, so a redirect to a
        // storage address that has expired meanwhile is followed afresh.
        if (resumptions == 0)
        {
            transfer.beginRequest (-1);
        }
        else
        {
            transfer.beginRequest (transfer.received);
            curl_easy_setopt (curl.get(), CURLOPT_RANGE, (juce::String (transfer.received) + "-").toRawUTF8());
        }

        const auto outcome = curl_easy_perform (curl.get());
        curl_easy_getinfo (curl.get(), CURLINFO_RESPONSE_CODE, &transfer.status);

        if (transfer.failure.failed())
            return stopped();

        if (resumptions == 0 && transfer.out == nullptr)
        {
            // Nothing of a body arrived. No reply at all, or redirects without
            // end, is a request that failed. A local file has no status: only
            // the outcome tells whether it was read.
            if ((transfer.status == 0 && outcome != CURLE_OK) || transfer.status >= 400 || outcome == CURLE_TOO_MANY_REDIRECTS)
                return couldNotDownload (transfer.status);
        }
        else if (! transfer.judged && transfer.status != 0)
        {
            // A later reply without a body (a 416, say) is judged all the same.
            transfer.judgeReply();

            if (transfer.failure.failed())
                return stopped();
        }

        if (transfer.filled > 0 && ! transfer.passOnChunk())
            return stopped();

        // A reply that broke off or stalled is asked for again from where it
        // stopped, unless the whole file is here or the retries are spent;
        // then it ends like the end of the reply, and verify() finds a short
        // file by its size.
        const bool broken = outcome != CURLE_OK && outcome != CURLE_WRITE_ERROR && outcome != CURLE_TOO_MANY_REDIRECTS
                            && ! transfer.refused;
        const bool whole = transfer.expected > 0 && transfer.received >= transfer.expected;

        if (! broken || whole || resumptions == pacing.pausesMs.size())
            break;

        if (! transfer.pause (pacing.pausesMs[resumptions]))
            return stopped();
    }

    // A reply that ended before its body began leaves an empty file.
    if (transfer.out == nullptr && ! transfer.open())
        return transfer.failure;

    transfer.out->flush();

    // The last bytes sat in the write buffer until now, and JUCE's flush
    // reports a short write nowhere, so the file's size has the last word.
    if (transfer.out->getStatus().failed() || target.getSize() != transfer.received)
        return juce::Result::fail ("Couldn't write the download (is the disk full?).");

    if (transfer.received == 0)
        return juce::Result::fail ("The download was empty. Try again.");

    return juce::Result::ok();
}

// The key every release must be signed with; empty when none is pinned.
const juce::String releaseKey { KELVO_RELEASE_PUBLIC_KEY };

const juce::String notSigned { "This download isn't signed by Kelvo's developers, so it was not installed." };

juce::File signatureFileFor (const juce::File& archive)
{
    return archive.getSiblingFile (archive.getFileName() + ".minisig");
}
} // namespace

juce::Result download (const Release& release, const juce::File& target,
                       const std::function<bool (double)>& progress)
{
    return download (release, target, progress, DownloadPacing {});
}

juce::Result download (const Release& release, const juce::File& target,
                       const std::function<bool (double)>& progress, const DownloadPacing& pacing)
{
    // The archive's last fraction is handed on while the signature arrives,
    // so the bar stays put and a cancel still gets through.
    std::optional<double> lastFraction;
    std::function<bool (double)> archiveProgress;

    if (progress)
        archiveProgress = [&] (double fraction) { lastFraction = fraction; return progress (fraction); };

    auto result = downloadFile (release, target, archiveProgress, pacing);

    if (result.failed() || releaseKey.isEmpty() || release.signatureUrl.isEmpty())
        return result;

    Release signature;
    signature.assetName = release.assetName + ".minisig";
    signature.downloadUrl = release.signatureUrl;
    const auto signatureFile = signatureFileFor (target);

    bool cancelled = false;

    result = downloadFile (signature, signatureFile, [&] (double)
    {
        cancelled = lastFraction.has_value() && ! progress (*lastFraction);
        return ! cancelled;
    }, pacing);

    // A cancelled download leaves nothing behind.
    if (cancelled)
        target.deleteFile();

    return result;
}

namespace
{
    // Large reads keep the system calls few; libcrypto's SHA-256 (which uses the
    // processor's SHA instructions where there are any) is then what sets the pace.
    constexpr int checksumBlockBytes = 1 << 20;

    // The SHA-256 digest of everything the stream gives until it ends, as 64
    // lower-case hexadecimal digits; empty when libcrypto fails.
    juce::String sha256Of (juce::InputStream& in)
    {
        const std::unique_ptr<EVP_MD_CTX, decltype (&EVP_MD_CTX_free)> context (EVP_MD_CTX_new(), &EVP_MD_CTX_free);

        if (context == nullptr || EVP_DigestInit_ex (context.get(), EVP_sha256(), nullptr) != 1)
            return {};

        juce::HeapBlock<char> block (checksumBlockBytes);

        for (int count; (count = in.read (block.get(), checksumBlockBytes)) > 0;)
            if (EVP_DigestUpdate (context.get(), block.get(), static_cast<size_t> (count)) != 1)
                return {};

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestSize = 0;

        if (EVP_DigestFinal_ex (context.get(), digest, &digestSize) != 1)
            return {};

        return juce::String::toHexString (digest, static_cast<int> (digestSize), 0);
    }
} // namespace

juce::Result verify (const Release& release, const juce::File& target)
{
    if (release.size > 0 && target.getSize() != release.size)
        return juce::Result::fail ("The download was incomplete (" + juce::String (target.getSize())
                                   + " of " + juce::String (release.size) + " bytes). Try again.");

    if (release.sha256.isNotEmpty())
    {
        juce::FileInputStream file (target);

        if (! file.openedOk())
            return juce::Result::fail ("The download doesn't match GitHub's checksum. Try again.");

        const auto digest = sha256Of (file);

        // A read error ends the stream early and would hash what came before it
        // (a folder opens fine and reads as nothing, like an empty file).
        if (file.getStatus().failed() || digest != release.sha256)
            return juce::Result::fail ("The download doesn't match GitHub's checksum. Try again.");
    }

    // With a key pinned, only that key's signature of these very bytes lets them through.
    if (releaseKey.isNotEmpty()
        && (release.signatureUrl.isEmpty() || ! isSignedBy (releaseKey, signatureFileFor (target), target)))
        return juce::Result::fail (notSigned);

    return juce::Result::ok();
}

juce::Result checkSignaturePublished (const Release& release)
{
    if (releaseKey.isNotEmpty() && release.signatureUrl.isEmpty())
        return juce::Result::fail (notSigned);

    return juce::Result::ok();
}

//==============================================================================
// Archive unpacking

namespace
{
    // True when `f`, or any folder between it and `root`, is a symbolic link.
    bool leadsThroughLink (const juce::File& root, const juce::File& f)
    {
        for (auto p = f; p != root && p.isAChildOf (root); p = p.getParentDirectory())
            if (p.isSymbolicLink())
                return true;

        return false;
    }

    // juce::ChildProcess reports a child killed by a signal as exit code 0, so a
    // tar that dies half-way would pass for a success. tar is started here the way
    // ChildProcess starts it (fork, execvp through the search path, standard
    // output to /dev/null, only standard error piped back), and its real end
    // status is kept. It runs in a process group of its own, so that what it
    // starts (gzip) goes with it when it takes too long.
    juce::Result unpackTar (const juce::File& archive, const juce::File& destination, int timeLimitMs)
    {
        const juce::StringArray args { "tar", "-xzf", archive.getFullPathName(), "-C", destination.getFullPathName() };
        std::vector<char*> argv;

        for (const auto& arg : args)
            argv.push_back (const_cast<char*> (arg.toRawUTF8()));

        argv.push_back (nullptr);

        int errorPipe[2];

        if (pipe2 (errorPipe, O_CLOEXEC) != 0)
            return juce::Result::fail ("Couldn't run " + args[0]);

        const int devNull = open ("/dev/null", O_WRONLY | O_CLOEXEC);
        const auto child = fork();

        if (child == 0)
        {
            setpgid (0, 0);
            dup2 (devNull, STDOUT_FILENO);
            dup2 (errorPipe[1], STDERR_FILENO);
            execvp (argv[0], argv.data());
            _exit (127);
        }

        close (errorPipe[1]);

        if (devNull >= 0)
            close (devNull);

        // Set on both sides, so the group exists whichever runs first.
        if (child > 0)
            setpgid (child, child);

        if (child < 0)
        {
            close (errorPipe[0]);
            return juce::Result::fail ("Couldn't run " + args[0]);
        }

        // One time limit bounds the whole run: the wait for the error output to
        // end (it ends when tar does) and the wait for tar to exit after that.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeLimitMs;
        const auto timeLeft = [deadline] { return (int) std::ceil (deadline - juce::Time::getMillisecondCounterHiRes()); };
        juce::MemoryOutputStream errors;
        char buffer[4096];
        bool timedOut = false;

        for (;;)
        {
            pollfd ready { errorPipe[0], POLLIN, 0 };
            const auto left = timeLeft();

            if (left <= 0)
            {
                timedOut = true;
                break;
            }

            const auto polled = poll (&ready, 1, left);

            if (polled < 0 && errno != EINTR)
                break;

            if (polled <= 0)
                continue;

            const auto got = read (errorPipe[0], buffer, sizeof (buffer));

            if (got > 0)
                errors.write (buffer, (size_t) got);
            else if (got == 0 || errno != EINTR)
                break;
        }

        close (errorPipe[0]);
        int status = -1;

        for (;;)
        {
            const auto reaped = timedOut ? 0 : waitpid (child, &status, WNOHANG);

            if (reaped == child || (reaped < 0 && errno != EINTR))
                break;

            if (timedOut || timeLeft() <= 0)
            {
                kill (-child, SIGKILL);
                waitpid (child, &status, 0);
                return juce::Result::fail (args[0] + " took too long.");
            }

            juce::Thread::sleep (10);
        }

        if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
            return juce::Result::fail (args[0] + " failed: " + errors.toUTF8().trim());

        return juce::Result::ok();
    }

    // Gives a link the archive's time without touching what it points to.
    void stampLink (const juce::File& link, juce::Time time)
    {
        const auto ms = time.toMilliseconds();
        const timespec stamp { (time_t) (ms / 1000), (long) (ms % 1000) * 1000000L };
        const timespec times[] { stamp, stamp };
        utimensat (AT_FDCWD, link.getFullPathName().toRawUTF8(), times, AT_SYMLINK_NOFOLLOW);
    }

    // Entry names as they are stored, before any juce::File sees them: juce::File
    // takes a name as well-formed UTF-8 and walks it level by level, so a name
    // that is not, or that is thousands of levels deep, reads and writes past its
    // buffers, loops or exhausts the stack. No release needs names beyond these
    // bounds. Names are referred to by their place in the archive, since the name
    // itself may not be fit to show.
    constexpr size_t maxEntryNameBytes = 1024;
    constexpr int maxEntryNameLevels = 64;

    juce::Result checkEntryName (const juce::String& name, int index)
    {
        const auto* raw = name.toRawUTF8();
        const auto size = std::strlen (raw);
        const auto entry = "Entry " + juce::String (index + 1);

        if (! isValidUtf8 (raw, size))
            return juce::Result::fail (entry + " has a name that isn't valid UTF-8");

        for (size_t i = 0; i < size; ++i)
        {
            const auto c = static_cast<unsigned char> (raw[i]);

            // C0 controls, DEL, and the C1 controls U+0080 to U+009F (C2 80 to C2 9F).
            if (c < 0x20 || c == 0x7f || (c == 0xc2 && static_cast<unsigned char> (raw[i + 1]) < 0xa0))
                return juce::Result::fail (entry + " has a control character in its name");
        }

        const auto levels = 1 + std::count_if (raw, raw + size, [] (char c) { return c == '/' || c == '\\'; });

        if (size > maxEntryNameBytes || levels > maxEntryNameLevels)
            return juce::Result::fail (entry + " has a name that is too long");

        return juce::Result::ok();
    }

    // A link's target, read up to PATH_MAX bytes whatever size the entry declares.
    // A longer target, or one that holds a NUL byte or is not valid UTF-8, is refused.
    juce::Result readLinkTarget (juce::InputStream& in, const juce::ZipFile::ZipEntry& entry, std::string& target)
    {
        const auto refused = juce::Result::fail ("Entry " + entry.filename + " is a link with an unusable target");

        if (entry.uncompressedSize >= PATH_MAX)
            return refused;

        char buffer[PATH_MAX];
        size_t size = 0;

        for (;;)
        {
            const auto got = in.read (buffer + size, static_cast<int> (sizeof (buffer) - size));

            if (got <= 0)
                break;

            size += static_cast<size_t> (got);

            if (size == sizeof (buffer))
                return refused;
        }

        if (std::memchr (buffer, 0, size) != nullptr || ! isValidUtf8 (buffer, size))
            return refused;

        target.assign (buffer, size);
        return juce::Result::ok();
    }

    // juce::ZipFile follows links on the way: it tests and deletes an existing file
    // before it looks for links among the folders, creates folder entries without
    // looking at all, writes through a link left at the entry's own place, and
    // re-dates a link's target with utime(). So every entry is checked here first:
    // it must stay inside the destination, the folders on its way must be real
    // folders, and a link already standing at its place is removed, never followed.
    // Link entries are made here, with their own time stamped, not their target's.
    juce::Result unpackZipEntry (juce::ZipFile& zip, int index, const juce::File& destination)
    {
        const auto* entry = zip.getEntry (index);
        const auto name = entry->filename.replaceCharacter ('\\', '/');

        if (name.isEmpty())
            return juce::Result::ok();

        const auto target = destination.getChildFile (name);

        if (! target.isAChildOf (destination))
            return juce::Result::fail ("Entry " + name + " is outside the target directory");

        if (leadsThroughLink (destination, target.getParentDirectory()))
            return juce::Result::fail ("Parent directory leads through symlink for target file: " + target.getFullPathName());

        if (target.isSymbolicLink() && ! target.deleteFile())
            return juce::Result::fail ("Failed to write to target file: " + target.getFullPathName());

        if (! entry->isSymbolicLink)
        {
            const auto written = zip.uncompressEntry (index, destination, juce::ZipFile::OverwriteFiles::yes,
                                                      juce::ZipFile::FollowSymlinks::no);

            // The zip reader neither checks its inflater nor its writes: damaged
            // data or a full disk leave a short file behind an "ok".
            if (written.wasOk() && ! name.endsWithChar ('/') && target.getSize() != entry->uncompressedSize)
                return juce::Result::fail ("Entry " + name + " was not unpacked in full");

            return written;
        }

        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));

        if (in == nullptr)
            return juce::Result::fail ("Failed to open the zip file for reading");

        if (! target.deleteFile())
            return juce::Result::fail ("Failed to write to target file: " + target.getFullPathName());

        const auto folder = target.getParentDirectory().createDirectory();

        if (folder.failed())
            return juce::Result::fail ("Failed to create target folder: " + target.getParentDirectory().getFullPathName());

        std::string linkText;
        const auto read = readLinkTarget (*in, *entry, linkText);

        if (read.failed())
            return read;

        if (symlink (linkText.c_str(), target.getFullPathName().toRawUTF8()) != 0)
            return juce::Result::fail ("Failed to create symbolic link: " + juce::String::fromUTF8 (linkText.data(), (int) linkText.size()));

        stampLink (target, entry->fileTime);
        return juce::Result::ok();
    }

    // An entry's name and CRC-32 as the archive's central directory gives them.
    struct Checksum
    {
        juce::String name;
        juce::uint32 crc = 0;
    };

    // juce::ZipFile reads the central directory but keeps no CRC-32, so it is
    // read here again, the same way: from the end-of-directory record found
    // nearest the end, one record after another, in juce::ZipFile's entry order.
    std::vector<Checksum> readChecksums (const juce::File& archive)
    {
        juce::FileInputStream in (archive);
        const auto size = in.getTotalLength();
        const auto tailSize = (size_t) juce::jmin (size, (juce::int64) 65535 + 22);
        juce::MemoryBlock tail;

        if (! in.openedOk() || ! in.setPosition (size - (juce::int64) tailSize) || in.readIntoMemoryBlock (tail, (ssize_t) tailSize) != tailSize)
            return {};

        const auto* bytes = static_cast<const char*> (tail.getData());
        const auto u16 = [] (const char* p) { return (juce::uint32) juce::ByteOrder::littleEndianShort (p); };
        const auto u32 = [] (const char* p) { return juce::ByteOrder::littleEndianInt (p); };

        for (auto end = (juce::int64) tailSize - 22; end >= 0; --end)
        {
            if (u32 (bytes + end) != 0x06054b50)
                continue;

            const auto count = u16 (bytes + end + 10);
            auto offset = (juce::int64) u32 (bytes + end + 16);
            juce::MemoryBlock directory;

            // The offset of some archives points just past the first record's signature.
            if (offset >= 4 && in.setPosition (offset) && in.readInt() != 0x02014b50 && in.setPosition (offset - 4) && in.readInt() == 0x02014b50)
                offset -= 4;

            if (offset >= size || ! in.setPosition (offset) || in.readIntoMemoryBlock (directory) == 0)
                return {};

            const auto* record = static_cast<const char*> (directory.getData());
            const auto* const last = record + directory.getSize();
            std::vector<Checksum> checksums;

            for (juce::uint32 i = 0; i < count && record + 46 <= last; ++i)
            {
                const auto nameLength = u16 (record + 28);

                if (record + 46 + nameLength > last)
                    break;

                checksums.push_back ({ juce::String::fromUTF8 (record + 46, (int) nameLength), u32 (record + 16) });
                record += 46 + nameLength + u16 (record + 30) + u16 (record + 32);
            }

            return checksums;
        }

        return {};
    }

    juce::uint32 crcOfFile (const juce::File& file, bool& readInFull)
    {
        const int fd = open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        std::vector<unsigned char> buffer (1 << 18);
        auto crc = crc32 (0, nullptr, 0);
        readInFull = fd >= 0;

        while (readInFull)
        {
            const auto got = read (fd, buffer.data(), buffer.size());

            if (got == 0)
                break;

            if (got > 0)
                crc = crc32 (crc, buffer.data(), (uInt) got);
            else
                readInFull = errno == EINTR;
        }

        if (fd >= 0)
            close (fd);

        return (juce::uint32) crc;
    }

    // juce::ZipFile checks no CRC-32, so damaged data whose sizes are intact
    // unpacks as a success. The entry just written is read back (it is still
    // in memory) and compared with the directory's CRC-32; folders have no data.
    juce::Result checkEntryCrc (const juce::ZipFile& zip, int index, const std::vector<Checksum>& checksums,
                                const juce::File& destination)
    {
        const auto* entry = zip.getEntry (index);
        const auto name = entry->filename.replaceCharacter ('\\', '/');

        if (name.isEmpty() || name.endsWithChar ('/'))
            return juce::Result::ok();

        if ((size_t) index >= checksums.size() || checksums[(size_t) index].name != entry->filename)
            return juce::Result::fail ("Entry " + name + " has no CRC-32 in the archive's directory.");

        const auto target = destination.getChildFile (name);
        bool readInFull = false;
        juce::uint32 crc = 0;

        if (entry->isSymbolicLink)
        {
            std::error_code error;
            const auto linkText = std::filesystem::read_symlink (target.getFullPathName().toStdString(), error).string();
            crc = (juce::uint32) crc32 (0, reinterpret_cast<const Bytef*> (linkText.data()), (uInt) linkText.size());
            readInFull = ! error;
        }
        else
        {
            crc = crcOfFile (target, readInFull);
        }

        if (! readInFull || crc != checksums[(size_t) index].crc)
            return juce::Result::fail ("Entry " + name + " is damaged: its data doesn't match its CRC-32.");

        return juce::Result::ok();
    }

    juce::Result unpackZip (const juce::File& archive, const juce::File& destination)
    {
        juce::ZipFile zip (archive);

        if (zip.getNumEntries() == 0)
            return juce::Result::fail ("The download isn't a readable zip file.");

        const auto checksums = readChecksums (archive);

        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            const auto named = checkEntryName (zip.getEntry (i)->filename, i);

            if (named.failed())
                return juce::Result::fail ("Couldn't unpack: " + named.getErrorMessage());

            const auto extracted = unpackZipEntry (zip, i, destination);

            if (extracted.failed())
                return juce::Result::fail ("Couldn't unpack: " + extracted.getErrorMessage());

            const auto intact = checkEntryCrc (zip, i, checksums, destination);

            if (intact.failed())
                return juce::Result::fail ("Couldn't unpack: " + intact.getErrorMessage());
        }

        // setExecutePermission follows links, so only real files and folders reached
        // without passing a link get execute bits.
        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            const auto* entry = zip.getEntry (i);

            if ((entry->externalFileAttributes & 0x490000) == 0 || entry->isSymbolicLink)
                continue;

            const auto file = destination.getChildFile (entry->filename.replaceCharacter ('\\', '/'));

            if (file.isAChildOf (destination) && ! leadsThroughLink (destination, file))
                file.setExecutePermission (true);
        }

        return juce::Result::ok();
    }
} // namespace

juce::Result unpackWithTarLimit (const juce::File& archive, const juce::File& destination, int tarTimeLimitMs)
{
    destination.deleteRecursively (false);

    if (destination.createDirectory().failed())
        return juce::Result::fail ("Couldn't create " + destination.getFullPathName());

    const auto name = archive.getFileName();

    if (name.endsWithIgnoreCase (".tar.gz") || name.endsWithIgnoreCase (".tgz"))
        return unpackTar (archive, destination, tarTimeLimitMs);

    if (name.endsWithIgnoreCase (".zip"))
        return unpackZip (archive, destination);

    return juce::Result::fail ("Unknown archive type: " + name);
}

juce::Result unpack (const juce::File& archive, const juce::File& destination)
{
    return unpackWithTarLimit (archive, destination, 300000);
}

//==============================================================================
// Installation layout

Layout defaultLayout()
{
    return Layout::folder;
}

bool isInstall (const juce::File& dir, Layout layout)
{
    if (! dir.isDirectory())
        return false;

    const auto executable = layout == Layout::macBundle
                              ? dir.getChildFile ("Contents").getChildFile ("MacOS").getChildFile ("Kelvo")
                              : dir.getChildFile ("Kelvo");
    return executable.existsAsFile();
}

namespace
{
    // JUCE derives the current executable from argv[0] and resolves one link only,
    // which misses a start by bare name through PATH or through a chain of links.
    juce::File ownExecutable()
    {
       #if JUCE_LINUX
        const juce::File self ("/proc/self/exe");

        if (self.isSymbolicLink())
            return self.getLinkedTarget();
       #endif

        auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

        for (int hops = 0; hops < 40 && executable.isSymbolicLink(); ++hops)
            executable = executable.getLinkedTarget();

        return executable;
    }
} // namespace

juce::File findInstall()
{
    // A folder whose "Kelvo" an interrupted update moved aside is still the
    // installation: the clean-up at start puts it right.
    const auto folder = ownExecutable().getParentDirectory();
    return isInstall (folder, Layout::folder) || hasUnfinishedInstall (folder, Layout::folder) ? folder : juce::File();
}

juce::File stagingDirFor (const juce::File& installRoot, Layout layout)
{
    return layout == Layout::macBundle ? installRoot.getSiblingFile (".kelvo-update")
                                       : installRoot.getChildFile (".kelvo-update");
}

//==============================================================================
// Installation replacement

namespace
{
    bool isInside (const std::filesystem::path& path, const std::filesystem::path& root)
    {
        return std::mismatch (root.begin(), root.end(), path.begin(), path.end()).first == root.end();
    }

    // Depth first in listing order, entering each folder where it is met, as a
    // recursive juce::File::findChildFiles does. A folder reached through a link is
    // entered only when its real place lies inside the searched tree and was not
    // entered before: link cycles end, and nothing outside the tree is picked up.
    void collectMatches (const juce::File& dir, int kind, const juce::String& name,
                         const std::filesystem::path& realRoot, std::set<std::filesystem::path>& entered,
                         juce::Array<juce::File>& matches)
    {
        for (const auto& child : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                     juce::File::FollowSymlinks::no))
        {
            const bool isFolder = child.isDirectory();
            const int childKind = isFolder ? juce::File::findDirectories : juce::File::findFiles;

            if ((kind & childKind) != 0 && child.getFileName() == name)
                matches.add (child);

            if (! isFolder)
                continue;

            std::error_code error;
            const auto realPath = std::filesystem::canonical (child.getFullPathName().toStdString(), error);

            if (! error && isInside (realPath, realRoot) && entered.insert (realPath).second)
                collectMatches (child, kind, name, realRoot, entered, matches);
        }
    }

    juce::File shallowest (const juce::File& root, int kind, const juce::String& name)
    {
        std::error_code error;
        const auto realRoot = std::filesystem::canonical (root.getFullPathName().toStdString(), error);

        if (error)
            return {};

        std::set<std::filesystem::path> entered { realRoot };
        juce::Array<juce::File> matches;
        collectMatches (root, kind, name, realRoot, entered, matches);

        juce::File best;
        int bestDepth = 0;

        for (const auto& match : matches)
        {
            const int depth = match.getRelativePathFrom (root).retainCharacters ("/\\").length();

            if (best == juce::File() || depth < bestDepth)
            {
                best = match;
                bestDepth = depth;
            }
        }

        return best;
    }

    // exists() follows links; a dangling link still occupies its name.
    bool occupied (const juce::File& f)
    {
        return f.exists() || f.isSymbolicLink();
    }

    // A plain rename. juce::File::moveFileTo falls back to copy-and-delete when
    // rename fails: that drops modes and times, copies what a link points to, and
    // fails for folders. Every move here stays inside one folder tree, so a failed
    // rename is reported as a failed move and the rollback restores the old state.
    bool moveEntry (const juce::File& from, const juce::File& to)
    {
        return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
    }

    // fsync of a file, or of a folder: that makes the names in it (renames,
    // creations, deletions) durable.
    bool syncToDisk (const juce::File& f)
    {
        const int fd = open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            return false;

        const bool synced = fsync (fd) == 0;
        close (fd);
        return synced;
    }

    // Writes every changed file of the file system that holds `f` to disk. One
    // call covers a whole unpacked release, where an fsync per file costs
    // seconds for a few thousand files.
    bool syncFileSystemOf (const juce::File& f)
    {
        const int fd = open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (fd < 0)
            return false;

        const bool synced = syncfs (fd) == 0;
        close (fd);
        return synced;
    }

    // One swap of an installation: `source` moves to `target`, after whatever
    // stands at `target` has moved to `backup` (the empty File when nothing did).
    // When an installation starts, no backup is occupied.
    struct Swap
    {
        juce::File source, target, backup;
    };

    // An installation keeps the list of its swaps on disk while it runs, in the
    // folder whose entries it swaps: inside the installation, or beside the
    // bundle. "swapping" means roll back, "swapped" means every new entry is in
    // place and only backups are left to delete.
    juce::File swapRecordFor (const juce::File& installRoot, Layout layout)
    {
        return layout == Layout::macBundle ? installRoot.getSiblingFile ("." + installRoot.getFileName() + ".swaps")
                                           : installRoot.getChildFile (".kelvo-swaps");
    }

    juce::File temporaryFor (const juce::File& record)
    {
        return record.getSiblingFile (record.getFileName() + ".tmp");
    }

    // Puts the record in place whole: it is written to a temporary file, synced
    // and renamed over the record, so a crash leaves the old record or the new
    // one. The rename becomes durable with the next sync of the folder.
    bool placeRecord (const juce::File& record, const std::vector<Swap>& swaps, bool swapped)
    {
        juce::Array<juce::var> list;

        for (const auto& swap : swaps)
        {
            juce::DynamicObject::Ptr item (new juce::DynamicObject());
            item->setProperty ("target", swap.target.getFileName());
            item->setProperty ("backup", swap.backup.getFileName());
            list.add (item.get());
        }

        juce::DynamicObject::Ptr content (new juce::DynamicObject());
        content->setProperty ("state", swapped ? "swapped" : "swapping");
        content->setProperty ("swaps", list);

        const auto text = juce::JSON::toString (content.get(), true);
        const auto temporary = temporaryFor (record);
        const int fd = open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

        if (fd < 0)
            return false;

        const char* data = text.toRawUTF8();
        auto left = text.getNumBytesAsUTF8();
        bool written = true;

        while (left > 0 && written)
        {
            const auto done = write (fd, data, left);

            if (done > 0)
            {
                data += done;
                left -= (size_t) done;
            }
            else
            {
                written = done < 0 && errno == EINTR;
            }
        }

        written = fsync (fd) == 0 && written;
        written = close (fd) == 0 && written;
        return written && moveEntry (temporary, record);
    }

    void removeRecord (const juce::File& record)
    {
        temporaryFor (record).deleteFile();
        record.deleteFile();
    }

    // Reads a record back. False when it can't be read, or names anything but
    // an entry directly inside its own folder.
    bool readRecord (const juce::File& record, std::vector<Swap>& swaps, bool& swapped)
    {
        const auto content = juce::JSON::parse (record.loadFileAsString());
        const auto* list = content["swaps"].getArray();
        const auto state = content["state"].toString();

        if (list == nullptr || (state != "swapping" && state != "swapped"))
            return false;

        const auto folder = record.getParentDirectory();

        auto entry = [&folder] (const juce::var& name, juce::File& file)
        {
            const auto text = name.toString();

            if (! name.isString() || text == "." || text == ".." || text.containsChar ('/'))
                return false;

            file = text.isEmpty() ? juce::File() : folder.getChildFile (text);
            return true;
        };

        for (const auto& item : *list)
        {
            Swap swap;

            if (! entry (item["target"], swap.target) || swap.target == juce::File() || ! entry (item["backup"], swap.backup))
                return false;

            swaps.push_back (swap);
        }

        swapped = state == "swapped";
        return true;
    }

    // Undoes whatever part of the swaps has happened, last swap first: a new
    // entry that moved in is deleted and the backup moves back. Run again after
    // it was cut short, it finishes the job. False when an installed entry
    // could not be put back.
    bool rollBack (const std::vector<Swap>& swaps)
    {
        bool restored = true;

        for (auto it = swaps.rbegin(); it != swaps.rend(); ++it)
        {
            const bool hadBackup = it->backup != juce::File();
            const bool movedAside = hadBackup && occupied (it->backup);

            // Nothing stood at the target, or it was moved aside: what stands
            // there now is new.
            if ((! hadBackup || movedAside) && occupied (it->target))
                it->target.deleteRecursively (false);

            if (movedAside && ! moveEntry (it->backup, it->target))
                restored = false;
        }

        return restored;
    }

    // Rolls back; the record goes once the installed entries are back on disk.
    // While they are not, it stays for the next start to finish the job.
    void undo (const std::vector<Swap>& swaps, const juce::File& record)
    {
        if (rollBack (swaps) && syncToDisk (record.getParentDirectory()))
            removeRecord (record);
    }

    // Finishes an installation that was cut short, as its record says: deletes
    // the backups once every new entry was in place, rolls back otherwise.
    // False while it can't be rolled back: then a backup may hold the only
    // copy of an entry.
    bool finishInterrupted (const juce::File& installRoot, Layout layout)
    {
        const auto record = swapRecordFor (installRoot, layout);

        if (! record.existsAsFile())
        {
            // A record cut short while being written: no entry had moved yet.
            temporaryFor (record).deleteFile();
            return true;
        }

        std::vector<Swap> swaps;
        bool swapped = false;

        if (! readRecord (record, swaps, swapped))
            return false;

        if (swapped)
        {
            for (const auto& swap : swaps)
                if (swap.backup != juce::File())
                    swap.backup.deleteRecursively (false);

            removeRecord (record);
            return true;
        }

        undo (swaps, record);
        return ! record.existsAsFile();
    }

    juce::String unfinishedMessage (const juce::File& installRoot, Layout layout)
    {
        return "An earlier update of " + installRoot.getFullPathName() + " was cut short and can't be undone. Check that you can write to "
               + swapRecordFor (installRoot, layout).getParentDirectory().getFullPathName() + ".";
    }

    enum class Step { recording, movingAside, movingIn };

    // Swaps every entry in, in order. Before the first move the new files are on
    // disk and so is the record of the swaps; it is marked "swapped" only once
    // every move is on disk, and the backups are deleted only after that. The
    // first move that fails rolls everything back.
    juce::Result swapIn (const std::vector<Swap>& swaps, const juce::File& record, const juce::File& release,
                         const std::function<juce::String (Step, const Swap&)>& failure)
    {
        const auto folder = record.getParentDirectory();
        syncFileSystemOf (release);

        if (! placeRecord (record, swaps, false) || ! syncToDisk (folder))
        {
            removeRecord (record);
            return juce::Result::fail (failure (Step::recording, swaps.front()));
        }

        for (const auto& swap : swaps)
        {
            const bool movedAside = swap.backup == juce::File() || moveEntry (swap.target, swap.backup);

            if (! movedAside || ! moveEntry (swap.source, swap.target))
            {
                undo (swaps, record);
                return juce::Result::fail (failure (movedAside ? Step::movingIn : Step::movingAside, swap));
            }
        }

        if (! syncToDisk (folder) || ! placeRecord (record, swaps, true))
        {
            undo (swaps, record);
            return juce::Result::fail (failure (Step::recording, swaps.front()));
        }

        // The record says "swapped" from here on, whether or not this sync
        // succeeds: going forward is all that's left.
        syncToDisk (folder);

        for (const auto& swap : swaps)
            if (swap.backup != juce::File())
                swap.backup.deleteRecursively (false);

        removeRecord (record);
        return juce::Result::ok();
    }

    // The backup name for `target`: "NAME.old", or when a left-over of that name
    // can't be deleted, the first free "NAME2.old", "NAME3.old", ... Names in
    // `taken` are never given, and the one given joins them.
    juce::File backupFor (const juce::File& target, std::set<juce::String>& taken)
    {
        const auto name = target.getFileName();
        auto backup = target.getSiblingFile (name + ".old");

        if (taken.count (backup.getFileName()) == 0 && occupied (backup))
            backup.deleteRecursively (false);

        for (int number = 2; taken.count (backup.getFileName()) > 0 || occupied (backup); ++number)
            backup = target.getSiblingFile (name + juce::String (number) + ".old");

        taken.insert (backup.getFileName());
        return backup;
    }

    juce::Result installBundle (const juce::File& unpackedDir, const juce::File& installRoot)
    {
        const auto found = shallowest (unpackedDir, juce::File::findDirectories, "Kelvo.app");

        if (! isInstall (found, Layout::macBundle))
            return juce::Result::fail ("The download doesn't contain Kelvo.app.");

        const auto cannotReplace = "Couldn't replace " + installRoot.getFullPathName() + ". Check that you can write to "
                                   + installRoot.getParentDirectory().getFullPathName() + ".";

        if (! finishInterrupted (installRoot, Layout::macBundle))
            return juce::Result::fail (unfinishedMessage (installRoot, Layout::macBundle));

        const auto backup = installRoot.getSiblingFile ("." + installRoot.getFileName() + ".old");
        backup.deleteRecursively (false);

        if (occupied (backup) || ! installRoot.isDirectory())
            return juce::Result::fail (cannotReplace);

        return swapIn ({ { found, installRoot, backup } }, swapRecordFor (installRoot, Layout::macBundle), found,
                       [&cannotReplace] (Step step, const Swap&)
                       {
                           return step == Step::movingIn ? juce::String ("Couldn't move the new Kelvo.app into place. The old one is untouched.")
                                                         : cannotReplace;
                       });
    }

    juce::Result installFolder (const juce::File& unpackedDir, const juce::File& installRoot)
    {
        const auto found = shallowest (unpackedDir, juce::File::findFiles, "Kelvo");

        if (! found.existsAsFile())
            return juce::Result::fail ("The download doesn't contain " + juce::String ("Kelvo") + ".");

        const auto newRoot = found.getParentDirectory();
        const auto entries = newRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                     juce::File::FollowSymlinks::no);

        const auto cannotCopy = [&installRoot] (const juce::File& entry)
        {
            return "Couldn't copy " + entry.getFileName() + " into " + installRoot.getFullPathName() + ". Nothing was changed.";
        };

        if (! installRoot.isDirectory())
            return juce::Result::fail (cannotCopy (entries.getFirst()));

        if (! finishInterrupted (installRoot, Layout::folder))
            return juce::Result::fail (unfinishedMessage (installRoot, Layout::folder));

        std::set<juce::String> taken;

        for (const auto& entry : entries)
            taken.insert (entry.getFileName());

        std::vector<Swap> swaps;

        for (const auto& entry : entries)
        {
            const auto target = installRoot.getChildFile (entry.getFileName());
            swaps.push_back ({ entry, target, occupied (target) ? backupFor (target, taken) : juce::File() });
        }

        return swapIn (swaps, swapRecordFor (installRoot, Layout::folder), newRoot,
                       [&installRoot, &cannotCopy] (Step step, const Swap& swap)
                       {
                           if (step == Step::movingAside)
                               return "Couldn't replace " + swap.target.getFileName() + ". Close it and try again.";

                           if (step == Step::movingIn)
                               return cannotCopy (swap.source);

                           return "Couldn't write to " + installRoot.getFullPathName() + ". Nothing was changed.";
                       });
    }
} // namespace

bool hasUnfinishedInstall (const juce::File& installRoot, Layout layout)
{
    return swapRecordFor (installRoot, layout).existsAsFile();
}

void cleanUpOldFiles (const juce::File& installRoot, Layout layout)
{
    // While an installation that was cut short can't be undone, its backups
    // may hold the only copy of an entry: nothing is deleted then.
    if (! finishInterrupted (installRoot, layout))
        return;

    if (layout == Layout::macBundle)
    {
        installRoot.getSiblingFile ("." + installRoot.getFileName() + ".old").deleteRecursively (false);
        installRoot.getSiblingFile (".kelvo-update").deleteRecursively (false);
        return;
    }

    for (const auto& leftOver : installRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old",
                                                            juce::File::FollowSymlinks::no))
        leftOver.deleteRecursively (false);
}

juce::Result install (const juce::File& unpackedDir, const juce::File& installRoot, Layout layout)
{
    return layout == Layout::macBundle ? installBundle (unpackedDir, installRoot)
                                       : installFolder (unpackedDir, installRoot);
}

} // namespace kelvo::updater
