// Binary patches: what the maker's diff makes, the engine rebuilds exactly;
// a patch that breaks the rules is refused before it writes out of bounds;
// through applyDelta, a diff entry rebuilds its file and a hostile one is a
// damaged delta.
#include "Releases.h"

#include <BinaryDiff.h>
#include <BinaryPatch.h>
#include <Sha256.h>

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <climits>

namespace kelvo::test
{
namespace
{

using updater::BinaryPatchFailure;
using updater::BinaryPatchStep;
using updater::BinaryPatchStreams;

// Code laid out as a compiler does: 5-byte instructions, half of them holding
// the absolute address of another; `inserted` bytes before instruction
// `insertAt` move every address past it.
std::string code (unsigned seed, size_t instructions, size_t insertAt = 0, size_t inserted = 0)
{
    std::mt19937 random (seed);
    std::string bytes;

    for (size_t i = 0; i < instructions; ++i)
    {
        if (i == insertAt)
            bytes += noise (seed + 1, inserted);

        const auto opcode = (std::uint32_t) (random() % 16);
        const auto target = (std::uint32_t) (random() % instructions);
        auto operand = (std::uint32_t) random();

        if (opcode % 2 == 0)
            operand = 0x400000 + target * 5 + (target >= insertAt ? (std::uint32_t) inserted : 0);

        bytes.push_back ((char) opcode);

        for (int b = 0; b < 4; ++b)
            bytes.push_back ((char) (operand >> (8 * b)));
    }

    return bytes;
}

// The patch in a file of its own, read as applyDelta reads a delta.
struct PatchFile
{
    PatchFile (const TempFolder& box, const std::string& bytes) : file (box / "patch")
    {
        file.replaceWithData (bytes.data(), bytes.size());
        fd = open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    }

    ~PatchFile() { close (fd); }

    juce::File file;
    int fd = -1;
};

struct Applied
{
    updater::BinaryPatchOutcome outcome;
    std::string rebuilt;
};

Applied applyPatch (const std::string& patch, const std::string& old, std::uint64_t newSize,
                    const std::function<bool (std::uint64_t)>& progress = {})
{
    TempFolder box;
    const PatchFile file (box, patch);
    Applied applied;
    applied.rebuilt.assign ((size_t) newSize, '\0');
    applied.outcome = updater::applyBinaryPatch ({ file.fd, 0, patch.size() }, old.data(), old.size(),
                                                 { applied.rebuilt.data(), newSize }, newSize, progress);
    return applied;
}

// Applies the patch into a ring of `ringBytes`, taking out of it at each
// report only what the ring's contract says must be gone by then, so that
// any byte written further ahead than promised spoils the result.
Applied applyThroughRing (const std::string& patch, const std::string& old, std::uint64_t newSize, std::uint64_t ringBytes)
{
    TempFolder box;
    const PatchFile file (box, patch);
    std::string ring ((size_t) ringBytes, '\0');
    Applied applied;
    const auto takeUpTo = [&] (std::uint64_t end)
    {
        for (auto at = (std::uint64_t) applied.rebuilt.size(); at < end; ++at)
            applied.rebuilt += ring[(size_t) (at % ringBytes)];
    };
    const auto progress = [&] (std::uint64_t made)
    {
        if (made + updater::binaryPatchReach > ringBytes)
            takeUpTo (made + updater::binaryPatchReach - ringBytes);
        return true;
    };
    applied.outcome = updater::applyBinaryPatch ({ file.fd, 0, patch.size() }, old.data(), old.size(),
                                                 { ring.data(), ringBytes }, newSize, progress);
    if (applied.outcome.failure == BinaryPatchFailure::none)
        takeUpTo (newSize);
    return applied;
}

std::string encoded (const BinaryPatchStreams& streams, const std::string& old, std::uint64_t newSize)
{
    return updater::encodeBinaryPatch (streams, old, newSize, 19).value_or ("");
}

std::string diffed (const std::string& old, const std::string& fresh)
{
    const auto streams = delta::diffBytes (old, fresh);
    EXPECT_TRUE (streams.has_value());
    return streams ? encoded (*streams, old, fresh.size()) : std::string();
}

std::string frameOf (const std::string& bytes)
{
    std::string frame (ZSTD_compressBound (bytes.size()), '\0');
    frame.resize (ZSTD_compress (frame.data(), frame.size(), bytes.data(), bytes.size(), 1));
    return frame;
}

std::string varint (std::uint64_t value)
{
    std::string out;

    for (; value >= 0x80; value >>= 7)
        out.push_back ((char) ((value & 0x7f) | 0x80));

    out.push_back ((char) value);
    return out;
}

// A patch laid out by hand from the streams' bytes before compression: each
// non-empty one a zstd frame, unless `raw` names it, after their lengths.
std::string handMade (const std::vector<std::string>& streams, int raw = -1)
{
    std::string lengths, frames;

    for (size_t i = 0; i < streams.size(); ++i)
    {
        const auto stored = streams[i].empty() || (int) i == raw ? streams[i] : frameOf (streams[i]);
        lengths += i + 1 < streams.size() ? varint (stored.size()) : "";
        frames += stored;
    }

    return lengths + frames;
}

//==============================================================================

TEST (BinaryPatch, RebuildsWhatTheDiffWasMadeFrom)
{
    const auto program = code (1, 20000);
    const auto sample = noise (2, 60000);
    struct Row { const char* name; std::string old, fresh; size_t atMost; };
    const Row rows[] {
        { "identical", program, program, 100 },
        // A quarter of the addresses moved, by the same difference.
        { "shifted code", program, code (1, 20000, 10000, 64), 5000 },
        { "an inserted block", sample, sample.substr (0, 30000) + noise (3, 5000) + sample.substr (30000), 5200 },
        { "a removed block", sample, sample.substr (0, 20000) + sample.substr (27000), 100 },
        { "blocks swapped", sample, sample.substr (30000) + sample.substr (0, 30000), 100 },
        { "old empty", "", sample, 60100 },
        { "new empty", sample, "", 10 },
        { "both empty", "", "", 10 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto patch = diffed (row.old, row.fresh);
        const auto applied = applyPatch (patch, row.old, row.fresh.size());
        EXPECT_EQ (applied.outcome.failure, BinaryPatchFailure::none) << applied.outcome.reason;
        EXPECT_TRUE (applied.rebuilt == row.fresh);
        EXPECT_LE (patch.size(), row.atMost);
        EXPECT_EQ (patch, diffed (row.old, row.fresh)) << "the same input, other bytes";
    }
}

TEST (BinaryPatch, RefusesStepsOutsideTheFilesAndStreamsThatDoNotFit)
{
    const auto old = noise (4, 100);
    const std::string tenNew (10, 'n');
    const auto steps = [&] (std::vector<BinaryPatchStep> list, std::string extra = std::string (10, 'n'))
    {
        return encoded ({ list, {}, extra }, old, 20);
    };
    const auto good = steps ({ { 10, 10, 10 } });
    const auto withoutLast = [] (std::string bytes) { bytes.pop_back(); return bytes; };
    // Steps of seek 0, add 10 and extra 10; a run of differences ten bytes long from the start.
    const auto addTen = varint (0) + "\x0a\x0a";
    const std::string runOfTen ("\x03\x06"), tenValues (10, '\x01');

    struct Row { const char* name; std::string patch; const char* reason; };
    const Row rows[] {
        { "a seek before the start", steps ({ { -1, 10, 10 } }), "a binary patch reads outside the installed file" },
        { "a seek past the end", steps ({ { 101, 0, 20 } }, std::string (20, 'n')), "a binary patch reads outside the installed file" },
        { "an add past the end", steps ({ { 95, 10, 10 } }), "a binary patch reads outside the installed file" },
        { "a seek and add that overflow", steps ({ { INT64_MIN, UINT64_MAX, 0 } }), "a binary patch reads outside the installed file" },
        { "an add past the new size", steps ({ { 0, 21, 0 } }), "a binary patch makes more than the file's size" },
        { "extra past the new size", steps ({ { 0, 10, 11 } }, std::string (11, 'n')), "a binary patch makes more than the file's size" },
        { "huge extra", steps ({ { 0, 10, UINT64_MAX } }), "a binary patch makes more than the file's size" },
        { "a step that makes nothing", steps ({ { 5, 0, 0 }, { 0, 10, 10 } }), "a binary patch's step makes nothing" },
        { "steps that end early", steps ({ { 0, 10, 0 } }, ""), "a binary patch ends early" },
        { "a step too many", steps ({ { 0, 10, 10 }, { 0, 1, 0 } }), "a binary patch has bytes left over" },
        { "extra bytes unused", steps ({ { 0, 10, 10 } }, std::string (11, 'n')), "a binary patch has bytes left over" },
        { "a step past 64 bits", handMade ({ std::string (9, '\xff') + "\x02" + "\x14\x00", "", "", tenNew }),
          "a binary patch's step is not a number" },
        { "differences fewer than their run", handMade ({ addTen, runOfTen, std::string (9, '\x01'), tenNew }),
          "a binary patch's stream ends early" },
        { "differences more than their runs", handMade ({ addTen, runOfTen, tenValues + "\x01", tenNew }),
          "a binary patch has bytes left over" },
        { "a run past the adds", handMade ({ addTen, varint (10 * 4), "\x01", tenNew }), "a binary patch has bytes left over" },
        { "a run further than the file", handMade ({ addTen, varint (21 * 4), "\x01", tenNew }),
          "a binary patch's differences don't fit it" },
        { "a run longer than the file", handMade ({ addTen, "\x03" + varint (17), tenValues, tenNew }),
          "a binary patch's differences don't fit it" },
        { "a place past 64 bits", handMade ({ addTen, std::string (9, '\xff') + "\x02", tenValues, tenNew }),
          "a binary patch's place is not a number" },
        { "stream lengths past the patch", varint (1000) + good.substr (1), "a binary patch's streams don't fit it" },
        { "no lengths at all", "", "a binary patch's streams don't fit it" },
        { "a truncated extra stream", withoutLast (good), "a binary patch's stream ends early" },
        { "a stream that isn't zstd", handMade ({ addTen, runOfTen, tenValues, tenNew }, 2),
          "a binary patch's stream doesn't decode: Unknown frame descriptor" },
        { "a frame after the stream's frame", good + frameOf ("n"), "a binary patch has bytes left over" },
    };

    // A good patch, and the same by hand: the old bytes 10 to 19, plus one each.
    ASSERT_EQ (applyPatch (good, old, 20).outcome.failure, BinaryPatchFailure::none);
    EXPECT_EQ (applyPatch (good, old, 20).rebuilt, old.substr (10, 10) + tenNew);
    const auto byHand = applyPatch (handMade ({ addTen, runOfTen, tenValues, tenNew }), old, 20);
    ASSERT_EQ (byHand.outcome.failure, BinaryPatchFailure::none) << byHand.outcome.reason;
    EXPECT_EQ (byHand.rebuilt.substr (10), tenNew);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto applied = applyPatch (row.patch, old, 20);
        EXPECT_EQ (applied.outcome.failure, BinaryPatchFailure::damaged);
        EXPECT_EQ (applied.outcome.reason, row.reason);
    }
}

// A number stored over several bytes that moved by the same amount is
// stored the same wherever it lies, whatever its low byte: every address of
// the shifted code but the first becomes the same values.
TEST (BinaryPatch, CarriesTheDifferencesOfNumbers)
{
    std::string old, fresh;

    for (std::uint32_t i = 0; i < 4000; ++i)
    {
        const auto address = 0x400000 + i * 37;

        for (const auto value : { address, address + 0x60 })
        {
            auto& bytes = value == address ? old : fresh;
            bytes.push_back ('\xe8');

            for (int b = 0; b < 4; ++b)
                bytes.push_back ((char) (value >> (8 * b)));
        }
    }

    BinaryPatchStreams streams { { { 0, fresh.size(), 0 } }, std::string (fresh.size(), '\0'), {} };

    for (size_t i = 0; i < fresh.size(); ++i)
        streams.differences[i] = (char) (fresh[i] - old[i]);

    const auto patch = encoded (streams, old, fresh.size());
    const auto applied = applyPatch (patch, old, fresh.size());
    ASSERT_EQ (applied.outcome.failure, BinaryPatchFailure::none) << applied.outcome.reason;
    EXPECT_TRUE (applied.rebuilt == fresh);
    EXPECT_LT (patch.size(), 120u) << "4,000 addresses, each moved by 0x60";
}

// A file larger than its output ring comes out whole; a ring smaller than
// the patch's reach is refused.
TEST (BinaryPatch, MakesAFileThroughARing)
{
    const auto old = noise (8, 3 << 20);
    const auto fresh = edited (old.substr (0, 1 << 20) + noise (9, 600000) + old.substr (1 << 20), 4096) + "tail";
    const auto patch = diffed (old, fresh);

    for (const std::uint64_t ringBytes : { 2u << 20, 3u << 20 })
    {
        SCOPED_TRACE (ringBytes);
        const auto applied = applyThroughRing (patch, old, fresh.size(), ringBytes);
        EXPECT_EQ (applied.outcome.failure, BinaryPatchFailure::none) << applied.outcome.reason;
        EXPECT_TRUE (applied.rebuilt == fresh);
    }

    EXPECT_EQ (applyThroughRing (patch, old, fresh.size(), 1u << 20).outcome.failure, BinaryPatchFailure::damaged);
}

// The differences and the new bytes are read ahead a block at a time: runs
// and extras that end just before, at and just after a block's edge, and
// reads larger than a block after part of one was used, all come out right.
TEST (BinaryPatch, ReadsItsStreamsAcrossTheirBlocks)
{
    const auto old = noise (10, 200000);
    const std::vector<BinaryPatchStep> steps { { 0, 20000, 10 }, { 3, 5, 16383 }, { -7, 40000, 16384 },
                                               { 100, 1, 16385 }, { 0, 30000, 30000 }, { 50, 9000, 1 } };
    BinaryPatchStreams streams { steps, {}, noise (11, 10 + 16383 + 16384 + 16385 + 30000 + 1) };
    std::string fresh;
    std::uint64_t cursor = 0, extraAt = 0;

    for (const auto& step : steps)
    {
        cursor = (std::uint64_t) ((std::int64_t) cursor + step.seek);

        // Runs of non-zero differences of every length from 1 to 12 between zeros.
        for (std::uint64_t i = 0; i < step.add; ++i, ++cursor)
        {
            const auto difference = (char) ((cursor % 13) == 0 ? 0 : 1 + cursor % 200);
            streams.differences += difference;
            fresh += (char) (old[(size_t) cursor] + difference);
        }

        fresh += streams.extra.substr ((size_t) extraAt, (size_t) step.extra);
        extraAt += step.extra;
    }

    const auto applied = applyPatch (encoded (streams, old, fresh.size()), old, fresh.size());
    ASSERT_EQ (applied.outcome.failure, BinaryPatchFailure::none) << applied.outcome.reason;
    EXPECT_TRUE (applied.rebuilt == fresh);
}

TEST (BinaryPatch, ReportsProgressAndCancels)
{
    const auto old = noise (5, 3 << 20);
    const auto patch = diffed (old, edited (old, 1 << 20));
    std::vector<std::uint64_t> made;
    const auto applied = applyPatch (patch, old, old.size(), [&] (std::uint64_t bytes) { made.push_back (bytes); return made.size() < 2; });

    EXPECT_EQ (applied.outcome.failure, BinaryPatchFailure::cancelled);
    ASSERT_EQ (made.size(), 2u);
    EXPECT_GE (made[0], 1u << 20);
    EXPECT_GE (made[1] - made[0], 1u << 20);
}

//==============================================================================
// Through applyDelta

std::string codeFor (size_t inserted) { return code (7, 60000, 30000, inserted); }

// A rebuilt program, its addresses moved, is made as a diff, and rebuilt.
TEST (BinaryPatch, ARebuiltProgramTravelsAsADiff)
{
    TempFolder box;
    const std::vector<Item> oldItems { file ("Kelvo-Linux/Kelvo", codeFor (0), 0755) };
    const std::vector<Item> newItems { file ("Kelvo-Linux/Kelvo", codeFor (48), 0755) };
    const auto oldArchive = pack (box.dir, "old", oldItems, Packer::tar);
    const auto newArchive = pack (box.dir, "new", newItems, Packer::tar);
    Installation install (box.dir, oldArchive, "Kelvo-Linux");

    const auto made = makeDeltaFile (oldArchive, newArchive, install.delta);
    ASSERT_TRUE (made.succeeded()) << made.err;
    EXPECT_TRUE (made.outText().contains ("1 diffed")) << made.outText();

    const auto applied = updater::applyDelta (install.delta, install.root, install.target, {});
    ASSERT_TRUE (applied.succeeded()) << applied.message;
    juce::MemoryBlock rebuilt;
    ASSERT_TRUE (install.target.getChildFile ("Kelvo-Linux/Kelvo").loadFileAsData (rebuilt));
    EXPECT_TRUE (rebuilt == juce::MemoryBlock (codeFor (48).data(), codeFor (48).size()));
}

// An installation holding `old` as "Kelvo" in box/install, and box/one.delta,
// whose one entry makes `fresh` there with the binary patch `patch`.
void writeOneDiffDelta (TempFolder& box, const std::string& old, const std::string& fresh, const std::string& patch)
{
    writeTree (box / "install", { file ("Kelvo", old, 0755) });

    updater::DeltaEntry entry { "Kelvo", updater::DeltaKind::file, 0755 };
    entry.method = updater::DeltaMethod::diff;
    entry.size = fresh.size();
    entry.sha256 = *updater::sha256Of (fresh.data(), fresh.size());
    entry.oldPath = "Kelvo";
    entry.oldSize = old.size();
    entry.oldSha256 = *updater::sha256Of (old.data(), old.size());
    entry.payloadBytes = patch.size();
    (box / "payloads").replaceWithData (patch.data(), patch.size());
    ASSERT_TRUE (updater::writeDelta ({ entry }, box / "payloads", box / "one.delta").wasOk());
}

// A diffed file several times larger than the ring the rebuild makes it
// through comes out whole.
TEST (BinaryPatch, ALargeDiffedFileIsRebuiltThroughARing)
{
    TempFolder box;
    const auto old = noise (10, 6 << 20);
    const auto fresh = edited (old.substr (0, 2 << 20) + noise (11, 300000) + old.substr (2 << 20), 5 << 20);
    writeOneDiffDelta (box, old, fresh, diffed (old, fresh));

    const auto applied = updater::applyDelta (box / "one.delta", box / "install", box / "unpacked", {});
    ASSERT_TRUE (applied.succeeded()) << applied.message;
    juce::MemoryBlock rebuilt;
    ASSERT_TRUE ((box / "unpacked/Kelvo").loadFileAsData (rebuilt));
    EXPECT_TRUE (rebuilt == juce::MemoryBlock (fresh.data(), fresh.size()));
}

// A diff entry whose patch reads outside the installed file, written through
// the format's own writer: a damaged delta, and nothing left behind.
TEST (BinaryPatch, AHostileDiffEntryIsADamagedDelta)
{
    TempFolder box;
    const auto old = noise (8, 100);
    const auto fresh = old.substr (0, 50);
    writeOneDiffDelta (box, old, fresh, encoded ({ { { 60, 50, 0 } }, std::string (50, '\0'), "" }, old, fresh.size()));

    const auto applied = updater::applyDelta (box / "one.delta", box / "install", box / "unpacked", {});
    EXPECT_EQ (applied.failure, updater::DeltaFailure::damaged);
    EXPECT_EQ (applied.message, "The delta file is damaged (a binary patch reads outside the installed file).");
    EXPECT_FALSE ((box / "unpacked").exists());
}

} // namespace
} // namespace kelvo::test
