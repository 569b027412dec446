#include "Download.h"
#include "Verification.h"
#include "ReleaseKey.h"
#include "HttpClient.h"
#include "DiskRoom.h"
#include "HostRequests.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace kelvo::updater
{

//==============================================================================
// Download: one transfer, resumed where it broke off, bounded by the
// published size (verify, the checks after it, lives in Verification.cpp)

namespace
{
    // However slowly bytes come, the caller hears from the transfer at least
    // this often (with the fraction it saw last), so that a cancel gets through
    // within a second.
    constexpr juce::uint32 quietReportMs = 500;

    // A signature file is a few hundred bytes; no more than this of one is taken.
    constexpr juce::int64 signatureLimitBytes = 64 * 1024;

    // What became of the reply to the request under way.
    enum class Judgement
    {
        pending,       // no reply judged yet
        made,          // judged: its body is written, or it was an error page
        refusedAsRest  // it did not go on where the file stopped: the transfer ends
    };

    // What a transfer stopped on purpose leaves of the target.
    enum class Leftover
    {
        keep,  // what was written stays
        remove // nothing stays: a cancel, or more than was published
    };

    // One transfer of a published file, on the calling thread. The bytes go
    // from curl's receive buffer into one 64 KiB chunk and on to the file:
    // nothing is copied twice, and memory does not grow with the file.
    //
    // A transfer may take several requests: when the connection breaks or
    // stalls, the next one asks for the rest of the file with a Range header.
    struct Transfer : HttpReceiver
    {
        Transfer (HttpClient& client, const Asset& a, const juce::String& v, const juce::File& t,
                  const DownloadProgress& p, juce::int64 unpublishedLimit, DownloadSink* s)
            : http (client), asset (a), version (v), target (t), progress (p), ceiling (unpublishedLimit), sink (s)
        {
        }

        HttpClient& http;
        const Asset& asset;
        const juce::String& version; // the release's, empty for a signature
        const juce::File& target;
        const DownloadProgress& progress;
        const juce::int64 ceiling;
        DownloadSink* const sink; // takes the bytes too, when there is one
        bool sinkStarted = false;

        static constexpr size_t chunkSize = 65536;
        juce::HeapBlock<char> chunk { chunkSize };
        size_t filled = 0;

        std::unique_ptr<juce::FileOutputStream> out;
        juce::int64 expected = asset.size;
        juce::int64 limit = 0; // the most the file may hold, set with `expected`
        juce::int64 received = 0;
        long status = 0;
        HttpEnd lastEnd = HttpEnd::broken; // how the last request ended
        juce::uint32 lastReport = juce::Time::getMillisecondCounter();
        juce::Result failure = juce::Result::ok(); // set when the transfer was stopped on purpose
        Leftover leftover = Leftover::keep;

        // The request under way: the byte it asked to start at (none for the
        // first request, which asks for the whole file), and what was made of
        // its reply.
        std::optional<juce::int64> resumeFrom;
        Judgement judgement = Judgement::pending;

        void beginRequest (std::optional<juce::int64> from)
        {
            resumeFrom = from;
            judgement = Judgement::pending;
        }

        // Opens the target once the first reply's status is known, as a stream
        // would be. The file is bounded by the published size, else by the
        // length that reply declared (the whole file's, as it asked for all of
        // it), and never by more than the ceiling without a published size.
        bool open()
        {
            // Unbuffered: every chunk is in the file when the sink takes it.
            // The chunks are 64 KiB, so a buffer would save no system call.
            out = target.createOutputStream (0);

            if (out == nullptr)
            {
                failure = juce::Result::fail ("Couldn't write " + target.getFullPathName());
                return false;
            }

            const auto length = http.declaredLength();
            expected = asset.size > 0 ? asset.size : length;
            limit = asset.size > 0 ? asset.size : (length > 0 ? juce::jmin (length, ceiling) : ceiling);
            return true;
        }

        // Whether the reply is a 206 whose Content-Range starts at `offset`.
        bool continuesAt (juce::int64 offset) const
        {
            return status == 206
                && http.header ("Content-Range").trim().startsWithIgnoreCase ("bytes " + juce::String (offset) + "-");
        }

        // Decides what becomes of the body of the reply that has arrived. The
        // first request's body is written unless it is an error page. A later
        // request's body is written when it goes on at the byte asked for; a
        // whole file (200) replaces what was written; anything else is refused
        // and the transfer ends there. Returns false when nothing is written.
        bool judgeReply()
        {
            judgement = Judgement::made;
            status = http.status();

            if (! resumeFrom.has_value())
            {
                if (status >= 400)
                    return false;
            }
            else if (status != 200 && ! continuesAt (*resumeFrom))
            {
                judgement = Judgement::refusedAsRest;
                return false;
            }

            if (out == nullptr && ! open())
                return false;

            const bool startsOver = resumeFrom.value_or (0) > 0 && status == 200;

            if (startsOver)
            {
                received = 0;

                if (! out->setPosition (0) || out->truncate().failed())
                {
                    failure = juce::Result::fail ("Couldn't write the download (is the disk full?).");
                    return false;
                }
            }

            return (sinkStarted && ! startsOver) || restartSink();
        }

        // The file begins at byte 0, for the first time or again.
        bool restartSink()
        {
            if (sink == nullptr)
                return true;

            sinkStarted = true;

            if (const auto restarted = sink->restart(); restarted.failed())
            {
                failure = restarted;
                return false;
            }

            return true;
        }

        // The bytes just written go on to the sink. A cancel while it waits is
        // the transfer's own failure; any other is the sink's.
        bool passOnToSink (const char* data, size_t count)
        {
            if (sink == nullptr)
                return true;

            const auto taken = sink->take (data, count, [this] { return stillWanted(); });

            if (taken.failed() && failure.wasOk())
                failure = taken;

            return taken.wasOk();
        }

        // curl hands over whatever the network delivered; like a stream read,
        // the archive is passed on in whole 65536-byte chunks (the last may be
        // shorter), one progress call each. Not a byte past the bound is kept.
        // Returns false to stop the transfer.
        bool receive (const char* data, size_t count) override
        {
            if (judgement == Judgement::pending && ! judgeReply())
                return false;

            if (received + static_cast<juce::int64> (filled + count) > limit)
            {
                failure = juce::Result::fail ("The download of " + asset.name + " was larger than published, so it was stopped.");
                leftover = Leftover::remove;
                return false;
            }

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

        bool stillWanted() override
        {
            return juce::Time::getMillisecondCounter() - lastReport < quietReportMs || reportProgress();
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

            if (! passOnToSink (chunk.get(), count))
                return false;

            return expected <= 0 || reportProgress();
        }

        // Tells the caller how far the transfer is (0 while that is not
        // known); false when it cancelled.
        bool reportProgress()
        {
            lastReport = juce::Time::getMillisecondCounter();
            const auto fraction = expected > 0 ? static_cast<double> (received) / static_cast<double> (expected) : 0.0;

            // The bytes count what arrived, also what still waits in the chunk,
            // so that a slow transfer shows them move between two chunks.
            const auto arrived = received + static_cast<juce::int64> (filled);

            if (progress && ! progress (TransferProgress { fraction, arrived, juce::jmax (expected, juce::int64 (0)) }))
            {
                failure = juce::Result::fail ("Cancelled.");
                leftover = Leftover::remove;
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

        // A cancelled or oversized download leaves nothing behind; a failed
        // write leaves what was written. Returns the failure that stopped the
        // transfer.
        juce::Result stop()
        {
            if (leftover == Leftover::remove)
            {
                out.reset();
                target.deleteFile();
            }

            return failure;
        }
    };

    juce::Result couldNotDownload (const Asset& asset, long status)
    {
        return juce::Result::fail ("Couldn't download " + asset.name
                                   + (status >= 400 ? " (HTTP " + juce::String (status) + ")." : "."));
    }

    juce::String causeOf (Unreached why)
    {
        switch (why)
        {
            case Unreached::untrusted:   return "its certificate isn't trusted";
            case Unreached::unknownName: return "the name isn't known";
            case Unreached::refused:     break;
        }

        return "the connection was refused";
    }

    // "Couldn't reach <host> to download Kelvo <version>: <why>." (the asset's
    // name when there is no version: a signature's).
    juce::Result couldNotReach (const Asset& asset, const juce::String& version, const UnreachedHost& unreached)
    {
        const auto what = version.isNotEmpty() ? "Kelvo " + version : asset.name;
        return juce::Result::fail ("Couldn't reach " + unreached.host + " to download " + what + ": " + causeOf (unreached.why) + ".");
    }

    // 20 s to connect, and a reply that stays below 100 bytes a second for
    // 20 s (unless the caller says otherwise) counts as broken off.
    HttpRules downloadRules (const DownloadPacing& pacing)
    {
        HttpRules rules;
        rules.headers = { "User-Agent: Kelvo-Patcher", "Accept: application/octet-stream" };
        rules.maxRedirects = 10;
        rules.connectTimeoutMs = 20000;
        rules.stallBytesPerSecond = pacing.stallBytesPerSecond;
        rules.stallSeconds = pacing.stallSeconds;
        return rules;
    }

    // Sends one request: the first asks for the whole file, each later one for
    // the rest from the byte reached. Every request starts from the original
    // address, so a redirect to a storage address that has expired meanwhile
    // is followed afresh.
    HttpEnd sendRequest (Transfer& transfer, size_t resumptions)
    {
        const auto from = resumptions == 0 ? std::nullopt : std::optional<juce::int64> (transfer.received);
        transfer.beginRequest (from);

        const auto end = transfer.http.get (transfer.asset.downloadUrl, from, transfer);
        transfer.status = transfer.http.status();
        transfer.lastEnd = end;
        return end;
    }

    // Deals with the end of a request: a failure that ends the download, or
    // ok when the next step may follow.
    juce::Result settleRequest (Transfer& transfer, HttpEnd end, size_t resumptions)
    {
        if (transfer.failure.failed())
            return transfer.stop();

        // An address of another scheme, on any request, ends the download
        // (it is no break to retry); one that leaves https:// leaves nothing
        // of what came.
        if (end == HttpEnd::refusedAddress)
            return couldNotDownload (transfer.asset, 0);

        if (end == HttpEnd::leftHttps)
        {
            transfer.leftover = Leftover::remove;
            transfer.failure = juce::Result::fail (insecureDownloadSentence());
            return transfer.stop();
        }

        if (resumptions == 0 && transfer.out == nullptr)
        {
            // A host that could not be reached is named, with why.
            if (const auto unreached = transfer.http.unreachedHost();
                end == HttpEnd::unreachable && unreached.has_value() && unreached->host.isNotEmpty())
                return couldNotReach (transfer.asset, transfer.version, *unreached);

            // Nothing of a body arrived. No reply at all, or redirects without
            // end, is a request that failed.
            if ((transfer.status == 0 && end != HttpEnd::complete) || transfer.status >= 400 || end == HttpEnd::tooManyRedirects)
                return couldNotDownload (transfer.asset, transfer.status);
        }
        else if (transfer.judgement == Judgement::pending && transfer.status != 0)
        {
            // A later reply without a body (a 416, say) is judged all the same.
            transfer.judgeReply();

            if (transfer.failure.failed())
                return transfer.stop();
        }

        if (transfer.filled > 0 && ! transfer.passOnChunk())
            return transfer.stop();

        return juce::Result::ok();
    }

    // A reply that broke off or stalled is asked for again from where it
    // stopped, unless the whole file is here or the retries are spent; then
    // it ends like the end of the reply, and verify() finds a short file by
    // its size.
    bool shouldResume (const Transfer& transfer, HttpEnd end, size_t resumptions, const DownloadPacing& pacing)
    {
        const bool broken = end == HttpEnd::broken && transfer.judgement != Judgement::refusedAsRest;
        const bool whole = transfer.expected > 0 && transfer.received >= transfer.expected;

        return broken && ! whole && resumptions < pacing.pausesMs.size();
    }

    // Requests the file, and its rest as often as the pacing allows.
    juce::Result requestAll (Transfer& transfer, const DownloadPacing& pacing)
    {
        for (size_t resumptions = 0;; ++resumptions)
        {
            const auto end = sendRequest (transfer, resumptions);
            const auto settled = settleRequest (transfer, end, resumptions);

            if (settled.failed())
                return settled;

            if (! shouldResume (transfer, end, resumptions, pacing))
                return juce::Result::ok();

            if (! transfer.pause (pacing.pausesMs[resumptions]))
                return transfer.stop();
        }
    }

    // What arrived is the download: its size is checked.
    // A download is empty only when a reply came whole without a byte; when
    // none came at all (the last request broke off or was redirected
    // nowhere), nothing was downloaded.
    juce::Result finishFile (Transfer& transfer)
    {
        const bool repliedWhole = transfer.lastEnd == HttpEnd::complete && transfer.status >= 200 && transfer.status < 300;

        if (transfer.received == 0 && transfer.out == nullptr && ! repliedWhole)
            return couldNotDownload (transfer.asset, transfer.status);

        // A reply that ended before its body began leaves an empty file.
        if (transfer.out == nullptr && ! transfer.open())
            return transfer.failure;

        // The stream is unbuffered, so every byte is in the file already. It
        // is not flushed: JUCE's flush calls fsync, and the download is never
        // made durable, only checked and unpacked; a file cut short by a crash
        // is found by its size and digest when the download resumes. A short
        // write leaves the file's size short, so that has the last word.
        if (transfer.out->getStatus().failed() || transfer.target.getSize() != transfer.received)
            return juce::Result::fail ("Couldn't write the download (is the disk full?).");

        if (transfer.received == 0)
            return juce::Result::fail ("The download was empty. Try again.");

        return juce::Result::ok();
    }

    // The published size must fit in what the folder's file system has free
    // for this user beyond the reserve that an update leaves (DiskRoom.h);
    // checked before anything is asked of the host.
    juce::Result checkSpaceFor (juce::int64 size, const juce::File& folder)
    {
        const auto space = diskSpaceAt (folder);

        if (size <= 0 || ! space.has_value())
            return juce::Result::ok();

        const auto usable = juce::jmax ((juce::int64) 0, space->free - diskReserveFor (space->size));

        if (size <= usable)
            return juce::Result::ok();

        const auto [needed, available] = describeSizesApart (size, usable);
        return juce::Result::fail ("There isn't enough space on the disk for the download: it needs " + needed
                                   + " and " + available + " are free.");
    }

    juce::Result downloadFile (const Asset& asset, const juce::String& version, const juce::File& target,
                               const DownloadProgress& progress,
                               const DownloadPacing& pacing, juce::int64 unpublishedLimit, DownloadSink* sink = nullptr)
    {
        target.getParentDirectory().createDirectory();
        target.deleteFile();

        if (const auto space = checkSpaceFor (asset.size, target.getParentDirectory()); space.failed())
            return space;

        HttpClient http (downloadRules (pacing));

        if (! http.isReady())
            return couldNotDownload (asset, 0);

        Transfer transfer { http, asset, version, target, progress, unpublishedLimit, sink };
        const auto transferred = requestAll (transfer, pacing);
        return transferred.failed() ? transferred : finishFile (transfer);
    }

    // The file, with its bytes handed to `sink` too when there is one, then
    // its signature when a key is pinned.
    juce::Result downloadWithSignature (const ReleaseAsset& asset, const juce::File& target,
                                        const DownloadProgress& progress, const DownloadPacing& pacing,
                                        DownloadSink* sink)
    {
        // The archive's last progress is handed on while the signature arrives,
        // so the bar stays put and a cancel still gets through.
        TransferProgress last;
        DownloadProgress archiveProgress;

        if (progress)
            archiveProgress = [&] (const TransferProgress& now) { last = now; return progress (now); };

        auto result = downloadFile (asset.file, asset.version, target, archiveProgress, pacing,
                                    pacing.unpublishedLimitBytes, sink);

        if (result.failed() || *pinnedReleaseKey() == 0 || asset.signature.downloadUrl.isEmpty())
            return result;

        const auto signatureFile = signatureFileFor (target);

        bool cancelled = false;

        result = downloadFile (asset.signature, {}, signatureFile, [&] (const TransferProgress&)
        {
            cancelled = progress && ! progress (last);
            return ! cancelled;
        }, pacing, signatureLimitBytes);

        // A cancelled download leaves nothing behind.
        if (cancelled)
            target.deleteFile();

        return result;
    }

} // namespace

juce::Result download (const Release& release, const juce::File& target,
                       const DownloadProgress& progress)
{
    return download (release, target, progress, DownloadPacing {});
}

juce::Result download (const Release& release, const juce::File& target,
                       const DownloadProgress& progress, const DownloadPacing& pacing)
{
    return download (archiveOf (release), target, progress, pacing);
}

juce::Result download (const ReleaseAsset& asset, const juce::File& target,
                       const DownloadProgress& progress, const DownloadPacing& pacing)
{
    return downloadWithSignature (asset, target, progress, pacing, nullptr);
}

juce::Result downloadInto (const ReleaseAsset& asset, const juce::File& target,
                           const DownloadProgress& progress, DownloadSink& sink)
{
    return downloadWithSignature (asset, target, progress, DownloadPacing {}, &sink);
}

} // namespace kelvo::updater
