#include "Prepare.h"
#include "Download.h"
#include "Verification.h"
#include "Names.h"
#include "Delta.h"
#include "Installation.h"
#include "Sha256.h"
#include "RemoveTree.h"

#include <optional>

namespace kelvo::updater
{

//==============================================================================
// Bringing a release into the staging folder: from a delta when one fits the
// installation, else (or when it turns out not to fit) from the archive.

namespace
{
    // A download is stored under the asset's published name; a name that
    // carries a path separator must not place it outside the staging folder.
    juce::File downloadFileIn (const juce::File& staging, const juce::String& assetName)
    {
        return childNamed (staging, assetName.removeCharacters ("/\\"));
    }

    // A download has served once it is checked and unpacked (or rebuilt
    // from): it goes, with its signature, before the install makes the
    // release durable, so that the install's sync never writes out bytes that
    // are thrown away a moment later. Only a download that passed goes; one
    // that failed is left to the staging folder's removal as before.
    void discardDownload (const juce::File& file)
    {
        file.deleteFile();
        signatureFileFor (file).deleteFile();
    }

    // Passes reports on and remembers whether the caller asked to stop, so
    // that a cancel is never taken for a delta that does not fit.
    struct Reporter
    {
        const UpdateProgress& progress;
        bool cancelled = false;

        bool operator() (const juce::String& status, const TransferProgress& now)
        {
            if (progress && ! progress (status, now))
                cancelled = true;

            return ! cancelled;
        }

        bool operator() (const juce::String& status, double fraction)
        {
            return (*this) (status, TransferProgress { fraction });
        }

        // A transfer's fraction placed between `from` and `to`, its bytes passed on.
        DownloadProgress transferSpan (double from, double to)
        {
            return [this, from, to] (const TransferProgress& now)
            {
                return (*this) ({}, TransferProgress { from + now.fraction * (to - from), now.bytesDone, now.bytesTotal });
            };
        }

        // A rebuild's fraction placed between `from` and `to`.
        std::function<bool (double)> span (double from, double to)
        {
            return [this, from, to] (double fraction) { return (*this) ({}, from + fraction * (to - from)); };
        }
    };

    enum class DeltaEnd
    {
        prepared, // "unpacked" holds the new release
        stop,     // cancelled, or staging can't be written: the archive would fare no better
        fallBack  // the delta does not fit: go on with the archive
    };

    struct DeltaAttempt
    {
        DeltaEnd end;
        juce::Result result;
    };

    // The SHA-256 of a download's bytes as a sink takes them, from its last
    // restart on.
    struct RunningDigest
    {
        std::optional<Sha256> digest;

        void restart() { digest.emplace(); }
        void add (const char* data, size_t size) { digest->add (data, size); }

        // As lower-case hex; empty when there is none.
        juce::String hex()
        {
            return hexOfDigest (digest.has_value() ? digest->finish() : std::nullopt);
        }
    };

    // The delta's bytes, as they are written: into a running SHA-256, and on
    // to the rebuild, which makes each file once its frame is in the file.
    // Both start again when the transfer starts over. Nothing of the rebuilt
    // tree counts until the size, digest and signature pass.
    struct StreamedDelta : DownloadSink
    {
        StreamedDelta (const juce::File& deltaFile, juce::int64 deltaBytes, const juce::File& root, const juce::File& into,
                       const juce::String& releaseVersion)
            : file (deltaFile), bytes ((std::uint64_t) deltaBytes), installRoot (root), unpacked (into), version (releaseVersion) {}

        const juce::File file;
        const std::uint64_t bytes;
        const juce::File installRoot, unpacked;
        const juce::String version;
        RunningDigest digest;
        std::optional<DeltaRebuild> rebuild;
        std::uint64_t taken = 0;

        juce::Result restart() override
        {
            rebuild.reset();
            digest.restart();
            taken = 0;
            rebuild.emplace (file, bytes, installRoot, unpacked, version);
            return juce::Result::ok();
        }

        // A rebuild that failed already stops the transfer: the delta does
        // not fit, whatever else arrives.
        juce::Result take (const char* data, size_t size, const std::function<bool()>&) override
        {
            digest.add (data, size);
            taken += size;
            rebuild->arrived (taken);
            return failureSoFar().result();
        }

        DeltaOutcome failureSoFar() const
        {
            return rebuild.has_value() ? rebuild->failureSoFar() : DeltaOutcome();
        }

        // Once the whole delta has passed its checks.
        DeltaOutcome finish (const std::function<bool (double)>& progress)
        {
            if (! rebuild.has_value())
                return { DeltaFailure::damaged, "The delta file is damaged (it can't be read)." };

            rebuild->arrived (bytes);
            return rebuild->finish (progress);
        }

        void abandon()
        {
            if (rebuild.has_value())
                rebuild->abandon();
        }
    };

    // The delta is downloaded and rebuilt from at once; its size, digest and
    // signature are checked before the rebuild is waited for.
    DeltaAttempt prepareFromDelta (const Release& release, const DeltaAsset& delta, const juce::File& installRoot,
                                   const juce::File& staging, Reporter& report)
    {
        const auto asset = deltaOf (release, delta);
        const auto file = downloadFileIn (staging, delta.name);
        const auto ended = [&report] (const juce::Result& result)
        {
            return DeltaAttempt { report.cancelled ? DeltaEnd::stop : DeltaEnd::fallBack, result };
        };
        const auto endedBy = [] (const DeltaOutcome& outcome)
        {
            return DeltaAttempt { stopsTheUpdate (outcome.failure) ? DeltaEnd::stop : DeltaEnd::fallBack, outcome.result() };
        };

        StreamedDelta stream (file, delta.size, installRoot, unpackedDirIn (staging), release.version);
        auto result = downloadInto (asset, file, report.transferSpan (0.0, 0.5), stream);

        if (result.failed())
        {
            const auto rebuildFailure = stream.failureSoFar();
            stream.abandon();
            return report.cancelled || rebuildFailure.succeeded() ? ended (result) : endedBy (rebuildFailure);
        }

        report ("Checking the download...", 0.52);

        if (const auto verified = verifyWithDigest (asset, file, stream.digest.hex()); verified.failed())
        {
            stream.abandon();
            return ended (verified);
        }

        report ("Rebuilding Kelvo " + release.version + " from the installed files...", 0.55);
        const auto outcome = stream.finish (report.span (0.55, 0.9));

        if (outcome.succeeded())
        {
            discardDownload (file);
            return { DeltaEnd::prepared, juce::Result::ok() };
        }

        return endedBy (outcome);
    }

    // Deletes what is inside `folder` (links themselves, not their targets);
    // the folder stays.
    void emptyFolder (const juce::File& folder)
    {
        for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                        juce::File::FollowSymlinks::no))
        {
            if (child.isDirectory() && ! child.isSymbolicLink())
                removeTree (child);
            else
                child.deleteFile();
        }
    }

    // The archive's bytes, as they are written: into a running SHA-256, and
    // on to tar. Both start again when the transfer starts over.
    struct StreamedArchive : DownloadSink
    {
        StreamedArchive (const juce::File& unpacked, const Release& release)
            : tar (unpacked, defaultTarTimeLimitMs, release.version, release.size) {}

        RunningDigest digest;
        TarStream tar;

        juce::Result restart() override
        {
            digest.restart();
            return tar.restart();
        }

        juce::Result take (const char* data, size_t size, const std::function<bool()>& stillWanted) override
        {
            digest.add (data, size);
            return tar.feed (data, size, stillWanted);
        }
    };

    // A .tar.gz unpacks as it arrives; nothing of it counts until the size,
    // digest and signature pass, and any failure leaves no "unpacked".
    juce::Result prepareFromStream (const Release& release, const juce::File& archive, const juce::File& unpacked,
                                    Reporter& report)
    {
        StreamedArchive stream (unpacked, release);
        const auto asset = archiveOf (release);
        auto result = downloadInto (asset, archive, report.transferSpan (0.0, 0.85), stream);

        if (result.wasOk())
        {
            report ("Checking the download...", 0.87);
            result = verifyWithDigest (asset, archive, stream.digest.hex());
        }

        if (result.wasOk())
        {
            report ("Unpacking...", 0.9);
            result = stream.tar.finish();
        }

        if (result.failed())
        {
            stream.tar.abandon();
            removeTree (unpacked);
        }
        else
        {
            discardDownload (archive);
        }

        return result;
    }

    juce::Result prepareFromArchive (const Release& release, const juce::File& staging, Reporter& report)
    {
        const auto archive = downloadFileIn (staging, release.assetName);
        const auto unpacked = unpackedDirIn (staging);

        if (archiveKindOf (archive.getFileName()) == ArchiveKind::tar)
            return prepareFromStream (release, archive, unpacked, report);

        auto result = download (release, archive, report.transferSpan (0.0, 0.85));

        if (result.wasOk())
        {
            report ("Checking the download...", 0.87);
            result = verify (release, archive);
        }

        if (result.wasOk())
        {
            report ("Unpacking...", 0.9);
            result = unpack (archive, unpacked, release.version);
        }

        if (result.wasOk())
            discardDownload (archive);

        return result;
    }
} // namespace

juce::String deltaFallbackStatus (const juce::String& why)
{
    return "The delta didn't fit, so the whole release is downloaded instead. " + why;
}

juce::Result prepareRelease (const Release& release, const juce::String& installedVersion,
                             const juce::File& installRoot, const juce::File& staging,
                             const UpdateProgress& progress)
{
    Reporter report { progress };

    if (const auto delta = deltaFor (release, installedVersion))
    {
        const auto attempt = prepareFromDelta (release, *delta, installRoot, staging, report);

        if (attempt.end != DeltaEnd::fallBack)
            return attempt.result;

        emptyFolder (staging);
        report (deltaFallbackStatus (attempt.result.getErrorMessage()), 0.0);
    }

    return prepareFromArchive (release, staging, report);
}

} // namespace kelvo::updater
