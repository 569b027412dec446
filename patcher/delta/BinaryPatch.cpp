// Binary patches: writing their streams, and following them with every step
// checked.
#include "BinaryPatch.h"
#include "Delta.h"
#include "Descriptors.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace kelvo::updater
{

namespace
{
    constexpr size_t inputBlockBytes = 64 << 10;
    constexpr size_t controlBlockBytes = 4 << 10;
    constexpr std::uint64_t progressBytes = 1 << 20;
    constexpr size_t maxVarintBytes = 10;

    // The window every stream of a patch for a file of `newSize` bytes uses.
    int streamWindowLog (std::uint64_t newSize)
    {
        return deltaWindowLog (0, newSize, DeltaMethod::whole);
    }

    //==============================================================================
    // Writing

    void putVarint (std::string& out, std::uint64_t value)
    {
        for (; value >= 0x80; value >>= 7)
            out.push_back ((char) ((value & 0x7f) | 0x80));

        out.push_back ((char) value);
    }

    std::uint64_t zigzag (std::int64_t value)
    {
        return value >= 0 ? (std::uint64_t) value * 2 : ((std::uint64_t) -(value + 1)) * 2 + 1;
    }

    std::optional<std::string> compressStream (const std::string& bytes, std::uint64_t newSize, int level)
    {
        if (bytes.empty())
            return std::string();

        const std::unique_ptr<ZSTD_CCtx, decltype (&ZSTD_freeCCtx)> context (ZSTD_createCCtx(), &ZSTD_freeCCtx);

        if (context == nullptr
            || ZSTD_isError (ZSTD_CCtx_setParameter (context.get(), ZSTD_c_compressionLevel, level))
            || ZSTD_isError (ZSTD_CCtx_setParameter (context.get(), ZSTD_c_checksumFlag, 0))
            || ZSTD_isError (ZSTD_CCtx_setParameter (context.get(), ZSTD_c_windowLog, streamWindowLog (newSize))))
            return std::nullopt;

        std::string frame (ZSTD_compressBound (bytes.size()), '\0');
        const auto size = ZSTD_compress2 (context.get(), frame.data(), frame.size(), bytes.data(), bytes.size());

        if (ZSTD_isError (size))
            return std::nullopt;

        frame.resize (size);
        return frame;
    }

    //==============================================================================
    // Reading: one stream of the patch, decoded on demand.

    class Stream
    {
    public:
        Stream (int fd, std::uint64_t offset, std::uint64_t length, int windowLog)
            : fd (fd), next (offset), left (length), empty (length == 0), decoder (ZSTD_createDCtx(), &ZSTD_freeDCtx)
        {
            usable = decoder != nullptr && ! ZSTD_isError (ZSTD_DCtx_setParameter (decoder.get(), ZSTD_d_windowLogMax, windowLog));
        }

        bool isUsable() const { return usable; }

        // Decodes up to `size` bytes into `into`: fewer only where the
        // stream's one frame ends or breaks (then `problem` says so).
        size_t readSome (char* into, size_t size)
        {
            ZSTD_outBuffer out { into, size, 0 };

            while (out.pos < out.size && problem.isEmpty() && ! frameEnded)
            {
                if (in.pos == in.size && left > 0 && ! refill())
                    break;

                const auto made = out.pos, consumed = in.pos;
                const auto hint = ZSTD_decompressStream (decoder.get(), &out, &in);

                if (ZSTD_isError (hint))
                    problem = "a binary patch's stream doesn't decode: " + juce::String (ZSTD_getErrorName (hint));
                else
                    frameEnded = hint == 0;

                if (out.pos == made && in.pos == consumed)
                    break;
            }

            return out.pos;
        }

        // All `size` bytes, or false.
        bool read (char* into, size_t size)
        {
            if (readSome (into, size) == size)
                return true;

            if (problem.isEmpty())
                problem = "a binary patch's stream ends early";

            return false;
        }

        // True when every byte of the stream is used: its frame has ended,
        // made nothing more and nothing follows it.
        bool isFinished()
        {
            if (empty)
                return true;

            char probe = 0;

            if (readSome (&probe, 1) != 0 || (frameEnded && (in.pos < in.size || left > 0)))
                problem = "a binary patch has bytes left over";
            else if (! frameEnded && problem.isEmpty())
                problem = "a binary patch's stream is cut short";

            return problem.isEmpty();
        }

        juce::String problem;

    private:
        bool refill()
        {
            const auto want = (size_t) std::min<std::uint64_t> (left, input.size());

            if (! readExactly (fd, input.data(), want, next))
            {
                problem = "it can't be read";
                return false;
            }

            next += want;
            left -= want;
            in = { input.data(), want, 0 };
            return true;
        }

        int fd;
        std::uint64_t next, left;
        bool empty, usable = false, frameEnded = false;
        std::unique_ptr<ZSTD_DCtx, decltype (&ZSTD_freeDCtx)> decoder;
        std::vector<char> input = std::vector<char> (inputBlockBytes);
        ZSTD_inBuffer in { nullptr, 0, 0 };
    };

    // The control stream's varints, read through a small buffer.
    class Controls
    {
    public:
        explicit Controls (Stream& stream) : stream (stream) {}

        // False at the stream's end, or on a varint that runs past 64 bits
        // (then `broken`).
        bool next (std::uint64_t& value)
        {
            value = 0;

            for (size_t i = 0; i < maxVarintBytes; ++i)
            {
                if (at == size && ! refill())
                    return false;

                const auto byte = (std::uint8_t) block[at++];

                if (i == maxVarintBytes - 1 && byte > 1)
                    break;

                value |= (std::uint64_t) (byte & 0x7f) << (7 * i);

                if ((byte & 0x80) == 0)
                    return true;
            }

            broken = true;
            return false;
        }

        bool isFinished()
        {
            if (at < size)
                stream.problem = "a binary patch has bytes left over";

            return at == size && stream.isFinished();
        }

        bool broken = false;

    private:
        bool refill()
        {
            size = stream.readSome (block, sizeof (block));
            at = 0;
            return size > 0;
        }

        Stream& stream;
        char block[controlBlockBytes];
        size_t at = 0, size = 0;
    };

    // A step's seek, as a sign and a magnitude, so no negation overflows.
    struct Seek
    {
        bool backwards = false;
        std::uint64_t distance = 0;
    };

    Seek unzigzag (std::uint64_t value)
    {
        return (value & 1) != 0 ? Seek { true, (value >> 1) + 1 } : Seek { false, value >> 1 };
    }

    // The cursor after `seek`, or false when it would leave [0, size].
    bool moved (std::uint64_t& cursor, Seek seek, std::uint64_t size)
    {
        if (seek.backwards ? seek.distance > cursor : seek.distance > size - cursor)
            return false;

        cursor = seek.backwards ? cursor - seek.distance : cursor + seek.distance;
        return true;
    }

    BinaryPatchOutcome damaged (const juce::String& reason)
    {
        return { BinaryPatchFailure::damaged, reason };
    }

    // The three streams' places from the patch's two leading lengths.
    struct StreamPlaces
    {
        std::uint64_t controlAt = 0, controlBytes = 0, differencesAt = 0, differenceBytes = 0, extraAt = 0, extraBytes = 0;
    };

    bool readStreamPlaces (const BinaryPatchSource& source, StreamPlaces& places)
    {
        char head[2 * maxVarintBytes] {};
        const auto headBytes = (size_t) std::min<std::uint64_t> (source.length, sizeof (head));

        if (! readExactly (source.fd, head, headBytes, source.offset))
            return false;

        size_t at = 0;
        std::uint64_t lengths[2] {};

        for (auto& length : lengths)
        {
            for (int shift = 0;; shift += 7)
            {
                if (at == headBytes || shift > 63)
                    return false;

                const auto byte = (std::uint8_t) head[at++];

                if (shift == 63 && byte > 1)
                    return false;

                length |= (std::uint64_t) (byte & 0x7f) << shift;

                if ((byte & 0x80) == 0)
                    break;
            }
        }

        const auto rest = source.length - at;

        if (lengths[0] > rest || lengths[1] > rest - lengths[0])
            return false;

        places.controlAt = source.offset + at;
        places.controlBytes = lengths[0];
        places.differencesAt = places.controlAt + lengths[0];
        places.differenceBytes = lengths[1];
        places.extraAt = places.differencesAt + lengths[1];
        places.extraBytes = rest - lengths[0] - lengths[1];
        return true;
    }

    // Follows the steps, checking each before it writes anything.
    class Rebuild
    {
    public:
        Rebuild (const BinaryPatchSource& source, const StreamPlaces& places, const char* old, std::uint64_t oldSize, char* rebuilt,
                 std::uint64_t newSize, const std::function<bool (std::uint64_t)>& progress)
            : controlStream (source.fd, places.controlAt, places.controlBytes, streamWindowLog (newSize)),
              differences (source.fd, places.differencesAt, places.differenceBytes, streamWindowLog (newSize)),
              extra (source.fd, places.extraAt, places.extraBytes, streamWindowLog (newSize)),
              controls (controlStream), old (old), oldSize (oldSize), rebuilt (rebuilt), newSize (newSize), progress (progress)
        {
        }

        BinaryPatchOutcome run()
        {
            if (! controlStream.isUsable() || ! differences.isUsable() || ! extra.isUsable())
                return damaged ("zstd failed");

            while (made < newSize)
            {
                const auto step = followStep();

                if (step.failure != BinaryPatchFailure::none)
                    return step;
            }

            if (! controls.isFinished() || ! differences.isFinished() || ! extra.isFinished())
                return streamProblem ("a binary patch has bytes left over");

            return {};
        }

    private:
        BinaryPatchOutcome followStep()
        {
            std::uint64_t seek = 0, add = 0, more = 0;

            if (! controls.next (seek) || ! controls.next (add) || ! controls.next (more))
                return streamProblem (controls.broken ? "a binary patch's step is not a number" : "a binary patch ends early");

            if (add == 0 && more == 0)
                return damaged ("a binary patch's step makes nothing");

            if (! moved (cursor, unzigzag (seek), oldSize) || add > oldSize - cursor)
                return damaged ("a binary patch reads outside the installed file");

            if (add > newSize - made || more > newSize - made - add)
                return damaged ("a binary patch makes more than the file's size");

            const auto added = addToOld (add);
            return added.failure != BinaryPatchFailure::none ? added : take (extra, more, nullptr);
        }

        BinaryPatchOutcome addToOld (std::uint64_t add)
        {
            const auto from = old + cursor;
            cursor += add;
            return take (differences, add, from);
        }

        // `count` bytes of `stream` into the rebuilt file, each plus the byte
        // of `base` at its place when there is one; a MiB at a time.
        BinaryPatchOutcome take (Stream& stream, std::uint64_t count, const char* base)
        {
            while (count > 0)
            {
                const auto piece = (size_t) std::min<std::uint64_t> (count, progressBytes);
                auto* into = rebuilt + made;

                if (! stream.read (into, piece))
                    return damaged (stream.problem);

                if (base != nullptr)
                {
                    for (size_t i = 0; i < piece; ++i)
                        into[i] = (char) (std::uint8_t) ((std::uint8_t) into[i] + (std::uint8_t) base[i]);

                    base += piece;
                }

                made += piece;
                count -= piece;

                if (made - reported >= progressBytes && ! report())
                    return { BinaryPatchFailure::cancelled, {} };
            }

            return {};
        }

        bool report()
        {
            reported = made;
            return ! progress || progress (made);
        }

        // The first stream's own problem when there is one, else `reason`.
        BinaryPatchOutcome streamProblem (const juce::String& reason) const
        {
            for (const auto* stream : { &controlStream, &differences, &extra })
                if (stream->problem.isNotEmpty())
                    return damaged (stream->problem);

            return damaged (reason);
        }

        Stream controlStream, differences, extra;
        Controls controls;
        const char* old;
        std::uint64_t oldSize;
        char* rebuilt;
        std::uint64_t newSize, made = 0, reported = 0, cursor = 0;
        const std::function<bool (std::uint64_t)>& progress;
    };
} // namespace

std::optional<std::string> encodeBinaryPatch (const BinaryPatchStreams& streams, std::uint64_t newSize, int level)
{
    std::string control;

    for (const auto& step : streams.steps)
    {
        putVarint (control, zigzag (step.seek));
        putVarint (control, step.add);
        putVarint (control, step.extra);
    }

    const auto packedControl = compressStream (control, newSize, level);
    const auto packedDifferences = compressStream (streams.differences, newSize, level);
    const auto packedExtra = compressStream (streams.extra, newSize, level);

    if (! packedControl || ! packedDifferences || ! packedExtra)
        return std::nullopt;

    std::string patch;
    putVarint (patch, packedControl->size());
    putVarint (patch, packedDifferences->size());
    return patch + *packedControl + *packedDifferences + *packedExtra;
}

BinaryPatchOutcome applyBinaryPatch (const BinaryPatchSource& source, const char* old, std::uint64_t oldSize,
                                     char* rebuilt, std::uint64_t newSize,
                                     const std::function<bool (std::uint64_t)>& progress)
{
    StreamPlaces places;

    if (! readStreamPlaces (source, places))
        return damaged ("a binary patch's streams don't fit it");

    // Large: three decoders and their input.
    const auto rebuild = std::make_unique<Rebuild> (source, places, old, oldSize, rebuilt, newSize, progress);
    return rebuild->run();
}

} // namespace kelvo::updater
