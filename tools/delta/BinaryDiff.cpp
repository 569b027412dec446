#include "BinaryDiff.h"

#include <divsufsort.h>

#include <climits>
#include <cstring>
#include <vector>

namespace kelvo::delta
{

namespace
{
    using updater::BinaryPatchStep;
    using updater::BinaryPatchStreams;

    // A match is only taken over the alignment in use when it is this many
    // bytes longer than what that alignment already gets right there.
    constexpr size_t switchGain = 8;

    struct Match
    {
        size_t oldAt = 0, length = 0;
    };

    // The old bytes' suffixes in sorted order, to find the longest prefix of
    // any text that occurs in them.
    class SuffixIndex
    {
    public:
        explicit SuffixIndex (const std::string& oldBytes)
            : old (reinterpret_cast<const std::uint8_t*> (oldBytes.data())), size (oldBytes.size())
        {
            if (size == 0)
                return;

            suffixes.resize (size);
            usable = divsufsort (old, suffixes.data(), (saidx_t) size) == 0;
        }

        bool isUsable() const { return usable; }

        // The longest common prefix of the text with any suffix is the one
        // with a neighbour of the place where the text sorts among them.
        Match longest (const std::uint8_t* text, size_t textSize) const
        {
            size_t low = 0, high = size;

            while (low < high)
            {
                const auto middle = low + (high - low) / 2;

                if (sortsBefore ((size_t) suffixes[middle], text, textSize))
                    low = middle + 1;
                else
                    high = middle;
            }

            Match best;

            for (const auto place : { low - 1, low })
            {
                if (place >= size) // low - 1 wraps when low is 0
                    continue;

                const auto oldAt = (size_t) suffixes[place];
                const auto length = commonPrefix (oldAt, text, textSize);

                if (length > best.length)
                    best = { oldAt, length };
            }

            return best;
        }

    private:
        bool sortsBefore (size_t oldAt, const std::uint8_t* text, size_t textSize) const
        {
            const auto suffixSize = size - oldAt;
            const auto order = std::memcmp (old + oldAt, text, std::min (suffixSize, textSize));
            return order < 0 || (order == 0 && suffixSize < textSize);
        }

        size_t commonPrefix (size_t oldAt, const std::uint8_t* text, size_t textSize) const
        {
            const auto limit = std::min (size - oldAt, textSize);
            size_t length = 0;

            while (length < limit && old[oldAt + length] == text[length])
                ++length;

            return length;
        }

        const std::uint8_t* old;
        size_t size;
        std::vector<saidx_t> suffixes;
        bool usable = true;
    };

    // Walks the new bytes, cutting them into pieces: each a stretch that is
    // mostly the old bytes at one offset, then new bytes as they are.
    class Differ
    {
    public:
        Differ (const std::string& oldBytes, const std::string& newBytes, const SuffixIndex& index)
            : old (reinterpret_cast<const std::uint8_t*> (oldBytes.data())), oldSize (oldBytes.size()),
              fresh (reinterpret_cast<const std::uint8_t*> (newBytes.data())), newSize (newBytes.size()), index (index)
        {
            // Every new byte is a difference or an extra byte: reserved once,
            // the differences never take twice their size while they grow.
            streams.differences.reserve (newSize);
        }

        BinaryPatchStreams run()
        {
            size_t scan = 0, skip = 0;

            while (scan < newSize)
            {
                scan += skip;
                const auto found = nextMatch (scan);

                if (found.coveredByAlignment)
                {
                    skip = found.match.length;
                    continue;
                }

                if (scan == newSize)
                {
                    finishPiece (scan, Match {}, false);
                    break;
                }

                finishPiece (scan, found.match, true);
                skip = found.match.length;
            }

            return std::move (streams);
        }

    private:
        struct Found
        {
            Match match;
            bool coveredByAlignment = false;
        };

        // Whether the alignment in use gets the new byte at `newAt` right.
        bool agreesAt (size_t newAt) const
        {
            const auto oldAt = (long long) newAt + offset;
            return oldAt >= 0 && (unsigned long long) oldAt < oldSize && old[oldAt] == fresh[newAt];
        }

        // From `scan` on, the first exact match that the alignment in use gets
        // entirely right (to be skipped), or that is clearly better than it;
        // `scan` is left at its start, or at the end of the new bytes.
        Found nextMatch (size_t& scan) const
        {
            size_t counted = scan, agreeing = 0;

            for (; scan < newSize; ++scan)
            {
                const auto match = index.longest (fresh + scan, newSize - scan);

                for (; counted < scan + match.length; ++counted)
                    agreeing += agreesAt (counted) ? 1 : 0;

                if (match.length > 0 && match.length == agreeing)
                    return { match, true };

                if (match.length > agreeing + switchGain)
                    return { match, false };

                if (counted > scan)
                    agreeing -= agreesAt (scan) ? 1 : 0;
                else
                    counted = scan + 1;
            }

            return {};
        }

        // How far the piece's alignment reaches forwards from its start, as
        // long as more than half of what it covers agrees.
        size_t widenForwards (size_t end) const
        {
            size_t best = 0;
            long long score = 0, bestScore = 0;

            for (size_t i = 0; pieceNew + i < end && pieceOld + i < oldSize;)
            {
                score += old[pieceOld + i] == fresh[pieceNew + i] ? 1 : -1;
                ++i;

                if (score > bestScore)
                {
                    bestScore = score;
                    best = i;
                }
            }

            return best;
        }

        // How far the match's alignment reaches backwards from `scan`, by the
        // same rule, not past the piece's start.
        size_t widenBackwards (size_t scan, const Match& match) const
        {
            size_t best = 0;
            long long score = 0, bestScore = 0;

            for (size_t i = 1; i <= scan - pieceNew && i <= match.oldAt; ++i)
            {
                score += old[match.oldAt - i] == fresh[scan - i] ? 1 : -1;

                if (score > bestScore)
                {
                    bestScore = score;
                    best = i;
                }
            }

            return best;
        }

        // Where the two widenings overlap, the bytes before the split go to
        // the piece's alignment and the rest to the match's: the split where
        // the most bytes agree.
        void splitOverlap (size_t scan, const Match& match, size_t& forwards, size_t& backwards) const
        {
            if (pieceNew + forwards <= scan - backwards)
                return;

            const auto start = scan - backwards;
            const auto overlap = pieceNew + forwards - start;
            long long gain = 0, bestGain = 0;
            size_t split = 0;

            for (size_t i = 0; i < overlap; ++i)
            {
                const auto at = start + i;
                gain += fresh[at] == old[pieceOld + (at - pieceNew)] ? 1 : 0;
                gain -= fresh[at] == old[match.oldAt - backwards + i] ? 1 : 0;

                if (gain > bestGain)
                {
                    bestGain = gain;
                    split = i + 1;
                }
            }

            forwards = start + split - pieceNew;
            backwards = scan - (start + split);
        }

        // Writes the piece from pieceNew up to where the match at `scan`
        // takes over (or to the end), and starts the next piece there.
        void finishPiece (size_t scan, const Match& match, bool hasMatch)
        {
            auto forwards = widenForwards (scan);
            auto backwards = hasMatch ? widenBackwards (scan, match) : 0;

            if (hasMatch)
                splitOverlap (scan, match, forwards, backwards);

            const auto extraStart = pieceNew + forwards, extraEnd = scan - backwards;
            writeStep (forwards, extraStart, extraEnd);

            if (hasMatch)
            {
                pieceNew = scan - backwards;
                pieceOld = match.oldAt - backwards;
                offset = (long long) match.oldAt - (long long) scan;
            }
        }

        void writeStep (size_t add, size_t extraStart, size_t extraEnd)
        {
            if (add == 0 && extraEnd == extraStart)
                return;

            BinaryPatchStep step;
            step.add = add;
            step.extra = extraEnd - extraStart;

            if (add > 0)
            {
                step.seek = (std::int64_t) pieceOld - (std::int64_t) cursor;
                cursor = pieceOld + add;

                for (size_t i = 0; i < add; ++i)
                    streams.differences.push_back ((char) (std::uint8_t) (fresh[pieceNew + i] - old[pieceOld + i]));
            }

            streams.extra.append (reinterpret_cast<const char*> (fresh) + extraStart, extraEnd - extraStart);
            streams.steps.push_back (step);
        }

        const std::uint8_t* old;
        size_t oldSize;
        const std::uint8_t* fresh;
        size_t newSize;
        const SuffixIndex& index;

        size_t pieceNew = 0, pieceOld = 0; // where the piece being widened starts
        long long offset = 0;              // the alignment in use: old place minus new place
        size_t cursor = 0;                 // the applier's place in the old bytes after the last step
        BinaryPatchStreams streams;
    };
} // namespace

std::optional<updater::BinaryPatchStreams> diffBytes (const std::string& oldBytes, const std::string& newBytes)
{
    if (oldBytes.size() > (size_t) INT_MAX)
        return std::nullopt;

    const SuffixIndex index (oldBytes);

    if (! index.isUsable())
        return std::nullopt;

    return Differ (oldBytes, newBytes, index).run();
}

} // namespace kelvo::delta
