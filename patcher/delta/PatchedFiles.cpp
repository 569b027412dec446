#include "PatchedFiles.h"
#include "BinaryPatch.h"
#include "DeltaFrames.h"
#include "FileBuffers.h"
#include "InstalledFiles.h"
#include "NewFile.h"
#include "RebuildFailures.h"

#include <cerrno>

namespace kelvo::updater
{

namespace
{
    // The binary patch makes the file front to back: what it has made so far
    // goes on to the file as it reports it, and the rest at the end. Made
    // through a ring, it goes on once the thread that writes behind has taken
    // what the patch will write over next.
    DeltaOutcome applyDiff (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt, const char* old,
                            BinaryPatchOutput output, NewFile& out)
    {
        const BinaryPatchSource source { work.job.delta, frameAt, entry.payloadBytes };
        const bool throughRing = output.size < entry.size;
        MadeSoFar made { work };
        bool writeFailedOn = false;
        const auto passOn = [&] (std::uint64_t upTo)
        {
            const auto* from = throughRing ? nullptr : output.bytes + out.written;
            const auto mustBeTaken = upTo + binaryPatchReach > output.size ? upTo + binaryPatchReach - output.size : 0;
            writeFailedOn = ! out.put (from, (size_t) (upTo - out.written))
                         || (throughRing && ! out.waitUntilTaken (mustBeTaken));
            return ! writeFailedOn && made.upTo (upTo);
        };
        const auto outcome = applyBinaryPatch (source, old, entry.oldSize, output, entry.size, passOn);

        if (writeFailedOn)
            return writeFailed (out.path, out.error);

        switch (outcome.failure)
        {
            case BinaryPatchFailure::none:      break;
            case BinaryPatchFailure::cancelled: return rebuildCancelled();
            case BinaryPatchFailure::damaged:   return deltaDamaged (outcome.reason);
        }

        if (! passOn (entry.size))
            return writeFailedOn ? writeFailed (out.path, out.error) : rebuildCancelled();

        return {};
    }

    // The size of the ring a patched entry is made through, 0 when it is made
    // in a buffer of its own size: a zstd frame refers back anywhere in what
    // it made, a binary patch only to the installed file.
    std::uint64_t ringFor (const DeltaEntry& entry)
    {
        return entry.method == DeltaMethod::diff && entry.size > ringBytes ? ringBytes : 0;
    }
} // namespace

DeltaOutcome makePatched (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt)
{
    const auto& job = work.job;
    Installed installed;

    if (const auto opened = openUsed (job, entry, installed); ! opened.succeeded())
        return opened;

    const FileBuffer old (entry.oldSize);

    if (old.bytes == nullptr)
        return notRebuilt (job.pathOf (entry), ENOMEM);

    InstalledBytes oldBytes (entry, old.bytes);

    if (const auto read = oldBytes.read (installed); ! read.succeeded())
        return read;

    // The installed file is read while the frame may still be on its way.
    if (! work.waitForDelta (frameAt + entry.payloadBytes))
        return rebuildCancelled();

    const auto ring = ringFor (entry);
    const auto bufferBytes = ring != 0 ? ring : entry.size;
    const FileBuffer rebuilt (bufferBytes);

    if (rebuilt.bytes == nullptr)
        return notRebuilt (job.pathOf (entry), ENOMEM);

    NewFile out (job.pathOf (entry));

    if (! out.fd.isOpen())
        return writeFailed (out.path, errno);

    // A ring is only ever emptied from behind.
    if (entry.size >= followedBytes || ring != 0)
        out.writeBehind (rebuilt.bytes, ring);

    const auto decoded = entry.method == DeltaMethod::diff
                           ? applyDiff (work, entry, frameAt, old.bytes, { rebuilt.bytes, bufferBytes }, out)
                           : decodePrefixed (work, entry, frameAt, old.bytes, rebuilt.bytes, out);

    if (decoded.failure == DeltaFailure::cancelled)
        return decoded;

    if (! oldBytes.unchanged())
        return installedChanged (entry.oldPath);

    return decoded.succeeded() ? finishFile (job, entry, out, rebuiltMismatch (entry.path)) : decoded;
}

} // namespace kelvo::updater
