// Binary patches: writing their streams, and following them with every step
// checked.
#include "BinaryPatch.h"
#include "Delta.h"
#include "Leb128.h"
#include "SystemCalls.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kelvo::updater
{

namespace
{
    constexpr size_t inputBlockBytes = 64 << 10;
    constexpr size_t varintBlockBytes = 4 << 10;
    constexpr size_t byteBlockBytes = 16 << 10;
    constexpr std::uint64_t progressBytes = binaryPatchReach / 2;

    // The window every stream of a patch for a file of `newSize` bytes uses.
    int streamWindowLog (std::uint64_t newSize)
    {
        return deltaWindowLog (0, newSize, DeltaMethod::whole);
    }

    //==============================================================================
    // Writing

    std::uint64_t zigzag (std::int64_t value)
    {
        return value >= 0 ? (std::uint64_t) value * 2 : ((std::uint64_t) -(value + 1)) * 2 + 1;
    }

    std::optional<std::string> compressStream (const std::string& bytes, std::uint64_t newSize, int level)
    {
        if (bytes.empty())
            return std::string();

        return compressDeltaFrame (bytes, level, streamWindowLog (newSize), nullptr);
    }

    // The carry out of a byte that becomes `oldByte` plus `difference`, the
    // difference taken as a signed byte: -1, 0 or 1.
    int carryAfter (std::uint8_t oldByte, std::uint8_t difference)
    {
        const auto sum = (int) oldByte + (int) (std::int8_t) difference;
        return sum < 0 ? -1 : (sum > 255 ? 1 : 0);
    }

    // The differences as stored: each less the carry of the byte before it
    // in its add, then only the runs of non-zero values, with their places.
    struct Sparse
    {
        std::string places, values;
        std::uint64_t zeros = 0;
        std::string run;

        void add (std::uint8_t value)
        {
            if (value == 0)
            {
                flush();
                ++zeros;
                return;
            }

            run.push_back ((char) value);
        }

        void flush()
        {
            if (run.empty())
                return;

            putLeb128 (places, zeros * 4 + std::min<std::uint64_t> (run.size(), 4) - 1);

            if (run.size() >= 4)
                putLeb128 (places, run.size() - 4);

            values += run;
            run.clear();
            zeros = 0;
        }
    };

    // Old bytes outside `old` (only in patches that break the rules) count as
    // zero. Past the last difference and its carry only zeros follow, which
    // are not stored.
    Sparse storedDifferences (const BinaryPatchStreams& streams, const std::string& old)
    {
        Sparse sparse;
        std::uint64_t cursor = 0, taken = 0;
        const auto total = (std::uint64_t) streams.differences.size();

        for (const auto& step : streams.steps)
        {
            cursor += (std::uint64_t) step.seek;
            int carry = 0;

            for (std::uint64_t i = 0; i < step.add && (taken < total || carry != 0); ++i, ++cursor, ++taken)
            {
                const auto difference = taken < total ? (std::uint8_t) streams.differences[(size_t) taken] : 0;
                const auto oldByte = cursor < old.size() ? (std::uint8_t) old[(size_t) cursor] : 0;
                sparse.add ((std::uint8_t) (difference - carry));
                carry = carryAfter (oldByte, difference);
            }

            if (taken >= total && carry == 0)
                break;
        }

        sparse.flush();
        return sparse;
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

    // A stream of varints, read through a small buffer.
    class Varints
    {
    public:
        explicit Varints (Stream& stream) : stream (stream) {}

        // False at the stream's end, or on a varint that runs past 64 bits
        // (then `broken`).
        bool next (std::uint64_t& value)
        {
            const auto read = readLeb128 ([this] (std::uint8_t& byte)
            {
                if (at == size && ! refill())
                    return false;

                byte = (std::uint8_t) block[at++];
                return true;
            }, value);

            if (read == Leb128Read::tooLong)
                broken = true;

            return read == Leb128Read::read;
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
        char block[varintBlockBytes];
        size_t at = 0, size = 0;
    };

    // A stream of bytes taken a few at a time (a run of differences, a
    // step's new bytes), decoded a block ahead: a call into the decoder for
    // every few bytes would cost more than the bytes. A large read goes
    // straight to its place.
    class Bytes
    {
    public:
        explicit Bytes (Stream& stream) : stream (stream) {}

        // All `size` bytes, or false (then the stream's problem says why).
        bool read (char* into, size_t size)
        {
            const auto buffered = std::min (size, filled - at);
            std::memcpy (into, block.data() + at, buffered);
            at += buffered;

            if (buffered == size)
                return true;

            into += buffered;
            size -= buffered;

            if (size >= block.size())
                return stream.read (into, size);

            filled = stream.readSome (block.data(), block.size());
            at = std::min (size, filled);
            std::memcpy (into, block.data(), at);

            if (at == size)
                return true;

            if (stream.problem.isEmpty())
                stream.problem = "a binary patch's stream ends early";

            return false;
        }

        bool isFinished()
        {
            if (at < filled)
                stream.problem = "a binary patch has bytes left over";

            return at == filled && stream.isFinished();
        }

    private:
        Stream& stream;
        std::vector<char> block = std::vector<char> (byteBlockBytes);
        size_t at = 0, filled = 0;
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

    // Where each stream lies, from the patch's three leading lengths.
    enum StreamIndex { control, places, values, extra, streamCount };

    struct StreamPlace
    {
        std::uint64_t at = 0, bytes = 0;
    };

    bool readStreamPlaces (const BinaryPatchSource& source, StreamPlace (&streams)[streamCount])
    {
        char head[3 * maxLeb128Bytes] {};
        const auto headBytes = (size_t) std::min<std::uint64_t> (source.length, sizeof (head));

        if (! readExactly (source.fd, head, headBytes, source.offset))
            return false;

        size_t at = 0;
        std::uint64_t lengths[extra] {};

        const auto nextByte = [&] (std::uint8_t& byte)
        {
            if (at == headBytes)
                return false;

            byte = (std::uint8_t) head[at++];
            return true;
        };

        for (auto& length : lengths)
            if (readLeb128 (nextByte, length) != Leb128Read::read)
                return false;

        auto next = source.offset + at;
        auto rest = source.length - at;

        for (int i = 0; i < extra; ++i)
        {
            if (lengths[i] > rest)
                return false;

            streams[i] = { next, lengths[i] };
            next += lengths[i];
            rest -= lengths[i];
        }

        streams[extra] = { next, rest };
        return true;
    }

    // Follows the steps, checking each before it writes anything.
    class Rebuild
    {
    public:
        Rebuild (const BinaryPatchSource& source, const StreamPlace (&places)[streamCount], const char* old,
                 std::uint64_t oldSize, BinaryPatchOutput output, std::uint64_t newSize,
                 const std::function<bool (std::uint64_t)>& progress)
            : streams { streamAt (source, places[control], newSize), streamAt (source, places[StreamIndex::places], newSize),
                        streamAt (source, places[values], newSize), streamAt (source, places[extra], newSize) },
              controls (streams[control]), runs (streams[StreamIndex::places]), differences (streams[values]),
              newBytes (streams[extra]),
              old (reinterpret_cast<const std::uint8_t*> (old)), oldSize (oldSize),
              rebuilt (reinterpret_cast<std::uint8_t*> (output.bytes)), ring (output.size < newSize ? output.size : 0),
              newSize (newSize), progress (progress)
        {
        }

        BinaryPatchOutcome run()
        {
            for (const auto& stream : streams)
                if (! stream.isUsable())
                    return damaged ("zstd failed");

            if (! nextRun())
                return failure;

            while (made < newSize)
                if (! followStep())
                    return failure;

            if (hasRun || ! controls.isFinished() || ! runs.isFinished() || ! differences.isFinished()
                || ! newBytes.isFinished())
                return streamProblem ("a binary patch has bytes left over");

            return {};
        }

    private:
        static Stream streamAt (const BinaryPatchSource& source, StreamPlace place, std::uint64_t newSize)
        {
            return Stream (source.fd, place.at, place.bytes, streamWindowLog (newSize));
        }

        // The steps below return false once `failure` holds why they stopped:
        // they run for every few bytes, so they don't pass an outcome around.
        bool stop (const BinaryPatchOutcome& why)
        {
            failure = why;
            return false;
        }

        bool followStep()
        {
            std::uint64_t seek = 0, add = 0, more = 0;

            if (! controls.next (seek) || ! controls.next (add) || ! controls.next (more))
                return stop (streamProblem (controls.broken ? "a binary patch's step is not a number" : "a binary patch ends early"));

            if (add == 0 && more == 0)
                return stop (damaged ("a binary patch's step makes nothing"));

            if (! moved (cursor, unzigzag (seek), oldSize) || add > oldSize - cursor)
                return stop (damaged ("a binary patch reads outside the installed file"));

            if (add > newSize - made || more > newSize - made - add)
                return stop (damaged ("a binary patch makes more than the file's size"));

            return addToOld (add) && takeExtra (more);
        }

        // The next run of non-zero differences: where it starts among all
        // the bytes the adds make, and its length; none (hasRun false) when
        // `places` ends.
        bool nextRun()
        {
            std::uint64_t code = 0, longer = 0;
            hasRun = runs.next (code);

            if (! hasRun)
                return runs.broken || streams[StreamIndex::places].problem.isNotEmpty()
                         ? stop (streamProblem ("a binary patch's place is not a number"))
                         : true;

            if ((code & 3) == 3 && ! runs.next (longer))
                return stop (streamProblem ("a binary patch's place is not a number"));

            const auto zeros = code >> 2;

            if (zeros > newSize || longer > newSize || (code & 3) + 1 + longer > newSize)
                return stop (damaged ("a binary patch's differences don't fit it"));

            runStart = added + zeros;
            runLeft = (code & 3) + 1 + longer;
            return true;
        }

        // The add's bytes: the old bytes from the cursor plus the
        // differences, each with the carry of the byte before it.
        bool addToOld (std::uint64_t add)
        {
            int carry = 0;

            for (const auto end = added + add; added < end;)
            {
                const auto from = old + cursor;
                auto* into = rebuilt + placeOf (made);
                const auto span = std::min ({ end - added, progressBytes, roomToRingEnd(),
                                              hasRun && added < runStart ? runStart - added : end - added });
                std::uint64_t i = 0;

                if (hasRun && added >= runStart)
                {
                    const auto inRun = (size_t) std::min<std::uint64_t> (span, runLeft);

                    if (! differences.read (reinterpret_cast<char*> (into), inRun))
                        return stop (damaged (streams[values].problem));

                    for (; i < inRun; ++i)
                        carry = addCarried (from[i], into[i], carry, into[i]);

                    runLeft -= inRun;
                }
                else
                {
                    // Zero differences: the carry runs on, then the old bytes as they are.
                    for (; i < span && carry != 0; ++i)
                        carry = addCarried (from[i], 0, carry, into[i]);

                    std::memcpy (into + i, from + i, (size_t) (span - i));
                    i = span;
                }

                if (! advance (i))
                    return false;

                if (hasRun && runLeft == 0 && added >= runStart && ! nextRun())
                    return false;
            }

            return true;
        }

        // Writes the old byte plus the stored value and the carry in; the carry out.
        static int addCarried (std::uint8_t oldByte, std::uint8_t value, int carry, std::uint8_t& into)
        {
            const auto difference = (std::uint8_t) (value + carry);
            into = (std::uint8_t) (oldByte + difference);
            return carryAfter (oldByte, difference);
        }

        bool takeExtra (std::uint64_t count)
        {
            while (count > 0)
            {
                const auto piece = std::min ({ count, progressBytes, roomToRingEnd() });

                if (! newBytes.read (reinterpret_cast<char*> (rebuilt + placeOf (made)), (size_t) piece))
                    return stop (damaged (streams[extra].problem));

                count -= piece;

                if (! advance (piece, false))
                    return false;
            }

            return true;
        }

        // Counts `bytes` made (by an add, unless `fromOld` is false), and
        // reports at least every MiB.
        bool advance (std::uint64_t bytes, bool fromOld = true)
        {
            made += bytes;

            if (fromOld)
            {
                added += bytes;
                cursor += bytes;
            }

            if (made - reported >= progressBytes)
            {
                reported = made;

                if (progress && ! progress (made))
                    return stop ({ BinaryPatchFailure::cancelled, {} });
            }

            return true;
        }

        // Where byte `at` of the file goes in the output.
        std::uint64_t placeOf (std::uint64_t at) const { return ring == 0 ? at : at % ring; }

        // How many bytes may be written from `made` on before the ring wraps.
        std::uint64_t roomToRingEnd() const { return ring == 0 ? newSize - made : ring - made % ring; }

        // The first stream's own problem when there is one, else `reason`.
        BinaryPatchOutcome streamProblem (const juce::String& reason) const
        {
            for (const auto& stream : streams)
                if (stream.problem.isNotEmpty())
                    return damaged (stream.problem);

            return damaged (reason);
        }

        Stream streams[streamCount];
        Varints controls, runs;
        Bytes differences, newBytes;
        const std::uint8_t* old;
        std::uint64_t oldSize;
        std::uint8_t* rebuilt;
        std::uint64_t ring;                         // the output's size when it is a ring, else 0
        std::uint64_t newSize;
        std::uint64_t made = 0, reported = 0, cursor = 0;
        std::uint64_t added = 0;                    // bytes made by adds so far: where the differences are
        bool hasRun = false;
        std::uint64_t runStart = 0, runLeft = 0;    // the next run of non-zero differences
        const std::function<bool (std::uint64_t)>& progress;
        BinaryPatchOutcome failure;                 // why a step returned false
    };
} // namespace

std::optional<std::string> encodeBinaryPatch (const BinaryPatchStreams& streams, const std::string& old, std::uint64_t newSize,
                                              int level)
{
    std::string control;

    for (const auto& step : streams.steps)
    {
        putLeb128 (control, zigzag (step.seek));
        putLeb128 (control, step.add);
        putLeb128 (control, step.extra);
    }

    const auto sparse = storedDifferences (streams, old);
    std::string patch, frames;

    for (const auto* stream : std::initializer_list<const std::string*> { &control, &sparse.places, &sparse.values, &streams.extra })
    {
        const auto packed = compressStream (*stream, newSize, level);

        if (! packed)
            return std::nullopt;

        if (stream != &streams.extra)
            putLeb128 (patch, packed->size());

        frames += *packed;
    }

    return patch + frames;
}

BinaryPatchOutcome applyBinaryPatch (const BinaryPatchSource& source, const char* old, std::uint64_t oldSize,
                                     BinaryPatchOutput output, std::uint64_t newSize,
                                     const std::function<bool (std::uint64_t)>& progress)
{
    StreamPlace places[streamCount];

    if (! readStreamPlaces (source, places))
        return damaged ("a binary patch's streams don't fit it");

    if (output.size < newSize && (output.size < binaryPatchReach || output.size % progressBytes != 0))
        return damaged ("the output's ring is too small");

    // Large: four decoders and their input.
    const auto rebuild = std::make_unique<Rebuild> (source, places, old, oldSize, output, newSize, progress);
    return rebuild->run();
}

} // namespace kelvo::updater
