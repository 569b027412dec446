/*
 * Exercises the updater's download and verify functions against a scripted local HTTP host. Each
 * download test scripts the host's replies by path as JSON, calls download with a release built by
 * releaseAt, and then checks four things: the error text, what is left on disk, the progress
 * fractions reported and the requests the host recorded. Most failed downloads are expected to
 * leave no target file, while an empty reply leaves a zero-byte one. Verify is then checked on its
 * own against published sizes and digests, including files that are missing or unreadable.
 */
#include "DownloadHelpers.h"
#include "ReleaseHost.h"

#include <Updater.h>

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
// Seeded, so a given seed yields the same bytes on every run; tests pass different seeds to get
// distinct bodies.
juce::MemoryBlock randomBytes (size_t size, juce::int64 seed = 1)
{
    juce::MemoryBlock data (size);
    juce::Random (seed).fillBitsRandomly (data.getData(), data.getSize());
    return data;
}

// The result of loadFileAsData is ignored, so a file that can't be read shows up as a mismatch
// against the expected data.
juce::MemoryBlock contentsOf (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return data;
}

// Writes a body file for the host and returns its path as a JSON text.
juce::String bodyFile (const juce::File& dir, const juce::String& name, const juce::MemoryBlock& data)
{
    // Tests call this with the same name more than once; each call overwrites the file.
    const auto file = dir.getChildFile (name);
    file.replaceWithData (data.getData(), data.getSize());
    // JSON::toString quotes and escapes the path so it can be spliced directly into a host script.
    return juce::JSON::toString (file.getFullPathName());
}
} // namespace

TEST (Download, StreamsTheArchiveWithProgress)
{
    TempFolder files;
    const auto releaseDir = files.dir.getChildFile ("release");
    releaseDir.createDirectory();
    // 300000 is not a multiple of 65536, so the last chunk is short and the final fraction must
    // still land on 1.
    const auto data = randomBytes (300000);
    releaseDir.getChildFile ("Kelvo-Linux.zip").replaceWithData (data.getData(), data.getSize());

    ReleaseHost host (releaseDir, "v1.5.0");
    const auto release = releaseAt (host.url ("/download/Kelvo-Linux.zip"), 300000, juce::SHA256 (data).toHexString());

    // The folder does not exist yet; it is made, with the ones above it.
    const auto target = files.dir.getChildFile ("install/.kelvo-update/Kelvo-Linux.zip");
    Recorder progress;
    const auto result = download (release, target, progress.callback());

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_TRUE (contentsOf (target) == data);
    EXPECT_TRUE (verify (release, target).wasOk());

    // One call per 65536-byte chunk, growing, ending at exactly 1.
    ASSERT_EQ (progress.calls.size(), 5u);
    // 300000 / 65536 gives four full chunks plus 37856 bytes, hence five calls at 65536, 131072,
    // 196608, 262144 and 300000 bytes; strictly growing rules out a repeated report.
    for (size_t i = 1; i < progress.calls.size(); ++i)
        EXPECT_GT (progress.calls[i], progress.calls[i - 1]);
    EXPECT_DOUBLE_EQ (progress.calls.front(), 65536.0 / 300000.0);
    EXPECT_DOUBLE_EQ (progress.calls.back(), 1.0);

    // Exactly one request: a successful download makes no retry or extra probe.
    const auto requests = host.requests();
    ASSERT_EQ (requests.size(), 1);
    EXPECT_EQ (requests[0]["method"].toString(), "GET");
    EXPECT_EQ (requests[0]["headers"]["User-Agent"].toString(), "Kelvo-Patcher");
    EXPECT_EQ (requests[0]["headers"]["Accept"].toString(), "application/octet-stream");
}

TEST (Download, FailedRequestsNameTheAssetAndLeaveNoFile)
{
    // An empty message means the case is expected to succeed and leave the served body in the
    // target.
    struct Case { const char* what; juce::String response; juce::String message; };
    const Case cases[] = {
        { "404", R"({"status":404,"body":"Not Found"})", "Couldn't download Kelvo-Linux.zip (HTTP 404)." },
        { "403", R"({"status":403,"body":""})", "Couldn't download Kelvo-Linux.zip (HTTP 403)." },
        { "500", R"({"status":500,"body":"err","length":false})", "Couldn't download Kelvo-Linux.zip (HTTP 500)." },
        { "502", R"({"status":502})", "Couldn't download Kelvo-Linux.zip (HTTP 502)." },
        { "redirect to a 404", R"({"redirect":"/missing"})", "Couldn't download Kelvo-Linux.zip (HTTP 404)." },
        { "ten redirects", R"({"redirect":"/r1"})", "" },
        { "eleven redirects", R"({"redirect":"/r0"})", "Couldn't download Kelvo-Linux.zip." },
        { "connection dropped", R"({"hangup":true})", "Couldn't download Kelvo-Linux.zip." },
        { "redirect to a closed port", "{\"redirect\":\"http://127.0.0.1:" + juce::String (closedPort()) + "/a\"}",
          "Couldn't reach 127.0.0.1 to download Kelvo 1.5.0: the connection was refused." },
        { "redirect to a host that hangs up", R"({"redirect":"/gone"})", "Couldn't download Kelvo-Linux.zip." },
    };

    TempFolder files;
    ReleaseHost host;
    juce::String hops;
    // Builds /r0 to /r9, each redirecting to the next, with /r10 serving the body. Traced: /asset
    // to /r1 then on to /r10 is ten hops and is followed; /asset to /r0 adds one more, eleven
    // hops, which fails with the message that carries no status.
    for (int i = 0; i < 10; ++i)
        hops << "\"/r" << i << "\":{\"redirect\":\"/r" << (i + 1) << "\"},";
    hops << R"("/r10":{"body":"archive"},"/missing":{"status":404},"/gone":{"hangup":true})";

    const auto target = files.dir.getChildFile ("Kelvo-Linux.zip");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Rescripted for each case, with the shared hop table appended after the case's own /asset
        // reply.
        host.script ("{\"/asset\":" + c.response + "," + hops + "}");

        // A file left from an earlier attempt goes first, whatever the outcome.
        EXPECT_TRUE (target.replaceWithText ("left over"));
        const auto result = download (releaseAt (host.url ("/asset")), target, {});

        EXPECT_EQ (result.getErrorMessage(), c.message);
        if (c.message.isEmpty())
            EXPECT_EQ (target.loadFileAsString(), "archive");
        else
            EXPECT_FALSE (target.exists());
    }

    // Asked for directly, with no redirect, a refused connection gets the same wording as the
    // redirected case.
    const auto refused = download (releaseAt ("http://127.0.0.1:" + juce::String (closedPort()) + "/asset"), target, {});
    EXPECT_EQ (refused.getErrorMessage(), "Couldn't reach 127.0.0.1 to download Kelvo 1.5.0: the connection was refused.");
    EXPECT_FALSE (target.exists());
}

TEST (Download, SpeaksOnlyHttpAndHttpsOnEveryHop)
{
    TempFolder files;
    SilentListener listener;
    ReleaseHost host;
    const auto target = files.dir.getChildFile ("Kelvo-Linux.zip");
    const auto at = "127.0.0.1:" + juce::String (listener.port());

    // Should a connection be made after all, a silent peer fails the case in
    // a second instead of holding it for the default 20.
    DownloadPacing quickToGiveUp;
    quickToGiveUp.pausesMs = {};
    quickToGiveUp.stallSeconds = 1;

    // Each one asked for directly, and reached through a redirect from the host.
    const juce::String addresses[] {
        "gopher://" + at + "/_HELO%20kelvo%0D%0AMAIL%20FROM%3A%3Cx%3E%0D%0A",
        "dict://" + at + "/d:kelvo",
        "telnet://" + at + "/",
        "ftp://" + at + "/Kelvo-Linux.zip",
        "file:///etc/hostname",
        "FILE:///etc/hostname",
        juce::URL (files.dir.getChildFile ("archive.zip")).toString (false),
    };
    // The local archive exists, so refusing its file URL can't be put down to a missing file.
    files.dir.getChildFile ("archive.zip").replaceWithText ("a local archive");

    for (const auto& address : addresses)
    {
        // Each address is tried once as the release URL and once as the target of a redirect from
        // the HTTP host.
        for (const bool redirected : { false, true })
        {
            SCOPED_TRACE (address + (redirected ? " after a redirect" : ""));
            host.script ("{\"/asset\":{\"redirect\":" + juce::JSON::toString (address) + "}}");

            EXPECT_TRUE (target.replaceWithText ("left over"));
            const auto result = download (releaseAt (redirected ? host.url ("/asset") : address), target, {}, quickToGiveUp);

            EXPECT_EQ (result.getErrorMessage(), "Couldn't download Kelvo-Linux.zip.");
            EXPECT_FALSE (target.exists());
            // The listener must see no connection, so the scheme is refused before any socket is
            // opened.
            EXPECT_FALSE (listener.hasBeenConnectedTo (50));
        }
    }

    // The same host in HTTP goes on working.
    host.script (R"({"/asset":{"redirect":"{{base}}/archive"},"/archive":{"body":"archive"}})");
    // Refusing other schemes must not break an ordinary HTTP redirect on the same host.
    EXPECT_TRUE (download (releaseAt (host.url ("/asset")), target, {}).wasOk());
    EXPECT_EQ (target.loadFileAsString(), "archive");
}

TEST (Download, WithOrWithoutALengthTheWholeFileArrivesWithItsProgress)
{
    TempFolder files;
    ReleaseHost host;
    const auto data = randomBytes (150000, 3);
    const auto sha = juce::SHA256 (data).toHexString();
    // All three paths share one body file; /nolen sends no Content-Length, /chunked uses chunked
    // encoding in 10000-byte pieces, and /empty replies with nothing.
    host.script (R"({"/len":{"body_file":)" + bodyFile (files.dir, "body", data) + R"(},)"
                 R"("/nolen":{"length":false,"body_file":)" + bodyFile (files.dir, "body", data) + R"(},)"
                 R"("/chunked":{"chunked":true,"chunk_size":10000,"body_file":)" + bodyFile (files.dir, "body", data) + R"(},)"
                 R"("/empty":{"body":""}})");
    const auto target = files.dir.getChildFile ("out/Kelvo-Linux.zip");

    {
        SCOPED_TRACE ("no published size: the reply's length is expected");
        Recorder progress;
        ASSERT_TRUE (download (releaseAt (host.url ("/len")), target, progress.callback()).wasOk());
        ASSERT_FALSE (progress.calls.empty());
        EXPECT_DOUBLE_EQ (progress.calls.back(), 1.0);
        EXPECT_TRUE (contentsOf (target) == data);
    }

    // With neither a published size nor a reply length there is no total to divide by, so the
    // callback must never run.
    for (const auto* path : { "/nolen", "/chunked" })
    {
        SCOPED_TRACE (std::string ("no size and no length: no progress at all, only the digest to check, ") + path);
        Recorder progress;
        progress.stopAtCall = 1; // would cancel if it were ever called
        const auto release = releaseAt (host.url (path), 0, sha);
        ASSERT_TRUE (download (release, target, progress.callback()).wasOk());
        EXPECT_TRUE (progress.calls.empty());
        EXPECT_TRUE (contentsOf (target) == data);
        EXPECT_TRUE (verify (release, target).wasOk());
        EXPECT_EQ (verify (releaseAt (host.url (path), 0, juce::String::repeatedString ("0", 64)), target).getErrorMessage(),
                   "The download doesn't match GitHub's checksum. Try again.");
    }

    {
        SCOPED_TRACE ("longer than published: stopped there");
        Recorder progress;
        // The 150000-byte body exceeds the published 100000, so the download stops there and no
        // reported fraction passes 1.
        const auto release = releaseAt (host.url ("/len"), 100000, sha);
        EXPECT_EQ (download (release, target, progress.callback()).getErrorMessage(),
                   "The download of Kelvo-Linux.zip was larger than published, so it was stopped.");
        for (const auto fraction : progress.calls)
            EXPECT_LE (fraction, 1.0);
        EXPECT_FALSE (target.exists());
    }

    {
        SCOPED_TRACE ("empty reply");
        Recorder progress;
        EXPECT_EQ (download (releaseAt (host.url ("/empty"), 10), target, progress.callback()).getErrorMessage(),
                   "The download was empty. Try again.");
        // Unlike other failures, the empty reply leaves a zero-byte file rather than none.
        EXPECT_TRUE (target.existsAsFile());
        EXPECT_EQ (target.getSize(), 0);
        EXPECT_TRUE (progress.calls.empty());
    }

}

// An archive is taken byte for byte as published: no compression is asked
// for, and a reply labelled gzip is not decoded.
TEST (Download, FilesAreTakenAsPublishedWhateverTheirLabel)
{
    TempFolder files;
    ReleaseHost host;
    juce::MemoryOutputStream gzipped;
    {
        // The inner scope destroys the compressor, which flushes the gzip stream before
        // getMemoryBlock reads it.
        juce::GZIPCompressorOutputStream zipper (gzipped, 9, juce::GZIPCompressorOutputStream::windowBitsGZIP);
        zipper << "an archive's bytes";
    }
    const auto published = gzipped.getMemoryBlock();
    host.script (R"({"/asset":{"headers":{"Content-Encoding":"gzip"},"body_file":)" + bodyFile (files.dir, "body", published) + "}}");
    const auto target = files.dir.getChildFile ("Kelvo-Linux.zip");

    const auto result = download (releaseAt (host.url ("/asset"), (juce::int64) published.getSize()), target, {});

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_TRUE (contentsOf (target) == published);
    // No compressed transfer is requested, so the gzip bytes arrive and are saved unchanged.
    EXPECT_FALSE (host.requests()[0]["headers"].hasProperty ("Accept-Encoding"));
}

TEST (Download, CancelStopsAndRemovesTheFile)
{
    TempFolder files;
    ReleaseHost host;
    // About 40 seconds of body at 16 KiB every 0.3 s: a cancel must not wait for it.
    host.script (R"({"/slow":{"body_size":2200000,"chunk_size":16384,"chunk_delay":0.3}})");
    const auto target = files.dir.getChildFile ("Kelvo-Linux.zip");

    // Cancels on the first progress call and on a later one, so both the start and the middle of
    // the body are covered.
    for (int stopAt : { 1, 2 })
    {
        Recorder progress;
        progress.stopAtCall = stopAt;
        const auto started = juce::Time::getMillisecondCounter();
        const auto result = download (releaseAt (host.url ("/slow"), 2200000), target, progress.callback());

        EXPECT_EQ (result.getErrorMessage(), "Cancelled.") << "at call " << stopAt;
        // The count equals stopAt, so no progress is reported once the callback has asked to stop.
        EXPECT_EQ ((int) progress.calls.size(), stopAt);
        EXPECT_FALSE (target.exists());
        // 20000 ms is about half the roughly 40-second body (2200000 / 16384 is about 134 chunks
        // at 0.3 s each).
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 20000u) << "the cancel waited for the whole body";
    }
}

TEST (Download, ReplyThatBreaksOffIsCaughtByTheSizeCheck)
{
    TempFolder files;
    ReleaseHost host;
    // 1 MB announced, the connection dropped after 300000 bytes.
    host.script (R"({"/broken":{"body_size":1000000,"break_after":300000,"chunk_size":50000,"chunk_delay":0.05}})");
    const auto target = files.dir.getChildFile ("Kelvo-Linux.zip");
    const auto release = releaseAt (host.url ("/broken"), 1000000);

    // Every request for the rest ends the same way (short pauses in between);
    // once the retries are spent, the short file is refused by verify.
    DownloadPacing quick;
    // Three 10 ms pauses keep the retries short.
    quick.pausesMs = { 10, 10, 10 };
    const auto result = download (release, target, {}, quick);

    // The download itself reports success; catching the short file is left to verify.
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    const auto onDisk = target.getSize();
    EXPECT_GT (onDisk, 0);
    EXPECT_LT (onDisk, 1000000);
    EXPECT_EQ (verify (release, target).getErrorMessage(),
               "The download was incomplete (" + juce::String (onDisk) + " of 1000000 bytes). Try again.");
}

TEST (Download, ATargetThatCannotBeWrittenIsNamedAndLeftAsItWas)
{
    TempFolder files;
    ReleaseHost host;
    host.script (R"({"/asset":{"body":"archive"}})");

    const auto folderInTheWay = files.dir.getChildFile ("Kelvo-Linux.zip");
    // Creating the child file makes Kelvo-Linux.zip a directory, so the target path can't be
    // written as a file.
    ASSERT_TRUE (folderInTheWay.getChildFile ("keep").create());
    EXPECT_EQ (download (releaseAt (host.url ("/asset")), folderInTheWay, {}).getErrorMessage(),
               "Couldn't write " + folderInTheWay.getFullPathName());
    // The directory's contents must survive the failed attempt.
    EXPECT_TRUE (folderInTheWay.getChildFile ("keep").existsAsFile());

    const auto fileAsParent = files.dir.getChildFile ("plain");
    ASSERT_TRUE (fileAsParent.replaceWithText ("x"));
    // Its parent is a regular file, so the folder above the target can't be created.
    const auto underAFile = fileAsParent.getChildFile ("Kelvo-Linux.zip");
    EXPECT_EQ (download (releaseAt (host.url ("/asset")), underAFile, {}).getErrorMessage(),
               "Couldn't write " + underAFile.getFullPathName());
}

// The file-size limit stands in for a full disk: writes past it fail with EFBIG.
TEST (Download, FullDiskIsReported)
{
    TempFolder files;
    ReleaseHost host;
    // 131172 is 131072 + 100: two 65536-byte chunks followed by a 100-byte tail.
    host.script (R"({"/asset":{"body_size":131172}})");

    struct Case { const char* what; rlim_t limit; };
    const Case cases[] = {
        { "a whole chunk fails", 100000 },
        { "only the buffered tail fails, at the final flush", 131072 + 50 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto target = files.dir.getChildFile ("Kelvo-Linux.zip");
        int fds[2];
        ASSERT_EQ (pipe (fds), 0);
        // The file-size limit is set in a forked child, so the test process keeps its own limit.
        const pid_t child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            close (fds[0]);
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // child.
            signal (SIGXFSZ, SIG_IGN);
            rlimit limit { c.limit, c.limit };
            setrlimit (RLIMIT_FSIZE, &limit);
            const auto result = download (releaseAt (host.url ("/asset")), target, {});
            const auto text = result.wasOk() ? juce::String ("ok") : result.getErrorMessage();
            // The outcome goes back through the pipe; _exit leaves without running the copied
            // process's exit handlers.
            [[maybe_unused]] auto written = write (fds[1], text.toRawUTF8(), text.getNumBytesAsUTF8());
            _exit (0);
        }

        close (fds[1]);
        pollfd p { fds[0], POLLIN, 0 };
        juce::String message;
        char buffer[512];
        // Reads until the child's exit closes the pipe, or until 30 s pass with nothing to read.
        while (poll (&p, 1, 30000) > 0)
        {
            const auto n = read (fds[0], buffer, sizeof (buffer));
            if (n <= 0)
                break;
            message += juce::String::fromUTF8 (buffer, (int) n);
        }
        close (fds[0]);
        // Ends the child if it is still running after a timeout, then reaps it.
        kill (child, SIGKILL);
        waitpid (child, nullptr, 0);

        EXPECT_EQ (message, "Couldn't write the download (is the disk full?).") << c.what;
        // Nothing may be written past the limit in either case.
        EXPECT_LE (target.getSize(), (juce::int64) c.limit) << c.what;
    }
}

TEST (Verify, AcceptsOnlyThePublishedSizeAndDigest)
{
    TempFolder files;
    const auto data = randomBytes (1048576, 9);
    const auto file = files.dir.getChildFile ("Kelvo-Linux.zip");
    ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
    const auto missing = files.dir.getChildFile ("missing.zip");
    const auto sha = juce::SHA256 (data).toHexString();

    // The digest as published in capitals, through the lookup.
    Release published;
    // The asset digest carries a SHA256: prefix and an upper-case hex value, so this checks that
    // parseRelease and verify together accept that form.
    ASSERT_TRUE (parseRelease (juce::JSON::parse (R"({"tag_name":"v1","assets":[{"name":"Kelvo-Linux.zip",)"
                                                  R"("browser_download_url":"u","size":1048576,"digest":"SHA256:)"
                                                  + sha.toUpperCase() + "\"}]}"),
                               "Linux", published).wasOk());

    struct Case { const char* what; Release release; juce::File target; juce::String message; };
    const Case cases[] = {
        { "size and digest match", releaseAt ("u", 1048576, sha), file, "" },
        { "upper-case digest from the reply", published, file, "" },
        { "size only", releaseAt ("u", 1048576), file, "" },
        { "digest only", releaseAt ("u", 0, sha), file, "" },
        { "neither, nothing read", releaseAt ("u"), missing, "" },
        { "shorter than published", releaseAt ("u", 2097152, sha), file,
          "The download was incomplete (1048576 of 2097152 bytes). Try again." },
        { "missing with a size", releaseAt ("u", 10), missing, "The download was incomplete (0 of 10 bytes). Try again." },
        { "wrong digest", releaseAt ("u", 1048576, sha.replaceSection (0, 1, sha[0] == 'a' ? "b" : "a")), file,
          "The download doesn't match GitHub's checksum. Try again." },
        { "digest with a trailing space", releaseAt ("u", 1048576, sha + " "), file,
          "The download doesn't match GitHub's checksum. Try again." },
        { "missing with a digest only", releaseAt ("u", 0, sha), missing,
          "The download doesn't match GitHub's checksum. Try again." },
    };

    for (const auto& c : cases)
        EXPECT_EQ (verify (c.release, c.target).getErrorMessage(), c.message) << c.what;

    // A file that cannot be read never matches, not even the digest of no data.
    const auto emptyDigest = juce::SHA256 (juce::MemoryBlock()).toHexString();
    // A directory is passed as the file, so nothing can be read from it.
    EXPECT_EQ (verify (releaseAt ("u", 0, emptyDigest), files.dir).getErrorMessage(),
               "The download doesn't match GitHub's checksum. Try again.");
}
