/*
 * Tests the release lookup against a local scripted host. KELVO_UPDATE_URL points fetchLatest at a
 * ReleaseHost, whose script maps each path to a reply (status, body or body_file, headers,
 * redirect, chunking, delays, hangup), and whose request log the tests read back. The first test
 * follows the record it fills on through download and verify. The others check how statuses, reply
 * shapes, redirect chains, schemes, a proxy and compressed forms turn into a message and a record
 * state: filled, emptied, or left as the sentinel. The last test checks that a nested gzip reply
 * that would inflate to a gibibyte is refused within the reply bound, while peak memory stays low.
 */
#include "ReleaseHost.h"
#include "ReleaseRecord.h"

#include <ReleaseHistory.h>
#include <Updater.h>

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
#if defined(__SANITIZE_ADDRESS__)
// Set from the compiler's sanitizer macros; when true, the gzip-bomb test skips its memory check,
// because the sanitizer's quarantine raises the peak resident size on its own.
constexpr bool builtWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool builtWithAddressSanitizer = true;
#else
constexpr bool builtWithAddressSanitizer = false;
#endif
#else
constexpr bool builtWithAddressSanitizer = false;
#endif

// Every field holds a recognisable value, so a test can tell whether fetchLatest left a record
// untouched (equal to this), emptied it (equal to Release()) or filled it.
const Release sentinel { "old", "vold", "old notes", "old page", "old asset", "old url", 42, "old digest" };

// Overwrites KELVO_UPDATE_URL for the whole process; a test below shows fetchLatest reads it on
// each call, so the value set last is the one used.
void pointLookupAt (const juce::String& address)
{
    setenv ("KELVO_UPDATE_URL", address.toRawUTF8(), 1);
}

// A JSON text as the body of a scripted response.
juce::String quoted (const juce::String& text)
{
    // A String var becomes a quoted, escaped JSON string literal, which the host's script parser
    // turns back into the original text.
    return juce::JSON::toString (text);
}

// `bytes` compressed: gzip, or zlib's stream as HTTP's "deflate" names it.
enum class Compression { gzip, deflate };

juce::MemoryBlock compressed (const void* bytes, size_t size, Compression kind)
{
    juce::MemoryOutputStream out;
    {
        // windowBitsGZIP gives a gzip header and trailer; 0 keeps zlib's own framing.
        juce::GZIPCompressorOutputStream zipper (out, 9, kind == Compression::gzip ? juce::GZIPCompressorOutputStream::windowBitsGZIP : 0);
        zipper.write (bytes, size);
    }
    return out.getMemoryBlock();
}

// `bytes` written to `file`, as a script's "body_file".
juce::String bodyFileOf (const juce::File& file, const juce::MemoryBlock& bytes)
{
    // EXPECT rather than ASSERT, since an ASSERT can't sit in a function that returns a value; a
    // failed write marks the test failed but still returns the path.
    EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    // Returned as a quoted JSON string, ready to follow "body_file": in a script.
    return juce::JSON::toString (file.getFullPathName());
}

// One asset whose name marks it as the Linux build: tag v1.5.0 reads as version 1.5.0, and the
// asset gives downloadUrl "d" and size 3, the values the success cases below check.
const juce::String minimalRelease = R"({"tag_name":"v1.5.0","body":"b","html_url":"p",)"
                                    R"("assets":[{"name":"Kelvo-1.5.0-Linux.zip","browser_download_url":"d","size":3}]})";
} // namespace

// The host publishes releaseDir under tag v1.5.0. The record must pick the Linux tar.gz over the
// macOS zip and SHA256SUMS, and report the archive's exact size and digest.
TEST (FetchLatest, ReadsTheLatestReleaseFromTheHostAndSendsItsHeaders)
{
    TempFolder files;
    const auto releaseDir = files.dir.getChildFile ("release");
    releaseDir.createDirectory();

    // 200000 bytes from a fixed seed give an archive whose size and SHA-256 the record must match
    // exactly.
    juce::MemoryBlock archive (200000);
    juce::Random (7).fillBitsRandomly (archive.getData(), archive.getSize());

    ASSERT_TRUE (releaseDir.getChildFile ("Kelvo-1.5.0-Linux-x86_64.tar.gz").replaceWithData (archive.getData(), archive.getSize()));
    ASSERT_TRUE (releaseDir.getChildFile ("Kelvo-1.5.0-macOS.zip").replaceWithText ("mac"));
    ASSERT_TRUE (releaseDir.getChildFile ("SHA256SUMS").replaceWithText ("sums"));

    // The notes have leading spaces and a trailing newline; the record is expected to hold them
    // trimmed.
    ReleaseHost host (releaseDir, "v1.5.0", "  Faster start-up.\n");
    pointLookupAt (host.url ("/latest"));

    // Starting from the sentinel shows that every checked field is overwritten, not left over.
    Release release = sentinel;
    const auto result = fetchLatest (release, "quenbury/kelvo");

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (release.version, "1.5.0");
    EXPECT_EQ (release.tag, "v1.5.0");
    EXPECT_EQ (release.notes, "Faster start-up.");
    EXPECT_EQ (release.pageUrl, host.url ("/release"));
    EXPECT_EQ (release.assetName, "Kelvo-1.5.0-Linux-x86_64.tar.gz");
    EXPECT_EQ (release.downloadUrl, host.url ("/download/Kelvo-1.5.0-Linux-x86_64.tar.gz"));
    EXPECT_EQ (release.size, 200000);
    EXPECT_EQ (release.sha256, juce::SHA256 (archive).toHexString());

    const auto requests = host.requests();
    // Exactly one request: the lookup follows no redirect and makes no second call.
    ASSERT_EQ (requests.size(), 1);
    EXPECT_EQ (requests[0]["method"].toString(), "GET");
    EXPECT_EQ (requests[0]["path"].toString(), "/latest");
    const auto headers = requests[0]["headers"];
    EXPECT_EQ (headers["User-Agent"].toString(), "Kelvo-Patcher");
    EXPECT_EQ (headers["Accept"].toString(), "application/vnd.github+json");
    EXPECT_EQ (headers["X-GitHub-Api-Version"].toString(), "2022-11-28");
    EXPECT_FALSE (headers.hasProperty ("Content-Length")) << "a plain GET carries no body";

    // The record leads straight on to the download and the checksum.
    const auto target = files.dir.getChildFile ("staging/" + release.assetName);
    // The target lies in a staging folder that doesn't exist yet; verify compares the file's hash
    // with the record's sha256.
    ASSERT_TRUE (download (release, target, {}).wasOk());
    EXPECT_TRUE (verify (release, target).wasOk());
    juce::MemoryBlock onDisk;
    target.loadFileAsData (onDisk);
    EXPECT_TRUE (onDisk == archive);
}

// Each case scripts /latest and checks both the message and the record's state: filled on success,
// emptied when the reply can't be read, holding only the tag when no Linux asset exists, and
// untouched for status and connection failures.
TEST (FetchLatest, NamesEachFailingStatusOrReplyInASentence)
{
    struct Case
    {
        const char* what;
        juce::String response; // the scripted response for /latest
        juce::String message;  // empty for success
    };

    // The release as a quoted JSON string, so it can sit as a body value inside a case's response.
    const auto release = quoted (minimalRelease);
    // Cases without a status are 200 replies. "length":false omits Content-Length. "five
    // redirects" goes /latest, /h2, /h3, /h4, /h5, /real and succeeds. "six redirects" starts at
    // /h1, adds one hop and is refused with the connection message. A 404 stays "no release" even
    // when its body holds one.
    const Case cases[] = {
        { "404", R"({"status":404,"body":"{\"message\":\"Not Found\"}"})", "No published release yet." },
        { "404 even with a release in the body", R"({"status":404,"body":)" + release + "}", "No published release yet." },
        { "403", R"({"status":403,"body":"{\"message\":\"API rate limit exceeded\"}"})",
          "GitHub's limit for anonymous requests was reached. Try again in an hour." },
        { "429", R"({"status":429,"body":""})", "GitHub's limit for anonymous requests was reached. Try again in an hour." },
        { "500", R"({"status":500,"body":"oops"})", "GitHub answered 500." },
        { "502", R"({"status":502,"body":"<html>Bad gateway</html>"})", "GitHub answered 502." },
        { "400", R"({"status":400})", "GitHub answered 400." },
        { "200 but not JSON", R"({"body":"<html>hello</html>"})", "GitHub sent something unexpected." },
        { "200 with an array", R"({"body":"[1,2]"})", "GitHub sent something unexpected." },
        { "200 without tag_name", R"({"body":"{\"name\":\"v1\"}"})", "GitHub sent something unexpected." },
        { "200 with an empty body", R"({"body":""})", "GitHub sent something unexpected." },
        { "200 without an archive", R"({"body":"{\"tag_name\":\"v3.1\",\"assets\":[]}"})", "Kelvo 3.1 has no Linux build." },
        { "200 with a length", R"({"body":)" + release + "}", "" },
        { "200 without a length", R"({"length":false,"body":)" + release + "}", "" },
        { "200 chunked", R"({"chunked":true,"chunk_size":7,"body":)" + release + "}", "" },
        { "200 slowly", R"({"chunk_size":20,"chunk_delay":0.02,"body":)" + release + "}", "" },
        { "redirect", R"({"status":301,"redirect":"/h5"})", "" },
        { "five redirects", R"({"redirect":"/h2"})", "" },
        { "six redirects", R"({"redirect":"/h1"})", "Couldn't reach GitHub. Check your internet connection." },
        { "connection dropped", R"({"hangup":true})", "Couldn't reach GitHub. Check your internet connection." },
    };

    // One host serves all the cases; each iteration rescripts it, and the lookup address stays
    // /latest.
    ReleaseHost host;
    pointLookupAt (host.url ("/latest"));

    for (const auto& c : cases)
    {
        // /hN -> ... -> /h5 -> /real: a redirect to /hN makes 7 - N hops in all.
        host.script ("{\"/latest\":" + c.response + ","
                     R"("/h1":{"redirect":"/h2"},"/h2":{"redirect":"/h3"},)"
                     R"("/h3":{"redirect":"/h4"},"/h4":{"redirect":"/h5"},"/h5":{"redirect":"/real"},)"
                     R"("/real":{"body":)" + release + "}}");

        // A fresh sentinel per case, so one case's outcome can't leak into the next check.
        Release record = sentinel;
        const auto result = fetchLatest (record, "quenbury/kelvo");

        EXPECT_EQ (result.getErrorMessage(), c.message) << c.what;

        if (c.message.isEmpty())
        {
            EXPECT_EQ (record.version, "1.5.0") << c.what;
            EXPECT_EQ (record.downloadUrl, "d") << c.what;
            EXPECT_EQ (record.size, 3) << c.what;
        }
        else if (c.message.startsWith ("GitHub sent"))
        {
            EXPECT_EQ (record, Release()) << c.what << ": the record is emptied";
        }
        else if (c.message.startsWith ("Kelvo "))
        {
            // A release without a Linux asset still records its tag, which is how the message can
            // name the version (v3.1 becomes "Kelvo 3.1"), but it sets no download URL.
            EXPECT_EQ (record.tag, "v3.1") << c.what;
            EXPECT_TRUE (record.downloadUrl.isEmpty()) << c.what;
        }
        else
        {
            EXPECT_EQ (record, sentinel) << c.what << ": the record is untouched";
        }
    }
}

TEST (FetchLatest, TakesTheAddressFromTheEnvironmentOnEveryCall)
{
    ReleaseHost host;
    // Two paths serve different versions, so switching the variable between calls shows which
    // address each call used.
    host.script (R"({"/a":{"body":"{\"tag_name\":\"v1.0\",\"assets\":[{\"name\":\"Kelvo-Linux.zip\",\"browser_download_url\":\"x\"}]}"},)"
                 R"( "/b":{"body":"{\"tag_name\":\"v2.0\",\"assets\":[{\"name\":\"Kelvo-Linux.zip\",\"browser_download_url\":\"y\"}]}"}})");

    // Read anew on every call.
    Release release;
    pointLookupAt (host.url ("/a"));
    ASSERT_TRUE (fetchLatest (release, "quenbury/kelvo").wasOk());
    EXPECT_EQ (release.version, "1.0");
    pointLookupAt (host.url ("/b"));
    ASSERT_TRUE (fetchLatest (release, "quenbury/kelvo").wasOk());
    EXPECT_EQ (release.version, "2.0");

    // An empty value is used as it is, not replaced by the default address.
    const auto requestsBefore = host.requests().size();
    pointLookupAt ("");
    release = sentinel;
    EXPECT_EQ (fetchLatest (release, "quenbury/kelvo").getErrorMessage(),
               "Couldn't reach GitHub. Check your internet connection.");
    EXPECT_EQ (release, sentinel);
    EXPECT_EQ (host.requests().size(), requestsBefore);

    // Nothing listening.
    pointLookupAt ("http://127.0.0.1:" + juce::String (closedPort()) + "/latest");
    EXPECT_EQ (fetchLatest (release, "quenbury/kelvo").getErrorMessage(),
               "Couldn't reach GitHub. Check your internet connection.");
    EXPECT_EQ (release, sentinel);
}

// The lookup speaks http and https only, asked directly or through a
// redirect: another scheme reaches nothing, not even a listener on its port,
// nor a local file that holds a release.
TEST (FetchLatest, SpeaksOnlyHttpAndHttpsOnEveryHop)
{
    TempFolder files;
    const auto reply = files.dir.getChildFile ("latest.json");
    ASSERT_TRUE (reply.replaceWithText (minimalRelease));

    // The ftp, gopher and dict addresses target this listener's port; each pass expects it saw no
    // connection.
    SilentListener listener;
    ReleaseHost host;
    const auto at = "127.0.0.1:" + juce::String (listener.port());
    // The file addresses point at a local file holding a valid release; the upper-case FILE
    // spelling must be refused as well.
    const juce::String addresses[] {
        "ftp://" + at + "/latest",
        "gopher://" + at + "/_GET%20/latest",
        "dict://" + at + "/d:kelvo",
        "file://" + reply.getFullPathName(),
        "FILE://" + reply.getFullPathName(),
    };

    for (const auto& address : addresses)
    {
        // Each address is tried directly and as the target of a redirect from the host's /latest.
        for (const bool redirected : { false, true })
        {
            SCOPED_TRACE (address + (redirected ? " after a redirect" : ""));
            host.script ("{\"/latest\":{\"redirect\":" + juce::JSON::toString (address) + "}}");
            pointLookupAt (redirected ? host.url ("/latest") : address);

            Release record = sentinel;
            EXPECT_EQ (fetchLatest (record, "quenbury/kelvo").getErrorMessage(),
                       "Couldn't reach GitHub. Check your internet connection.");
            EXPECT_EQ (record, sentinel);
            EXPECT_FALSE (listener.hasBeenConnectedTo (50));
        }
    }
}

// Proxies are curl's own, from the environment: with http_proxy set, the
// lookup and the download ask the proxy for the host's addresses.
TEST (FetchLatest, GoesThroughTheProxyOfTheEnvironment)
{
    // The release's download URL is rewritten to an address under kelvo.invalid, a reserved name
    // that resolves nowhere. Both the lookup and the download can therefore succeed only through
    // the proxy.
    ReleaseHost proxy;
    proxy.script (R"({"/latest":{"body":)" + quoted (minimalRelease.replace ("\"d\"", "\"http://kelvo.invalid/a.zip\"")) + R"(},)"
                  R"("/a.zip":{"body":"abc"}})");

    // Sets http_proxy for this test's scope. On destruction it puts back the earlier value, or
    // removes the variable, so later tests see the environment as before.
    struct ProxyFromEnvironment
    {
        explicit ProxyFromEnvironment (const juce::String& address) { setenv ("http_proxy", address.toRawUTF8(), 1); }

        ~ProxyFromEnvironment()
        {
            if (before.has_value())
                setenv ("http_proxy", before->c_str(), 1);
            else
                unsetenv ("http_proxy");
        }

        // Default member initialisers run before the constructor body, so the earlier value is
        // read before setenv replaces it. It is copied into a std::string because setenv may
        // invalidate getenv's pointer.
        const char* const was = std::getenv ("http_proxy");
        const std::optional<std::string> before = was != nullptr ? std::optional<std::string> (was) : std::nullopt;
    } inEnvironment (proxy.url (""));

    pointLookupAt ("http://kelvo.invalid/latest");
    Release release;
    const auto result = fetchLatest (release, "quenbury/kelvo");
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (release.downloadUrl, "http://kelvo.invalid/a.zip");

    TempFolder files;
    const auto target = files.dir.getChildFile ("Kelvo-1.5.0-Linux.zip");
    const auto fetched = download (release, target, {});
    ASSERT_TRUE (fetched.wasOk()) << fetched.getErrorMessage();
    EXPECT_EQ (target.loadFileAsString(), "abc");

    // Through a proxy, the request line carries the absolute URL, so the recorded paths are full
    // addresses, not /latest and /a.zip.
    const auto requests = proxy.requests();
    ASSERT_EQ (requests.size(), 2);
    EXPECT_EQ (requests[0]["path"].toString(), "http://kelvo.invalid/latest");
    EXPECT_EQ (requests[1]["path"].toString(), "http://kelvo.invalid/a.zip");
}

// The lookup, the list and a release by its tag ask for gzip and read a reply
// sent gzip, deflate, chunked or plain; an archive is never asked for
// compressed (see the download's tests).
TEST (HostReplies, AreReadCompressedOrPlain)
{
    TempFolder files;
    ReleaseHost host;
    // Each form is applied to three replies served under GitHub-style API paths: the latest
    // release, the list of releases, and a release by its tag.
    const juce::String api { "/repos/quenbury/kelvo/releases" };
    // Set directly rather than through pointLookupAt; either way the lookup starts at the API's
    // /latest path.
    setenv ("KELVO_UPDATE_URL", host.url (api + "/latest").toRawUTF8(), 1);

    const auto releaseOf = [] (const juce::String& version, const juce::String& notes)
    {
        return R"({"tag_name":"v)" + version + R"(","body":")" + notes + R"(","html_url":"p","published_at":"2026-03-12T10:00:00Z",)"
               R"("assets":[{"name":"Kelvo-)" + version + R"(-Linux.zip","browser_download_url":"d","size":3}]})";
    };
    const auto latest = releaseOf ("1.5.0", "Newest.");
    const auto older = releaseOf ("1.4.0", "Older.");
    // replies and paths pair up by index: the latest release at /latest, both releases as an array
    // at the list path, and 1.4.0 at its tag's path.
    const juce::String replies[] { latest, "[" + latest + "," + older + "]", older };
    const juce::String paths[] { api + "/latest", api, api + "/tags/v1.4.0" };

    struct Form { const char* name; std::optional<Compression> compression; bool chunked; };
    const Form forms[] { { "gzip", Compression::gzip, false }, { "deflate", Compression::deflate, false },
                         { "gzip, chunked", Compression::gzip, true }, { "plain, chunked", std::nullopt, true },
                         { "plain", std::nullopt, false } };

    for (const auto& form : forms)
    {
        SCOPED_TRACE (form.name);
        juce::String script { "{" };

        for (int i = 0; i < 3; ++i)
        {
            const auto text = replies[i].toStdString();
            // Every reply is sent in 40-byte pieces; chunked adds chunked transfer encoding on
            // top.
            juce::String reply { R"({"chunk_size":40)" };
            reply << (form.chunked ? R"(,"chunked":true)" : "");

            // Compressed replies come from a file through body_file with a Content-Encoding
            // header; plain replies are inlined as a quoted body.
            if (form.compression.has_value())
                reply << R"(,"headers":{"Content-Encoding":")" << (*form.compression == Compression::gzip ? "gzip" : "deflate") << R"("},)"
                      << R"("body_file":)" << bodyFileOf (files.dir.getChildFile ("reply" + juce::String (i)),
                                                          compressed (text.data(), text.size(), *form.compression));
            else
                reply << R"(,"body":)" << quoted (replies[i]);

            // Appends "path":{...}; the brace closes the reply object opened above, and entries
            // after the first are preceded by a comma.
            script << (i > 0 ? "," : "") << juce::JSON::toString (paths[i]) << ":" << reply << "}";
        }

        host.script (script + "}");

        Release release;
        const auto found = fetchLatest (release, "quenbury/kelvo");
        ASSERT_TRUE (found.wasOk()) << found.getErrorMessage();
        EXPECT_EQ (release.version, "1.5.0");

        // Both listed releases are newer than 1.3.0, so the notes cover the whole span with two
        // releases, the second being 1.4.0's "Older.".
        const auto since = fetchNotesSince (release, "1.3.0", "quenbury/kelvo");
        EXPECT_EQ (since.coverage, NotesCoverage::whole);
        ASSERT_EQ (since.releases.size(), 2u);
        EXPECT_EQ (since.releases[1].notes, "Older.");

        Release tagged;
        // Asks for the release tagged v1.4.0, served at the /tags/v1.4.0 path.
        const auto byTag = fetchReleaseOf ("1.4.0", "quenbury/kelvo", tagged);
        ASSERT_TRUE (byTag.wasOk()) << byTag.getErrorMessage();
        EXPECT_EQ (tagged.version, "1.4.0");
    }

    // Covers every request of every form: each asks for gzip, whatever encoding the reply then
    // uses.
    for (const auto& request : host.requests())
        EXPECT_TRUE (request["headers"]["Accept-Encoding"].toString().contains ("gzip")) << request["path"].toString();
}

// A reply of a kilobyte or two that inflates to a gigabyte (gzip inside
// gzip, which HTTP allows) is cut off at the reply's bound, counted in
// decoded bytes: refused, and memory stays far below what it would inflate to.
TEST (HostReplies, AGzipBombIsRefusedWithinTheBound)
{
    // One gibibyte of zeros is gzipped in 1 MiB writes and then gzipped again. Zeros compress so
    // well that the outer stream stays under 4096 bytes.
    constexpr size_t gibibyte = size_t (1) << 30;
    juce::MemoryOutputStream inner;
    {
        juce::GZIPCompressorOutputStream zipper (inner, 9, juce::GZIPCompressorOutputStream::windowBitsGZIP);
        juce::HeapBlock<char> zeros (1 << 20, true);

        for (size_t written = 0; written < gibibyte; written += (1 << 20))
            zipper.write (zeros.get(), 1 << 20);
    }
    const auto bomb = compressed (inner.getData(), inner.getDataSize(), Compression::gzip);
    ASSERT_LT (bomb.getSize(), 4096u) << "a kilobyte or two on the wire";

    TempFolder files;
    ReleaseHost host;
    pointLookupAt (host.url ("/latest"));

    // gzip inside gzip is read, when what it holds fits.
    const auto small = minimalRelease.toStdString();
    const auto once = compressed (small.data(), small.size(), Compression::gzip);
    host.script (R"({"/latest":{"headers":{"Content-Encoding":"gzip, gzip"},"body_file":)"
                 + bodyFileOf (files.dir.getChildFile ("twice"), compressed (once.getData(), once.getSize(), Compression::gzip)) + "}}");
    Release fits;
    ASSERT_TRUE (fetchLatest (fits, "quenbury/kelvo").wasOk());
    EXPECT_EQ (fits.version, "1.5.0");

    host.script (R"({"/latest":{"headers":{"Content-Encoding":"gzip, gzip"},"body_file":)"
                 + bodyFileOf (files.dir.getChildFile ("bomb"), bomb) + "}}");

    // ru_maxrss is the peak resident size, in kilobytes on Linux. The difference is how far the
    // peak rose during the refused fetch, 0 if it stayed under an earlier peak.
    rusage before {}, after {};
    getrusage (RUSAGE_SELF, &before);

    Release release = sentinel;
    EXPECT_EQ (fetchLatest (release, "quenbury/kelvo").getErrorMessage(), "GitHub sent something unexpected.");
    // A refused reply empties the record rather than leaving the sentinel.
    EXPECT_EQ (release, Release());

    getrusage (RUSAGE_SELF, &after);
    const auto grewKiB = after.ru_maxrss - before.ru_maxrss;

    // AddressSanitizer keeps freed blocks resident (its quarantine, 256 MiB)
    // while a growing buffer moves, so only a build without it measures this.
    if (! builtWithAddressSanitizer)
        EXPECT_LT (grewKiB, 96 * 1024) << "the 16 MiB bound, not the gigabyte, sets what the reply takes";
}
