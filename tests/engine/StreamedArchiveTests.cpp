// Tests an inner piece of the engine, prepareRelease, through EngineTesting.h.
// The archive of an update unpacked while it arrives: prepareRelease hands a
// .tar.gz to tar as its bytes come, and the tree it leaves is the one that
// unpacking the whole file leaves; a transfer that breaks off feeds tar where
// it stopped, one that starts over starts tar over; a download that fails its
// checks, a tar that fails half-way and a cancel leave no "unpacked" behind.
#include "Releases.h"
#include "ReleaseHost.h"

#include <Sha256.h>
#include <EngineTesting.h>

#include <optional>

namespace kelvo::test
{
namespace
{

const juce::String archiveName { "Kelvo-0.9.0-Linux.tar.gz" };

// A release of a few megabytes, most of it bytes that don't compress, so that
// the transfer takes many chunks.
std::vector<Item> release()
{
    return { file ("Kelvo-Linux/Kelvo", noise (31, 1500000), 0755), folder ("Kelvo-Linux/lib"),
             file ("Kelvo-Linux/lib/a.so", noise (32, 2500000), 0755), link ("Kelvo-Linux/lib/a.so.1", "a.so"),
             file ("Kelvo-Linux/readme.txt", "the new release\n") };
}

juce::String sha256Hex (const juce::File& f)
{
    juce::MemoryBlock bytes;
    f.loadFileAsData (bytes);
    const auto digest = updater::sha256Of (bytes.getData(), bytes.getSize());
    return digest ? juce::String::toHexString (digest->data(), (int) digest->size(), 0) : juce::String();
}

// What one prepareRelease recorded: its result and every status text.
struct Prepared
{
    juce::Result result = juce::Result::ok();
    juce::StringArray statuses;
};

// An archive on disk, served by a scripted host under /<folder>/<archiveName>;
// each list of replies is given out in turn per path, so every case takes a
// folder of its own.
struct Served
{
    explicit Served (const std::vector<Item>& items)
    {
        archive = pack (box.dir, "new", items, Packer::tar);
        bodyFile = juce::JSON::toString (archive.getFullPathName());
        staging.createDirectory();
    }

    // The archive as a reply: 64 KiB every `delay` seconds, with `extra` members.
    juce::String reply (const juce::String& extra = {}, const char* delay = "0.005") const
    {
        return "{\"body_file\":" + bodyFile + ",\"chunk_size\":65536,\"chunk_delay\":" + delay + extra + "}";
    }

    void serve (const juce::String& responses, const juce::String& folder = "a")
    {
        path = "/" + folder + "/" + archiveName;
        host.script ("{\"" + path + "\":" + responses + "}");
    }

    updater::Release published() const
    {
        updater::Release r;
        r.version = "0.9.0";
        r.tag = "v0.9.0";
        r.assetName = archiveName;
        r.downloadUrl = host.url (path);
        r.size = archive.getSize();
        r.sha256 = sha256Hex (archive);
        return r;
    }

    // prepareRelease without deltas; `cancelAbove` cancels once the fraction passes it.
    Prepared prepare (const updater::Release& r, std::optional<double> cancelAbove = std::nullopt) const
    {
        Prepared run;
        run.result = updater::prepareRelease (r, "0.8.0", box.dir, staging, [&] (const juce::String& status, double fraction)
        {
            if (status.isNotEmpty())
                run.statuses.add (status);

            return ! (cancelAbove.has_value() && fraction > *cancelAbove);
        });
        return run;
    }

    // The tree unpack() makes of the whole file.
    std::map<std::string, std::string> unpackedWhole() const
    {
        const auto whole = box.dir.getChildFile ("whole");
        EXPECT_TRUE (updater::unpack (archive, whole).wasOk());
        return treeListing (whole, Times::shown);
    }

    juce::File unpacked() const { return staging.getChildFile ("unpacked"); }

    juce::StringArray rangesAsked() const
    {
        juce::StringArray ranges;

        for (const auto& request : host.requests())
            ranges.add (request["headers"]["Range"].toString());

        return ranges;
    }

    TempFolder box;
    juce::File staging { box.dir.getChildFile (".kelvo-update") };
    juce::File archive;
    juce::String bodyFile;
    juce::String path;
    ReleaseHost host;
};

TEST (StreamedArchive, UnpacksTheSameTreeWhetherTheTransferRunsThroughBreaksOffOrStartsOver)
{
    struct Row
    {
        const char* name;
        const char* first;  // extra members of the first reply
        const char* second; // of the replies after it; nullptr: one reply only
        int requests;
    };

    Served served (release());
    const auto expected = served.unpackedWhole();

    for (const auto& row : { Row { "whole", "", nullptr, 1 },
                             Row { "resumed with a 206", ",\"ranges\":true,\"break_after\":393216", ",\"ranges\":true", 2 },
                             Row { "started over with a 200", ",\"break_after\":393216", "", 2 } })
    {
        SCOPED_TRACE (row.name);
        served.staging.deleteRecursively();
        served.staging.createDirectory();
        const auto requestsBefore = served.host.requests().size();
        served.serve (row.second == nullptr ? served.reply (row.first)
                                            : "[" + served.reply (row.first) + "," + served.reply (row.second) + "]",
                      juce::String (row.name).removeCharacters (" "));

        const auto run = served.prepare (served.published());
        ASSERT_TRUE (run.result.wasOk()) << run.result.getErrorMessage();
        EXPECT_EQ (run.statuses, juce::StringArray ({ "Checking the download...", "Unpacking..." }));
        EXPECT_EQ (treeListing (served.unpacked(), Times::shown), expected);

        // The second request asks for the rest, from where the first broke off.
        auto ranges = served.rangesAsked();
        ranges.removeRange (0, requestsBefore);
        ASSERT_EQ (ranges.size(), row.requests);
        EXPECT_EQ (ranges[0], "");

        if (row.requests == 2)
            EXPECT_TRUE (ranges[1].startsWith ("bytes=") && ranges[1] != "bytes=0-") << ranges[1];
    }
}

TEST (StreamedArchive, ADownloadThatFailsItsChecksLeavesNoUnpackedTree)
{
    struct Row
    {
        const char* name;
        std::function<void (updater::Release&)> misstate;
        const char* failure;
    };

    Served served (release());
    served.serve (served.reply());

    for (const auto& row : { Row { "another digest", [] (updater::Release& r) { r.sha256 = juce::String::repeatedString ("0", 64); },
                                   "The download doesn't match GitHub's checksum. Try again." },
                             Row { "a larger size", [] (updater::Release& r) { r.size += 1; },
                                   "The download was incomplete (" } })
    {
        SCOPED_TRACE (row.name);
        auto published = served.published();
        row.misstate (published);

        const auto run = served.prepare (published);
        EXPECT_TRUE (run.result.getErrorMessage().startsWith (row.failure)) << run.result.getErrorMessage();
        EXPECT_FALSE (served.unpacked().exists());
        EXPECT_FALSE (run.statuses.contains ("Unpacking..."));
    }
}

TEST (StreamedArchive, ATarThatFailsHalfWayStopsTheTransferWithItsSentence)
{
    // Damaged deflate data from an eighth of the way in: gzip keeps the
    // noise in stored blocks, and the next block's header read from these
    // bytes names no block type, so gzip, and with it tar, fails there.
    Served served (release());
    juce::MemoryBlock bytes;
    served.archive.loadFileAsData (bytes);
    const auto size = bytes.getSize();

    for (size_t i = size / 8; i < size; ++i)
        bytes[i] = (char) 0xff;

    ASSERT_TRUE (served.archive.replaceWithData (bytes.getData(), size));
    const auto tarSaid = updater::unpack (served.archive, served.box.dir.getChildFile ("whole")).getErrorMessage();
    ASSERT_TRUE (tarSaid.startsWith ("tar failed: ")) << tarSaid;

    served.serve (served.reply ({}, "0.02"));
    const auto run = served.prepare (served.published());

    EXPECT_EQ (run.result.getErrorMessage(), tarSaid);
    EXPECT_FALSE (served.unpacked().exists());
    EXPECT_TRUE (run.statuses.isEmpty()) << run.statuses.joinIntoString (" | ");
    const auto sent = served.host.bytesSentFor (served.path);
    EXPECT_GT (sent, 0);
    EXPECT_LT (sent, (juce::int64) size * 3 / 4);
}

TEST (StreamedArchive, ACancelMidStreamLeavesNoUnpackedTree)
{
    Served served (release());
    served.serve (served.reply());

    const auto run = served.prepare (served.published(), 0.3);
    EXPECT_EQ (run.result.getErrorMessage(), "Cancelled.");
    EXPECT_FALSE (served.unpacked().exists());
    EXPECT_FALSE (served.staging.getChildFile (archiveName).exists());
}

} // namespace
} // namespace kelvo::test
