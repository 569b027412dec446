// Downloads whose connection breaks, stalls or comes back wrong: the engine
// asks for the rest of the file with a Range request, and the bytes on disk
// are always the original's, or a prefix of them that verify() refuses.

#include "DownloadHelpers.h"
#include "ReleaseHost.h"

#include <Updater.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
constexpr juce::int64 archiveSize = 1000000;

// Short waits, so that a test takes seconds; the stall limit is curl's
// smallest, one second below 100 bytes a second.
DownloadPacing quickPacing()
{
    DownloadPacing pacing;
    pacing.pausesMs = { 20, 40, 80 };
    pacing.stallSeconds = 1;
    return pacing;
}

class Resume : public ::testing::Test
{
protected:
    void SetUp() override
    {
        original.setSize ((size_t) archiveSize);
        juce::Random (7).fillBitsRandomly (original.getData(), original.getSize());
        const auto file = files.dir.getChildFile ("archive");
        ASSERT_TRUE (file.replaceWithData (original.getData(), original.getSize()));
        bodyFile = juce::JSON::toString (file.getFullPathName());
    }

    // The archive as a scripted reply: 50000 bytes every 20 ms, so that the
    // client has read what was sent before a connection is dropped.
    juce::String reply (const juce::String& extra = {}) const
    {
        return "{\"body_file\":" + bodyFile + ",\"chunk_size\":50000,\"chunk_delay\":0.02" + extra + "}";
    }

    juce::String dropped (const juce::String& extra = {}) const { return reply (",\"ranges\":true,\"break_after\":150000" + extra); }
    juce::String rest() const { return reply (",\"ranges\":true"); }

    juce::MemoryBlock onDisk() const
    {
        juce::MemoryBlock data;
        target.loadFileAsData (data);
        return data;
    }

    bool isPrefixOfOriginal (const juce::MemoryBlock& data) const
    {
        return data.getSize() <= original.getSize() && std::memcmp (data.getData(), original.getData(), data.getSize()) == 0;
    }

    // The Range header of each request for the archive, empty where there was none.
    static juce::StringArray rangesOf (const juce::Array<juce::var>& requests)
    {
        juce::StringArray ranges;
        for (const auto& r : requests)
            ranges.add (r["headers"]["Range"].toString());
        return ranges;
    }

    TempFolder files;
    juce::MemoryBlock original;
    juce::String bodyFile;
    juce::File target { files.dir.getChildFile ("out/Kelvo-Linux.zip") };
};

TEST_F (Resume, BrokenTransfersGoOnWhereTheyStopped)
{
    struct Case
    {
        const char* what;
        juce::String script;     // "/asset" is what the release points at
        int requests;            // requests for the archive the host should see
        bool complete;           // the whole file arrives; otherwise a prefix stays
        int restarts;            // times the file started over from byte 0
    };

    const Case cases[] = {
        { "dropped once", "{\"/asset\":[" + dropped() + "," + rest() + "]}", 2, true, 0 },
        { "dropped twice", "{\"/asset\":[" + dropped() + "," + dropped() + "," + rest() + "]}", 3, true, 0 },
        { "dropped three times", "{\"/asset\":[" + dropped() + "," + dropped() + "," + dropped() + "," + rest() + "]}", 4, true, 0 },
        { "dropped every time", "{\"/asset\":" + dropped() + "}", 4, false, 0 },
        { "stalled past the limit", "{\"/asset\":[" + dropped (",\"stall\":15") + "," + rest() + "]}", 2, true, 0 },
        { "host ignores Range", "{\"/asset\":[" + dropped() + "," + reply() + "]}", 2, true, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ReleaseHost host; // a new request log and a new count for the scripted lists
        host.script (c.script);
        const auto release = releaseAt (host.url ("/asset"), archiveSize);

        Recorder progress;
        const auto started = juce::Time::getMillisecondCounter();
        const auto result = download (release, target, progress.callback(), quickPacing());

        // A stall of 15 s ends by the one-second limit, not by the host.
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 10000u);
        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();

        const auto data = onDisk();
        const auto check = verify (release, target);

        if (c.complete)
        {
            EXPECT_TRUE (data == original);
            EXPECT_TRUE (check.wasOk()) << check.getErrorMessage();
            ASSERT_FALSE (progress.calls.empty());
            EXPECT_DOUBLE_EQ (progress.calls.back(), 1.0);
        }
        else
        {
            EXPECT_GT (data.getSize(), 150000u);
            EXPECT_LT (data.getSize(), (size_t) archiveSize);
            EXPECT_TRUE (isPrefixOfOriginal (data));
            EXPECT_EQ (check.getErrorMessage(), "The download was incomplete (" + juce::String ((juce::int64) data.getSize())
                                                    + " of 1000000 bytes). Try again.");
        }

        // Progress never goes back, except when the host sent the whole file again.
        EXPECT_EQ (progress.fallsBack(), c.restarts);

        // Every request carries the same headers; each one after the first
        // asks for the rest, from further on than the one before.
        const auto requests = host.requests();
        ASSERT_EQ (requests.size(), c.requests);
        const auto ranges = rangesOf (requests);
        EXPECT_EQ (ranges[0], "");
        juce::int64 last = 0;

        for (int i = 0; i < requests.size(); ++i)
        {
            EXPECT_EQ (requests[i]["path"].toString(), "/asset");
            EXPECT_EQ (requests[i]["headers"]["User-Agent"].toString(), "Kelvo-Patcher");
            EXPECT_EQ (requests[i]["headers"]["Accept"].toString(), "application/octet-stream");

            if (i > 0)
            {
                ASSERT_TRUE (ranges[i].startsWith ("bytes=") && ranges[i].endsWith ("-")) << ranges[i];
                const auto from = ranges[i].fromFirstOccurrenceOf ("=", false, false).getLargeIntValue();
                EXPECT_GT (from, last) << ranges[i];
                last = from;
            }
        }
    }
}

TEST_F (Resume, EveryRequestFollowsTheRedirectAfresh)
{
    // The storage address of the first attempt expires: asked again, it refuses.
    ReleaseHost host;
    host.script ("{\"/asset\":[{\"redirect\":\"/storage/1\"},{\"redirect\":\"/storage/2\"}],"
                 "\"/storage/1\":[" + dropped() + ",{\"status\":403,\"body\":\"expired\"}],"
                 "\"/storage/2\":" + rest() + "}");

    Recorder progress;
    const auto result = download (releaseAt (host.url ("/asset"), archiveSize), target, progress.callback(), quickPacing());

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_TRUE (onDisk() == original);
    EXPECT_EQ (progress.fallsBack(), 0);
    EXPECT_DOUBLE_EQ (progress.calls.back(), 1.0);

    const auto requests = host.requests();
    juce::StringArray paths;
    for (const auto& r : requests)
        paths.add (r["path"].toString());
    EXPECT_EQ (paths.joinIntoString (" "), "/asset /storage/1 /asset /storage/2");

    // The rest is asked for at both hops of the second attempt.
    const auto ranges = rangesOf (requests);
    EXPECT_EQ (ranges[0], "");
    EXPECT_EQ (ranges[1], "");
    EXPECT_TRUE (ranges[2].startsWith ("bytes=") && ranges[2] != "bytes=0-") << ranges[2];
    EXPECT_EQ (ranges[3], ranges[2]);
}

TEST_F (Resume, RepliesThatAreNotTheRestEndTheTransfer)
{
    struct Case { const char* what; juce::String second; };
    const Case cases[] = {
        { "206 from the wrong offset", reply (",\"ranges\":true,\"range_shift\":1000") },
        { "416", R"({"status":416,"body":""})" },
        { "503 with a body", R"({"status":503,"body":"busy"})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ReleaseHost host;
        host.script ("{\"/asset\":[" + dropped() + "," + c.second + "," + rest() + "]}");

        Recorder progress;
        const auto release = releaseAt (host.url ("/asset"), archiveSize);
        const auto result = download (release, target, progress.callback(), quickPacing());

        // What arrived before the break stays, nothing of the second reply is
        // written, and no third request is made: verify() finds the file short.
        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        const auto data = onDisk();
        EXPECT_GT (data.getSize(), 0u);
        EXPECT_LT (data.getSize(), (size_t) archiveSize);
        EXPECT_TRUE (isPrefixOfOriginal (data));
        EXPECT_EQ (host.requests().size(), 2);
        EXPECT_EQ (progress.fallsBack(), 0);
        ASSERT_FALSE (progress.calls.empty());
        EXPECT_DOUBLE_EQ (progress.calls.back(), (double) data.getSize() / (double) archiveSize);
        EXPECT_EQ (verify (release, target).getErrorMessage(),
                   "The download was incomplete (" + juce::String ((juce::int64) data.getSize()) + " of 1000000 bytes). Try again.");
    }
}

TEST_F (Resume, CancelDuringThePauseStopsAtOnce)
{
    ReleaseHost host;
    host.script ("{\"/asset\":[" + dropped() + "," + rest() + "]}");

    auto pacing = quickPacing();
    pacing.pausesMs = { 30000, 30000, 30000 };
    Recorder progress;
    progress.cancelOnRepeat = true;

    const auto started = juce::Time::getMillisecondCounter();
    const auto result = download (releaseAt (host.url ("/asset"), archiveSize), target, progress.callback(), pacing);

    EXPECT_EQ (result.getErrorMessage(), "Cancelled.");
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 10000u) << "the cancel waited for the pause";
    EXPECT_FALSE (target.exists());
    EXPECT_EQ (host.requests().size(), 1);

    // Growing up to the break, then the same fraction once more, in the pause.
    ASSERT_GE (progress.calls.size(), 3u);
    EXPECT_EQ (progress.fallsBack(), 0);
    EXPECT_EQ (progress.calls.back(), progress.calls[progress.calls.size() - 2]);
    EXPECT_LT (progress.calls.back(), 1.0);
}
} // namespace
