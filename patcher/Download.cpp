#include "UpdaterInternal.h"

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <curl/curl.h>

namespace kelvo::updater
{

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
    // What became of the reply to the request under way.
    enum class Judgement
    {
        pending,       // no reply judged yet
        made,          // judged: its body is written, or it was an error page
        refusedAsRest  // it did not go on where the file stopped: the transfer ends
    };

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
            judgement = Judgement::made;
            curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);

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

            if (resumeFrom.value_or (0) > 0 && status == 200)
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
            if (judgement == Judgement::pending && ! judgeReply())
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

        // A cancelled download leaves nothing behind; a failed write leaves
        // what was written. Returns the failure that stopped the transfer.
        juce::Result stop()
        {
            if (cancelled)
            {
                out.reset();
                target.deleteFile();
            }

            return failure;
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
    juce::Result couldNotDownload (const Release& release, long status)
    {
        return juce::Result::fail ("Couldn't download " + release.assetName
                                   + (status >= 400 ? " (HTTP " + juce::String (status) + ")." : "."));
    }

    using CurlHandle = std::unique_ptr<CURL, decltype (&curl_easy_cleanup)>;
    using HeaderList = std::unique_ptr<curl_slist, decltype (&curl_slist_free_all)>;

    HeaderList requestHeaders()
    {
        HeaderList headers (nullptr, curl_slist_free_all);
        headers.reset (curl_slist_append (headers.release(), "User-Agent: Kelvo-Patcher"));
        headers.reset (curl_slist_append (headers.release(), "Accept: application/octet-stream"));
        return headers;
    }

    // 20 s to connect, and a reply that stays below 100 bytes a second for
    // 20 s (unless the caller says otherwise) counts as broken off.
    void configure (Transfer& transfer, curl_slist* headers, const DownloadPacing& pacing)
    {
        auto* curl = transfer.curl;
        curl_easy_setopt (curl, CURLOPT_URL, transfer.release.downloadUrl.toRawUTF8());
        curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt (curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
        curl_easy_setopt (curl, CURLOPT_LOW_SPEED_LIMIT, pacing.stallBytesPerSecond);
        curl_easy_setopt (curl, CURLOPT_LOW_SPEED_TIME, pacing.stallSeconds);
        curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
        // A large receive buffer means fewer, larger reads from the socket.
        curl_easy_setopt (curl, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, &Transfer::write);
        curl_easy_setopt (curl, CURLOPT_WRITEDATA, &transfer);
    }

    // Sends one request: the first asks for the whole file, each later one for
    // the rest from the byte reached. Every request starts from the original
    // address, so a redirect to a storage address that has expired meanwhile
    // is followed afresh.
    CURLcode sendRequest (Transfer& transfer, size_t resumptions)
    {
        if (resumptions == 0)
        {
            transfer.beginRequest (std::nullopt);
        }
        else
        {
            transfer.beginRequest (transfer.received);
            curl_easy_setopt (transfer.curl, CURLOPT_RANGE, (juce::String (transfer.received) + "-").toRawUTF8());
        }

        const auto outcome = curl_easy_perform (transfer.curl);
        curl_easy_getinfo (transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
        return outcome;
    }

    // Deals with the end of a request: a failure that ends the download, or
    // ok when the next step may follow.
    juce::Result settleRequest (Transfer& transfer, CURLcode outcome, size_t resumptions)
    {
        if (transfer.failure.failed())
            return transfer.stop();

        if (resumptions == 0 && transfer.out == nullptr)
        {
            // Nothing of a body arrived. No reply at all, or redirects without
            // end, is a request that failed. A local file has no status: only
            // the outcome tells whether it was read.
            if ((transfer.status == 0 && outcome != CURLE_OK) || transfer.status >= 400 || outcome == CURLE_TOO_MANY_REDIRECTS)
                return couldNotDownload (transfer.release, transfer.status);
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
    bool shouldResume (const Transfer& transfer, CURLcode outcome, size_t resumptions, const DownloadPacing& pacing)
    {
        const bool broken = outcome != CURLE_OK && outcome != CURLE_WRITE_ERROR && outcome != CURLE_TOO_MANY_REDIRECTS
                            && transfer.judgement != Judgement::refusedAsRest;
        const bool whole = transfer.expected > 0 && transfer.received >= transfer.expected;

        return broken && ! whole && resumptions < pacing.pausesMs.size();
    }

    // Requests the file, and its rest as often as the pacing allows.
    juce::Result requestAll (Transfer& transfer, const DownloadPacing& pacing)
    {
        for (size_t resumptions = 0;; ++resumptions)
        {
            const auto outcome = sendRequest (transfer, resumptions);
            const auto settled = settleRequest (transfer, outcome, resumptions);

            if (settled.failed())
                return settled;

            if (! shouldResume (transfer, outcome, resumptions, pacing))
                return juce::Result::ok();

            if (! transfer.pause (pacing.pausesMs[resumptions]))
                return transfer.stop();
        }
    }

    // What arrived is the download: the file is flushed and its size checked.
    juce::Result finishFile (Transfer& transfer)
    {
        // A reply that ended before its body began leaves an empty file.
        if (transfer.out == nullptr && ! transfer.open())
            return transfer.failure;

        transfer.out->flush();

        // The last bytes sat in the write buffer until now, and JUCE's flush
        // reports a short write nowhere, so the file's size has the last word.
        if (transfer.out->getStatus().failed() || transfer.target.getSize() != transfer.received)
            return juce::Result::fail ("Couldn't write the download (is the disk full?).");

        if (transfer.received == 0)
            return juce::Result::fail ("The download was empty. Try again.");

        return juce::Result::ok();
    }

    juce::Result downloadFile (const Release& release, const juce::File& target,
                               const std::function<bool (double)>& progress, const DownloadPacing& pacing)
    {
        target.getParentDirectory().createDirectory();
        target.deleteFile();

        initialiseCurlOnce();
        const CurlHandle curl (curl_easy_init(), curl_easy_cleanup);

        if (curl == nullptr)
            return couldNotDownload (release, 0);

        const auto headers = requestHeaders();
        Transfer transfer { curl.get(), release, target, progress };
        configure (transfer, headers.get(), pacing);

        const auto transferred = requestAll (transfer, pacing);
        return transferred.failed() ? transferred : finishFile (transfer);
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

    if (result.failed() || *pinnedReleaseKey() == 0 || release.signatureUrl.isEmpty())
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

} // namespace kelvo::updater
