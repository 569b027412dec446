/*
 * Decodes one delta entry's zstd frame onto a NewFile, reading the delta a block at a time.
 * makeWhole waits until the delta holds the whole frame, then decodes through a block-sized output
 * buffer and finishes the file. decodePrefixed decodes straight into the caller's buffer of the
 * entry's full size, using the installed file as the prefix. Both reset and configure the worker's
 * decoder with prepareDecoder before calling the shared decodeFrame loop.
 */
#include "DeltaFrames.h"
#include "RebuildFailures.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_d_stableOutBuffer: decode into the file's own buffer
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kelvo::updater
{

namespace
{
    // toBuffer needs one buffer of entry.size that stays put across calls, as
    // ZSTD_d_stableOutBuffer requires; toFile reuses a single block.
    enum class Output { toBuffer, toFile };

    // Decodes the entry's frame into `buffer` (the whole file, stable) or a
    // block at a time; either way every byte made goes on to `out` as it
    // comes. The frame must end exactly where its bytes end and give exactly
    // the entry's size.
    DeltaOutcome decodeFrame (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt, Output output, char* buffer,
                              NewFile& out)
    {
        const bool toFile = output == Output::toFile;
        std::vector<char> input (fileBlockBytes), block (toFile ? fileBlockBytes : 0);
        ZSTD_outBuffer target { toFile ? block.data() : buffer, toFile ? block.size() : (size_t) entry.size, 0 };
        ZSTD_inBuffer source { input.data(), 0, 0 };
        std::uint64_t left = entry.payloadBytes;
        // Starts nonzero so the loop runs at least once; zstd returns zero only when the frame is
        // complete.
        size_t pending = 1;
        bool outputFull = false;
        MadeSoFar made { work };

        while (pending != 0)
        {
            // A full block may still have decoded bytes waiting inside zstd, so no input is read
            // until the next call drains them.
            if (source.pos == source.size && ! outputFull)
            {
                // Input is used up but the frame is not done, so payloadBytes ended mid-frame.
                if (left == 0)
                    return deltaDamaged ("a frame is cut short");

                const auto want = (size_t) std::min<std::uint64_t> (left, input.size());

                if (! readExactly (work.job.delta, input.data(), want, frameAt))
                    return deltaDamaged ("it can't be read");

                frameAt += want;
                left -= want;
                source = { input.data(), want, 0 };
            }

            // In toBuffer mode target.pos grows over the whole frame, so buffer + before is where
            // this call's new bytes start.
            const auto consumed = source.pos, before = target.pos;
            pending = ZSTD_decompressStream (work.decoder, &target, &source);

            if (ZSTD_isError (pending))
                return deltaDamaged ("a frame doesn't decode: " + juce::String (ZSTD_getErrorName (pending)));

            // If neither side moved while the frame is still pending, the loop would spin forever.
            if (source.pos == consumed && target.pos == before && pending != 0)
                return deltaDamaged ("a frame doesn't decode");

            // This check comes before put, so no byte past entry.size is ever written.
            if (out.written + (target.pos - before) > entry.size)
                return deltaDamaged ("a frame is too long");

            if (! out.put (toFile ? block.data() : buffer + before, target.pos - before))
                return writeFailed (out.path, out.error);

            outputFull = toFile && target.pos == target.size;

            // The block's bytes were already handed to out, so it is reused from its start.
            if (toFile)
                target.pos = 0;

            if (! made.upTo (out.written))
                return rebuildCancelled();
        }

        // With payloadBytes 100 and a frame that ends at byte 90, either unread input remains or
        // left is above zero.
        if (source.pos < source.size || left > 0)
            return deltaDamaged ("a frame is followed by stray bytes");

        if (out.written != entry.size)
            return deltaDamaged ("a frame has the wrong length");

        return {};
    }

    bool prepareDecoder (ZSTD_DCtx* decoder, int windowLog, Output output)
    {
        return ! ZSTD_isError (ZSTD_DCtx_reset (decoder, ZSTD_reset_session_and_parameters))
            && ! ZSTD_isError (ZSTD_DCtx_setParameter (decoder, ZSTD_d_windowLogMax, windowLog))
            && ! ZSTD_isError (ZSTD_DCtx_setParameter (decoder, ZSTD_d_stableOutBuffer, output == Output::toBuffer ? 1 : 0));
    }
} // namespace

DeltaOutcome makeWhole (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt)
{
    if (! work.waitForDelta (frameAt + entry.payloadBytes))
        return rebuildCancelled();

    NewFile out (work.job.pathOf (entry));

    if (! out.fd.isOpen())
        return writeFailed (out.path, errno);

    // The window limit is derived from the entry's size alone, since a whole frame has no
    // installed file.
    if (! prepareDecoder (work.decoder, deltaWindowLog (0, entry.size, DeltaMethod::whole), Output::toFile))
        return deltaDamaged ("zstd failed");

    const auto decoded = decodeFrame (work, entry, frameAt, Output::toFile, nullptr, out);
    return decoded.succeeded() ? finishFile (work.job, entry, out, rebuiltMismatch (entry.path)) : decoded;
}

DeltaOutcome decodePrefixed (EntryWork& work, const DeltaEntry& entry, std::uint64_t frameAt, const char* old,
                             char* rebuilt, NewFile& out)
{
    // The prefix is set after the reset, because a session reset drops it, and it covers only the
    // next frame.
    if (! prepareDecoder (work.decoder, deltaWindowLog (entry.oldSize, entry.size, DeltaMethod::patch), Output::toBuffer)
        || ZSTD_isError (ZSTD_DCtx_refPrefix (work.decoder, old, (size_t) entry.oldSize)))
        return deltaDamaged ("zstd failed");

    return decodeFrame (work, entry, frameAt, Output::toBuffer, rebuilt, out);
}

} // namespace kelvo::updater
