// A download takes no more than was published, and no more than the disk has
// room for; and a cancel gets through however slowly the bytes come.

#include "DownloadHelpers.h"
#include "ReleaseHost.h"
#include "SmallDisk.h"

#include <Updater.h>

#include <gtest/gtest.h>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
constexpr juce::int64 mebibyte = 1024 * 1024;

juce::String tooLarge (const juce::String& asset)
{
    return "The download of " + asset + " was larger than published, so it was stopped.";
}

} // namespace

TEST (BoundedDownload, StopsAtWhatWasPublished)
{
    struct Case
    {
        const char* what;
        const char* reply;         // scripted for /asset
        juce::int64 published;     // the release's size, 0: none
        juce::int64 unpublishedLimit;
        juce::int64 kept;          // bytes of a download that is not stopped; 0: it is stopped
    };

    const Case cases[] {
        { "without end and without a length", R"({"endless":true})", mebibyte, 2 * mebibyte, 0 },
        { "without end, chunked", R"({"endless":true,"chunked":true})", mebibyte, 2 * mebibyte, 0 },
        { "declaring 4 GiB", R"({"endless":true,"length":4294967296})", mebibyte, 2 * mebibyte, 0 },
        { "declaring and sending one byte more", R"({"body_size":1048577})", mebibyte, 2 * mebibyte, 0 },
        { "nothing published, without end", R"({"endless":true})", 0, mebibyte, 0 },
        { "nothing published, declaring more than the ceiling", R"({"endless":true,"length":3145728})", 0, mebibyte, 0 },
        { "nothing published, the declared length is the bound", R"({"endless":true,"length":1048576})", 0, 2 * mebibyte, mebibyte },
        { "exactly what was published", R"({"body_size":1048576})", mebibyte, 2 * mebibyte, mebibyte },
    };

    TempFolder files;
    const auto target = files.dir.getChildFile ("staging/Kelvo-Linux.zip");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ReleaseHost host; // a new log of what was sent
        host.script (juce::String ("{\"/asset\":") + c.reply + "}");

        DownloadPacing pacing;
        pacing.unpublishedLimitBytes = c.unpublishedLimit;
        Recorder progress;
        const auto result = download (releaseAt (host.url ("/asset"), c.published), target, progress.callback(), pacing);

        if (c.kept == 0)
        {
            EXPECT_EQ (result.getErrorMessage(), tooLarge ("Kelvo-Linux.zip"));
            EXPECT_FALSE (target.exists());
        }
        else
        {
            EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
            EXPECT_EQ (target.getSize(), c.kept);
        }

        // No byte past the bound was counted, and the host was stopped soon
        // after it (what it sent beyond sat in the sockets' buffers).
        for (const auto fraction : progress.calls)
            EXPECT_LE (fraction, 1.0);

        const auto sent = host.bytesSentFor ("/asset");
        EXPECT_GE (sent, 0) << "the reply never ended";
        EXPECT_LT (sent, juce::jmax (c.published, c.unpublishedLimit) + 32 * mebibyte);
    }
}

// The disk holds 1 MiB, of which an update leaves 10 % free: a release of
// 4 MiB is refused before the host is asked for anything, one that fits is
// downloaded.
TEST (BoundedDownload, TooLittleSpaceIsRefusedBeforeTheFirstByte)
{
    TempFolder files;
    SmallDisk disk (files.dir.getChildFile ("disk"), "1m");

    if (! disk.mounted)
        GTEST_SKIP() << "can't mount a tmpfs here: " << disk.why;

    ReleaseHost host;
    host.script (R"({"/big":{"body_size":4194304},"/small":{"body_size":524288}})");
    const auto target = disk.folder.getChildFile (".kelvo-update/Kelvo-Linux.zip");

    Recorder progress;
    EXPECT_EQ (download (releaseAt (host.url ("/big"), 4 * mebibyte), target, progress.callback()).getErrorMessage(),
               "There isn't enough space on the disk for the download: it needs 4.0 MB and 921.6 KB are free.");
    EXPECT_TRUE (host.requests().isEmpty());
    EXPECT_TRUE (progress.calls.empty());
    EXPECT_FALSE (target.exists());

    EXPECT_TRUE (download (releaseAt (host.url ("/small"), 512 * 1024), target, {}).wasOk());
    EXPECT_EQ (target.getSize(), 512 * 1024);
}

// The caller asks to cancel 1.5 s in, while the host sends a byte now and then
// or nothing at all: the download ends within a second of it.
TEST (BoundedDownload, CancelGetsThroughATrickle)
{
    struct Case { const char* what; const char* reply; juce::int64 published; };
    const Case cases[] {
        { "a byte every 50 ms", R"({"body_size":1000000,"chunk_size":1,"chunk_delay":0.05})", 1000000 },
        { "a byte every 50 ms, no size and no length", R"({"body_size":1000000,"length":false,"chunk_size":1,"chunk_delay":0.05})", 0 },
        { "no reply yet", R"({"delay":60,"body":"late"})", 4 },
        { "silent after the first chunk", R"({"body_size":1000000,"break_after":70000,"stall":60})", 1000000 },
    };

    TempFolder files;
    const auto target = files.dir.getChildFile ("Kelvo-Linux.zip");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ReleaseHost host;
        host.script (juce::String ("{\"/asset\":") + c.reply + "}");

        const auto cancelAt = juce::Time::getMillisecondCounter() + 1500;
        const auto result = download (releaseAt (host.url ("/asset"), c.published), target,
                                      [cancelAt] (double) { return juce::Time::getMillisecondCounter() < cancelAt; });
        const auto ended = juce::Time::getMillisecondCounter();

        EXPECT_EQ (result.getErrorMessage(), "Cancelled.");
        EXPECT_LT (ended - cancelAt, 1000u) << "the cancel took " << (int) (ended - cancelAt) << " ms";
        EXPECT_FALSE (target.exists());
    }
}
