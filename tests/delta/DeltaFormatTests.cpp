// Tests an inner piece of the delta layer, the manifest's layout, through DeltaTesting.h.
// The reader refuses what breaks the format's rules, even with a manifest
// checksum that fits, and the writer never writes it.
#include "Releases.h"

#include <DeltaTesting.h>
#include <Sha256.h>

#include <zstd.h>

namespace kelvo::test
{
namespace
{

using updater::DeltaEntry;
using updater::DeltaKind;
using updater::DeltaMethod;

constexpr size_t manifestAt = 56, digestAt = 24;

enum class Spoil { manifest, file };

std::string frameOf (const std::string& bytes, int contentSizeFlag = 1)
{
    const std::unique_ptr<ZSTD_CCtx, decltype (&ZSTD_freeCCtx)> context (ZSTD_createCCtx(), &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter (context.get(), ZSTD_c_contentSizeFlag, contentSizeFlag);
    std::string frame (ZSTD_compressBound (bytes.size()), '\0');
    frame.resize (ZSTD_compress2 (context.get(), frame.data(), frame.size(), bytes.data(), bytes.size()));
    return frame;
}

std::string unframed (const std::string& frame)
{
    std::string bytes ((size_t) ZSTD_getFrameContentSize (frame.data(), frame.size()), '\0');
    bytes.resize (ZSTD_decompress (bytes.data(), bytes.size(), frame.data(), frame.size()));
    return bytes;
}

DeltaEntry wholeFile (const std::string& path, const std::string& bytes, const std::string& frame)
{
    DeltaEntry entry { path, DeltaKind::file, 0644 };
    entry.size = bytes.size();
    entry.sha256 = *updater::sha256Of (bytes.data(), bytes.size());
    entry.method = DeltaMethod::whole;
    entry.payloadBytes = frame.size();
    return entry;
}

struct Format : public ::testing::Test
{
    void SetUp() override
    {
        entries = { DeltaEntry { "Kelvo-Linux", DeltaKind::folder, 0755 },
                    DeltaEntry { "Kelvo-Linux/lk", DeltaKind::link, 0, "ttttt" },
                    wholeFile ("Kelvo-Linux/pp", "p", frame),
                    wholeFile ("Kelvo-Linux/qq", "p", frame) };
        payloads.replaceWithData ((frame + frame).data(), frame.size() * 2);
        ASSERT_TRUE (updater::writeDelta (entries, payloads, delta).wasOk());
        delta.loadFileAsData (good);
    }

    // The good delta with `edit` made to its plain manifest, which is then
    // stored with `pack`, or with `edit` made to the file as a whole; the
    // header's length and checksum are made to fit the stored manifest.
    void writeSpoiled (Spoil where, const std::function<void (std::string&)>& edit,
                       const std::function<std::string (const std::string&)>& pack = [] (const std::string& m) { return frameOf (m); })
    {
        std::string bytes (static_cast<const char*> (good.getData()), good.getSize());

        if (where == Spoil::manifest)
        {
            const auto stored = (size_t) juce::ByteOrder::littleEndianInt64 (bytes.data() + 16);
            auto manifest = unframed (bytes.substr (manifestAt, stored));
            edit (manifest);
            const auto packed = pack (manifest);
            bytes.replace (manifestAt, stored, packed);
            for (int i = 0; i < 8; ++i)
                bytes[16 + (size_t) i] = (char) ((packed.size() >> (8 * i)) & 0xff);
        }
        else
        {
            edit (bytes);
        }

        const auto manifestBytes = juce::ByteOrder::littleEndianInt64 (bytes.data() + 16);

        if (bytes.size() >= manifestAt + manifestBytes)
        {
            const auto digest = *updater::sha256Of (bytes.data() + manifestAt, (size_t) manifestBytes);
            bytes.replace (digestAt, digest.size(), reinterpret_cast<const char*> (digest.data()), digest.size());
        }

        delta.replaceWithData (bytes.data(), bytes.size());
    }

    TempFolder box;
    const std::string frame = frameOf ("p");
    const juce::File payloads = box / "payloads", delta = box / "test.delta";
    std::vector<DeltaEntry> entries;
    juce::MemoryBlock good;
};

std::function<void (std::string&)> replacing (const std::string& from, const std::string& to)
{
    return [from, to] (std::string& bytes)
    {
        const auto at = bytes.find (from);
        ASSERT_NE (at, std::string::npos) << from;
        bytes.replace (at, from.size(), to);
    };
}

// Paths are stored by what they share with the one before, so a path is
// changed in the decoded entries, which are then stored again.
std::function<void (std::string&)> renaming (const std::string& from, const std::string& to)
{
    return [from, to] (std::string& manifest)
    {
        std::vector<DeltaEntry> entries;
        ASSERT_TRUE (updater::decodeDeltaEntries (manifest, entries).wasOk());
        const auto entry = std::find_if (entries.begin(), entries.end(), [&] (const DeltaEntry& e) { return e.path == from; });
        ASSERT_NE (entry, entries.end()) << from;
        entry->path = to;
        manifest = updater::encodeDeltaEntries (entries);
    };
}

// A link's target is data: made as it is, wherever it leads, never followed.
std::function<void (std::string&)> retargeting (const std::string& to)
{
    return [to] (std::string& manifest)
    {
        std::vector<DeltaEntry> entries;
        ASSERT_TRUE (updater::decodeDeltaEntries (manifest, entries).wasOk());
        entries[1].linkTarget = to;
        manifest = updater::encodeDeltaEntries (entries);
    };
}

TEST_F (Format, TheGoodDeltaReadsAndApplies)
{
    updater::DeltaManifest manifest;
    ASSERT_TRUE (updater::readDeltaManifest (delta, manifest).wasOk());
    EXPECT_EQ (manifest.entries.size(), 4u);

    // The link "lk -> ttttt" dangles, as a link may.
    const auto applied = updater::applyDelta (delta, box / "install", box / "unpacked", {});
    ASSERT_TRUE (applied.succeeded()) << applied.message;
    EXPECT_EQ (treeListing (box / "unpacked", Times::ignored).at ("Kelvo-Linux/qq"), "644 file p");
}

TEST_F (Format, LinksLeadAnywhere)
{
    for (const std::string target : { "../..", "x/../..", "/etc/", "/", "../../../../../outside", "\xff\x01" })
    {
        SCOPED_TRACE (target);
        writeSpoiled (Spoil::manifest, retargeting (target));
        updater::DeltaManifest manifest;
        ASSERT_TRUE (updater::readDeltaManifest (delta, manifest).wasOk());

        const auto applied = updater::applyDelta (delta, box / "install", box / "unpacked", {});
        ASSERT_TRUE (applied.succeeded()) << applied.message;
        std::error_code error;
        EXPECT_EQ (fs::read_symlink ((box / "unpacked/Kelvo-Linux/lk").getFullPathName().toStdString(), error).string(), target);
    }
}

// Format 3 is format 4 without diffs: still read.
TEST_F (Format, FormatThreeWithoutDiffsIsStillReadAndApplied)
{
    writeSpoiled (Spoil::file, [] (std::string& b) { ASSERT_EQ (b[12], 4); b[12] = 3; });
    updater::DeltaManifest manifest;
    ASSERT_TRUE (updater::readDeltaManifest (delta, manifest).wasOk());
    EXPECT_TRUE (updater::applyDelta (delta, box / "install", box / "unpacked", {}).succeeded());
}

TEST_F (Format, RefusesWhatBreaksTheRules)
{
    using Pack = std::function<std::string (const std::string&)>;
    const Pack plainFrame = [] (const std::string& m) { return frameOf (m); };
    struct Row { const char* name; const char* reason; Spoil where; std::function<void (std::string&)> edit; Pack pack; };
    const auto keep = [] (std::string&) {};
    const Row rows[] {
        { "a .. level", "a path is not allowed",
          Spoil::manifest, renaming ("Kelvo-Linux/pp", "Kelvo-Linux/.."), plainFrame },
        { "an absolute path", "a path is not allowed",
          Spoil::manifest, renaming ("Kelvo-Linux/pp", "/elvo-Linux/pp"), plainFrame },
        { "a path sharing more than the one before has", "a path is not allowed",
          Spoil::manifest, [] (std::string& m) { ASSERT_EQ (m[5], 0); m[5] = 1; }, plainFrame },
        { "a control character", "a path is not allowed",
          Spoil::manifest, renaming ("Kelvo-Linux/pp", "Kelvo-Linux/p\n"), plainFrame },
        { "a name that isn't UTF-8", "a path is not allowed",
          Spoil::manifest, renaming ("Kelvo-Linux/pp", "Kelvo-Linux/p\xff"), plainFrame },
        { "an empty link target", "a link's target is not allowed", Spoil::manifest, retargeting (""), plainFrame },
        { "a link target with a NUL", "a link's target is not allowed",
          Spoil::manifest, replacing ("ttttt", std::string ("tt\0tt", 5)), plainFrame },
        { "a link target too long", "a link's target is not allowed",
          Spoil::manifest, retargeting (std::string (updater::deltaLimits::maxLinkTargetBytes + 1, 't')), plainFrame },
        { "entries out of order", "the entries are out of order",
          Spoil::manifest, renaming ("Kelvo-Linux/qq", "Kelvo-Linux/aa"), plainFrame },
        { "an entry twice", "the entries are out of order",
          Spoil::manifest, renaming ("Kelvo-Linux/qq", "Kelvo-Linux/pp"), plainFrame },
        { "a file in a missing folder", "an entry's folder is missing",
          Spoil::manifest, renaming ("Kelvo-Linux", "Kelvo-Linuw"), plainFrame },
        { "an unknown kind", "unknown entry kind", Spoil::manifest, [] (std::string& m) { m[4] = 7; }, plainFrame },
        { "a count beyond the limit", "too many entries",
          Spoil::manifest, [] (std::string& m) { m.replace (0, 4, "\xff\xff\xff\x7f"); }, plainFrame },
        { "a count past the bytes left", "the manifest ends early",
          Spoil::manifest, [] (std::string& m) { ASSERT_LT (m.size(), 1000u); m.replace (0, 1, "\xe8\x07"); }, plainFrame },
        { "a count of more than 64 bits", "too many entries",
          Spoil::manifest, [] (std::string& m) { m.replace (0, 1, std::string (10, '\xff') + "\x01"); }, plainFrame },
        { "bytes after the manifest", "the manifest has bytes left over",
          Spoil::manifest, [] (std::string& m) { m += "x"; }, plainFrame },
        { "a frame without its size", "its manifest doesn't declare its size",
          Spoil::manifest, keep, [] (const std::string& m) { return frameOf (m, 0); } },
        { "two frames", "its manifest isn't one zstd frame",
          Spoil::manifest, keep, [] (const std::string& m) { return frameOf (m) + frameOf (""); } },
        { "bytes after the frame", "its manifest isn't one zstd frame",
          Spoil::manifest, keep, [] (const std::string& m) { return frameOf (m) + "x"; } },
        { "a stored manifest that isn't zstd", "its manifest isn't one zstd frame",
          Spoil::manifest, keep, [] (const std::string& m) { return m; } },
        { "a frame beyond the manifest bound", "its manifest is too large", Spoil::manifest, keep,
          [] (const std::string& m) { return frameOf (m + std::string (updater::deltaLimits::maxManifestBytes, '\0')); } },
        // The frame's one-byte size field says one byte less than it holds.
        { "a frame holding more than it declares", "its manifest doesn't decompress", Spoil::manifest, keep,
          [] (const std::string& m)
          {
              auto frame = frameOf (m);
              EXPECT_LT (m.size(), 256u);
              --frame[5];
              EXPECT_EQ (ZSTD_getFrameContentSize (frame.data(), frame.size()), m.size() - 1);
              return frame;
          } },
        { "another magic text", "it isn't a delta file", Spoil::file, replacing ("Kelvo delta", "Kelvo-delta"), {} },
        { "an older format version", "its format is unknown", Spoil::file, [] (std::string& b) { b[12] = 2; }, {} },
        { "a newer format version", "its format is unknown", Spoil::file, [] (std::string& b) { b[12] = 5; }, {} },
        { "bytes after the frames", "its length doesn't match its manifest",
          Spoil::file, [] (std::string& b) { b += "x"; }, {} },
        { "a manifest longer than the file", "its manifest is too large",
          Spoil::file, [] (std::string& b) { b.replace (16, 8, "\x00\x00\x00\x00\x01\x00\x00\x00", 8); }, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        writeSpoiled (row.where, row.edit, row.pack);
        updater::DeltaManifest manifest;
        EXPECT_EQ (updater::readDeltaManifest (delta, manifest).getErrorMessage(), row.reason);

        const auto applied = updater::applyDelta (delta, box / "install", box / "unpacked", {});
        EXPECT_EQ (applied.failure, updater::DeltaFailure::damaged);
        EXPECT_FALSE ((box / "unpacked").exists());
    }
}

TEST_F (Format, TheWriterRefusesWhatTheReaderWould)
{
    auto same = entries[2];
    same.method = DeltaMethod::same;
    same.oldPath = "Kelvo";
    same.oldSize = same.size;
    same.payloadBytes = 0;
    same.oldSha256 = same.sha256;
    same.oldSha256[0] ^= 1;

    auto deep = entries[2];
    deep.path.clear();
    for (int i = 0; i < 70; ++i)
        deep.path += "d/";
    deep.path += "f";

    const std::vector<std::vector<DeltaEntry>> refused {
        { entries[0], same },                         // "same" whose old bytes differ
        { entries[0], deep },                         // deeper than archive entries may be
        { entries[2] },                               // a file in a folder that isn't there
        { entries[0], DeltaEntry { "Kelvo-Linux/s", DeltaKind::file, 04755 | 010000 } }, // a mode beyond 07777
    };

    for (const auto& list : refused)
        EXPECT_TRUE (updater::writeDelta (list, payloads, box / "refused.delta").failed());
}

} // namespace
} // namespace kelvo::test

namespace kelvo::test
{
namespace
{

// A frame may not make the decoder hold a larger window than the file's
// declared size needs: one made with a 1 MiB window for 100 kB is refused
// (the same bytes with a fitting window are taken).
TEST (FrameWindow, IsBoundedByTheDeclaredSize)
{
    TempFolder box;
    const auto bytes = noise (5, 100000);

    for (const int windowLog : { 17, 20 })
    {
        SCOPED_TRACE (windowLog);
        const std::unique_ptr<ZSTD_CCtx, decltype (&ZSTD_freeCCtx)> context (ZSTD_createCCtx(), &ZSTD_freeCCtx);
        ZSTD_CCtx_setParameter (context.get(), ZSTD_c_windowLog, windowLog);
        // Streamed, so that zstd doesn't shrink the window to the size it sees.
        std::string frame (ZSTD_compressBound (bytes.size()) + 1024, '\0');
        ZSTD_outBuffer out { frame.data(), frame.size(), 0 };
        ZSTD_inBuffer in { bytes.data(), bytes.size(), 0 };
        ZSTD_compressStream2 (context.get(), &out, &in, ZSTD_e_continue);
        ZSTD_inBuffer none { nullptr, 0, 0 };
        ASSERT_EQ (ZSTD_compressStream2 (context.get(), &out, &none, ZSTD_e_end), 0u);
        frame.resize (out.pos);

        const auto payloads = box / "payloads";
        payloads.replaceWithData (frame.data(), frame.size());
        ASSERT_TRUE (updater::writeDelta ({ wholeFile ("big.wav", bytes, frame) }, payloads, box / "window.delta").wasOk());

        const auto applied = updater::applyDelta (box / "window.delta", box / "install", box / "unpacked", {});

        if (windowLog == 17)
        {
            EXPECT_TRUE (applied.succeeded()) << applied.message;
        }
        else
        {
            EXPECT_EQ (applied.failure, updater::DeltaFailure::damaged);
            EXPECT_TRUE (applied.message.contains ("Frame requires too much memory")) << applied.message;
        }
    }
}

} // namespace
} // namespace kelvo::test
