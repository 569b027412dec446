// The delta file format: reading it with every bound checked, and writing it.
#include "Delta.h"
#include "DeltaLayout.h"
#include "Sha256.h"
#include "SystemCalls.h"
#include "TextChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <zstd.h>

namespace kelvo::updater
{

namespace
{
    // The header begins with these bytes; the reader then takes a 4-byte version at the end of
    // them, an 8-byte manifest length 4 bytes further on, and the manifest's SHA-256 digest 12
    // bytes further on, all matching what writeDelta appends.
    const std::string magic = "Kelvo delta\n";
    constexpr size_t headerBytes = deltaHeaderBytes;

    //==============================================================================
    // Names: the rules for archive entries, and no empty, "." or ".." level.

    static_assert (deltaLimits::maxPathBytes == maxEntryNameBytes && deltaLimits::maxPathLevels == maxEntryNameLevels,
                   "a delta's paths are bounded as archive entries are");

    // Splits on every slash and keeps empty pieces, so "a//b" gives "a", "", "b" and "a/" gives
    // "a", "". That lets isTreePath catch leading, trailing and doubled slashes as an empty level.
    std::vector<std::string> levelsOf (const std::string& path)
    {
        std::vector<std::string> levels;
        size_t start = 0;

        for (size_t slash; (slash = path.find ('/', start)) != std::string::npos; start = slash + 1)
            levels.push_back (path.substr (start, slash - start));

        levels.push_back (path.substr (start));
        return levels;
    }

    // A relative path inside a tree: no empty, "." or ".." level, within the
    // length and depth that archive entries may have.
    bool isTreePath (const std::string& path)
    {
        // The archive-entry name check runs first; only then is the path split and each level
        // checked on its own.
        if (path.empty() || entryNameProblem (path.data(), path.size()) != NameProblem::none)
            return false;

        const auto levels = levelsOf (path);
        return std::none_of (levels.begin(), levels.end(),
                             [] (const std::string& level) { return level.empty() || level == "." || level == ".."; });
    }

    // A link is made, never followed, so its target may lead anywhere; it
    // only has to be one that symlink() takes.
    bool isLinkTarget (const std::string& target)
    {
        // symlink() takes a C string, so a target with an embedded NUL would be cut short at it;
        // such targets are refused instead.
        return ! target.empty() && target.size() <= deltaLimits::maxLinkTargetBytes
            && target.find ('\0') == std::string::npos;
    }

    // "a/b/c" gives "a/b"; a path with no slash gives the empty string, which checkEntries reads
    // as the tree's top level.
    std::string parentOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        return slash == std::string::npos ? std::string() : path.substr (0, slash);
    }

    juce::Result refused (const juce::String& reason)
    {
        return juce::Result::fail (reason);
    }

    //==============================================================================
    // Checks on the decoded entries, shared by the reader and the writer.

    juce::Result checkFile (const DeltaEntry& entry)
    {
        // The size bound holds for every method; the per-method rules follow.
        if (entry.size > deltaLimits::maxFileBytes)
            return refused ("a file is too large");

        switch (entry.method)
        {
            case DeltaMethod::same:
                // An unchanged file carries no frame and reuses the installed one, so its size and
                // digest must equal the original's.
                if (entry.oldSize != entry.size || entry.oldSha256 != entry.sha256 || entry.payloadBytes != 0)
                    return refused ("an unchanged file differs from its original");
                break;

            case DeltaMethod::patch:
            case DeltaMethod::diff:
                // Both the installed and the new size are bounded, since both sides of a patch or
                // diff are involved in rebuilding the file.
                if (entry.size > deltaLimits::maxPatchedBytes || entry.oldSize > deltaLimits::maxPatchedBytes)
                    return refused ("a patched file is too large");
                break;

            case DeltaMethod::whole:
                break;
        }

        // Only a whole file is made without reading an installed file; every other method names
        // one, which must be a path inside the tree.
        if (entry.method != DeltaMethod::whole && ! isTreePath (entry.oldPath))
            return refused ("an installed file's path is not allowed");

        // Every method but same needs a frame; an empty payload is refused.
        if (entry.method != DeltaMethod::same && entry.payloadBytes == 0)
            return refused ("a file has no data");

        return juce::Result::ok();
    }

    // Each entry on its own, then in its place: after the one before it, in a
    // folder that came earlier.
    juce::Result checkEntries (const std::vector<DeltaEntry>& entries)
    {
        // Holds the folder paths seen so far. Because a folder "a" sorts before anything under
        // "a/", sorted entries always list a folder before its contents.
        std::set<std::string> folders;
        const std::string* previous = nullptr;

        for (const auto& entry : entries)
        {
            if (! isTreePath (entry.path))
                return refused ("a path is not allowed");

            // The strict less-than refuses a repeated path as well as one out of order: "a/b"
            // after "a/b" fails here.
            if (previous != nullptr && ! (*previous < entry.path))
                return refused ("the entries are out of order");

            const auto parent = parentOf (entry.path);

            // Top-level entries need no folder. A parent that was listed as a file or link is not
            // in the set, so its children are refused.
            if (! parent.empty() && folders.count (parent) == 0)
                return refused ("an entry's folder is missing");

            // Modes are limited to permission bits plus the setuid, setgid and sticky bits; a link
            // must carry mode 0.
            if (entry.mode > 07777 || (entry.kind == DeltaKind::link && entry.mode != 0))
                return refused ("a mode is not allowed");

            if (entry.kind == DeltaKind::link && ! isLinkTarget (entry.linkTarget))
                return refused ("a link's target is not allowed");

            if (entry.kind == DeltaKind::file)
            {
                const auto file = checkFile (entry);

                if (file.failed())
                    return file;
            }

            // Only folders are recorded, so only they can be parents.
            if (entry.kind == DeltaKind::folder)
                folders.insert (entry.path);

            previous = &entry.path;
        }

        return juce::Result::ok();
    }

    // The frames' total, or more than `limit` when it is.
    std::uint64_t payloadTotal (const std::vector<DeltaEntry>& entries, std::uint64_t limit)
    {
        // Compares against the room left before adding, so the sum never wraps: with limit 100,
        // total 90 and a next frame of 20, 20 > 10 returns 101.
        std::uint64_t total = 0;

        for (const auto& entry : entries)
        {
            if (entry.payloadBytes > limit - total)
                return limit + 1;

            total += entry.payloadBytes;
        }

        return total;
    }

    // The structural checks run only when the entries decoded.
    juce::Result decodeManifest (const std::string& data, std::vector<DeltaEntry>& entries)
    {
        const auto decoded = decodeDeltaEntries (data, entries);
        return decoded.failed() ? decoded : checkEntries (entries);
    }

    //==============================================================================
    // The header: numbers little-endian.

    void putNumber (std::string& out, std::uint64_t value, int bytes)
    {
        // Least significant byte first: value 0x0102 with 4 bytes gives 02 01 00 00.
        for (int i = 0; i < bytes; ++i)
            out.push_back ((char) ((value >> (8 * i)) & 0xff));
    }

    //==============================================================================
    // The manifest is stored as one zstd frame.

    constexpr int manifestLevel = 19;
    // A window of 2^24 bytes, 16 MiB; the assertion below keeps it at least the manifest bound.
    constexpr int manifestWindowLogMax = 24; // covers maxManifestBytes

    static_assert ((std::uint64_t (1) << manifestWindowLogMax) >= deltaLimits::maxManifestBytes,
                   "the manifest's window reaches over the largest manifest");

    // Single-threaded with a fixed level and parameters, so the same manifest
    // always gives the same bytes. The frame declares its content size, which
    // the reader needs to bound it.
    bool packManifest (const std::string& data, std::string& packed)
    {
        // The context is freed on every return path by the unique_ptr.
        std::unique_ptr<ZSTD_CCtx, decltype (&ZSTD_freeCCtx)> context (ZSTD_createCCtx(), ZSTD_freeCCtx);

        if (context == nullptr
            || ZSTD_isError (ZSTD_CCtx_setParameter (context.get(), ZSTD_c_compressionLevel, manifestLevel))
            || ZSTD_isError (ZSTD_CCtx_setParameter (context.get(), ZSTD_c_contentSizeFlag, 1))
            || ZSTD_isError (ZSTD_CCtx_setParameter (context.get(), ZSTD_c_checksumFlag, 0)))
            return false;

        // The bound is zstd's worst case for this input, so one call always has room.
        packed.resize (ZSTD_compressBound (data.size()));
        const auto written = ZSTD_compress2 (context.get(), packed.data(), packed.size(), data.data(), data.size());

        if (ZSTD_isError (written))
            return false;

        packed.resize (written);
        return true;
    }

    // Exactly one frame whose declared size is within the bound; decoding
    // into a buffer of that size means no frame can produce more than it
    // declares, whatever its header says.
    juce::Result unpackManifest (const std::string& packed, std::string& data)
    {
        const auto declared = ZSTD_getFrameContentSize (packed.data(), packed.size());

        // Requiring the frame's compressed size to equal the whole buffer refuses trailing bytes
        // or a second frame.
        if (declared == ZSTD_CONTENTSIZE_ERROR || ZSTD_findFrameCompressedSize (packed.data(), packed.size()) != packed.size())
            return refused ("its manifest isn't one zstd frame");

        if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
            return refused ("its manifest doesn't declare its size");

        if (declared > deltaLimits::maxManifestBytes)
            return refused ("its manifest is too large");

        std::unique_ptr<ZSTD_DCtx, decltype (&ZSTD_freeDCtx)> context (ZSTD_createDCtx(), ZSTD_freeDCtx);

        // Caps the decoder's window, and so its memory; a frame asking for a larger window fails
        // to decode.
        if (context == nullptr || ZSTD_isError (ZSTD_DCtx_setParameter (context.get(), ZSTD_d_windowLogMax, manifestWindowLogMax)))
            return refused ("out of memory");

        // The buffer holds exactly the declared size, so output is bounded before decoding starts.
        data.resize ((size_t) declared);
        const auto got = ZSTD_decompressDCtx (context.get(), data.data(), data.size(), packed.data(), packed.size());

        // Also refuses a frame that produces fewer bytes than it declared.
        if (ZSTD_isError (got) || got != data.size())
            return refused ("its manifest doesn't decompress");

        return juce::Result::ok();
    }

    juce::Result readManifestFrom (int fd, std::uint64_t fileBytes, DeltaManifest& manifest)
    {
        std::string header (headerBytes, '\0');

        // The length check comes first so the subtraction fileBytes - headerBytes below cannot
        // wrap.
        if (fileBytes < headerBytes || ! readExactly (fd, header.data(), headerBytes, 0)
            || header.compare (0, magic.size(), magic) != 0)
            return refused ("it isn't a delta file");

        const auto* fields = header.data() + magic.size();

        const auto version = juce::ByteOrder::littleEndianInt (fields);

        if (version < deltaLimits::oldestFormatVersion || version > deltaLimits::formatVersion)
            return refused ("its format is unknown");

        const auto manifestBytes = (std::uint64_t) juce::ByteOrder::littleEndianInt64 (fields + 4);
        Sha256Digest expected {};
        std::memcpy (expected.data(), fields + 12, expected.size());

        // Bounded both by the format limit and by what the file can hold after its header.
        if (manifestBytes > deltaLimits::maxManifestBytes || manifestBytes > fileBytes - headerBytes)
            return refused ("its manifest is too large");

        std::string packed ((size_t) manifestBytes, '\0');

        if (! readExactly (fd, packed.data(), packed.size(), (off_t) headerBytes))
            return refused ("it can't be read");

        // The checksum covers the bytes as stored, so a damaged manifest is
        // refused before the decompressor sees it.
        if (sha256Of (packed.data(), packed.size()) != expected)
            return refused ("its manifest doesn't match its checksum");

        std::string data;
        const auto unpacked = unpackManifest (packed, data);

        if (unpacked.failed())
            return unpacked;

        const auto decoded = decodeManifest (data, manifest.entries);

        if (decoded.failed())
            return decoded;

        // The payload frames begin right after the stored manifest.
        manifest.payloadStart = headerBytes + manifestBytes;

        // The frames must fill the rest of the file exactly. With fileBytes 1000 and payloadStart
        // 200, frames totalling 800 pass; a total over 1000 returns 1001, which can never match.
        if (payloadTotal (manifest.entries, fileBytes) != fileBytes - manifest.payloadStart)
            return refused ("its length doesn't match its manifest");

        return juce::Result::ok();
    }

    // Copies the payloads file in 1 MiB blocks. If it can't be opened, ok starts false, the loop
    // is skipped and the call is refused.
    juce::Result appendFile (int out, const juce::File& source, std::uint64_t expectedBytes)
    {
        const FileDescriptor in (open (source.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC));
        std::vector<char> block (1 << 20);
        std::uint64_t copied = 0;
        bool ok = in.isOpen();

        while (ok)
        {
            // A negative result is a read error, zero the end of the file.
            const auto got = retryOnInterrupt ([&] { return read (in.get(), block.data(), block.size()); });

            if (got <= 0)
            {
                ok = got == 0;
                break;
            }

            ok = writeExactly (out, block.data(), (size_t) got);
            copied += (std::uint64_t) got;
        }

        // The payloads file must hold exactly the sum of the entries' payloadBytes, no more and no
        // less.
        if (! ok || copied != expectedBytes)
            return refused ("the frames don't match the entries");

        return juce::Result::ok();
    }
} // namespace

// The smallest power of two covering reference plus new bytes, from 2^10 up to 2^31. With 3000
// reference and 2000 new bytes, reach is 5000; 2^12 is 4096, too small, so the result is 13. A
// whole file is capped at wholeWindowLogMax.
int deltaWindowLog (std::uint64_t referenceBytes, std::uint64_t bytes, DeltaMethod method)
{
    const auto reach = referenceBytes + bytes;
    int log = 10;

    while (log < 31 && (std::uint64_t (1) << log) < reach)
        ++log;

    return method == DeltaMethod::whole ? std::min (log, deltaLimits::wholeWindowLogMax) : log;
}

// With a prefix, the frame is compressed against it as reference, with long-distance matching on;
// a reader needs the same prefix and a large enough window to decode it.
std::optional<std::string> compressDeltaFrame (const std::string& bytes, int level, int windowLog,
                                               const std::string* prefix)
{
    const std::unique_ptr<ZSTD_CCtx, decltype (&ZSTD_freeCCtx)> context (ZSTD_createCCtx(), &ZSTD_freeCCtx);
    const auto setting = [&] (ZSTD_cParameter parameter, int value)
    {
        return ! ZSTD_isError (ZSTD_CCtx_setParameter (context.get(), parameter, value));
    };

    if (context == nullptr
        || ! setting (ZSTD_c_compressionLevel, level)
        || ! setting (ZSTD_c_checksumFlag, 0)
        || ! setting (ZSTD_c_windowLog, windowLog)
        || ! setting (ZSTD_c_enableLongDistanceMatching, prefix != nullptr ? 1 : 0))
        return std::nullopt;

    // zstd keeps a reference to the prefix rather than a copy, and it applies only to the next
    // frame; it stays alive through the compress call below.
    if (prefix != nullptr && ZSTD_isError (ZSTD_CCtx_refPrefix (context.get(), prefix->data(), prefix->size())))
        return std::nullopt;

    std::string frame (ZSTD_compressBound (bytes.size()), '\0');
    const auto size = ZSTD_compress2 (context.get(), frame.data(), frame.size(), bytes.data(), bytes.size());

    if (ZSTD_isError (size))
        return std::nullopt;

    frame.resize (size);
    return frame;
}

juce::Result readDeltaManifest (const juce::File& delta, DeltaManifest& manifest)
{
    // Reset first so nothing from an earlier manifest remains.
    manifest = {};
    const FileDescriptor fd (open (delta.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC));

    if (! fd.isOpen())
        return refused ("it can't be read");

    struct stat info {};

    // Only a regular file is read, and its stat size becomes the file length checked against the
    // manifest.
    if (fstat (fd.get(), &info) != 0 || ! S_ISREG (info.st_mode))
        return refused ("it can't be read");

    return readManifestFrom (fd.get(), (std::uint64_t) info.st_size, manifest);
}

// Takes the length as given rather than from fstat, and reads at offsets counted from 0 of the
// descriptor.
juce::Result readDeltaManifest (int fd, std::uint64_t fileBytes, DeltaManifest& manifest)
{
    manifest = {};
    return readManifestFrom (fd, fileBytes, manifest);
}

// Returns where the stored manifest ends, or 0 if the header can't be read or lacks the magic.
// Version and checksum are not checked, and the length is clamped: a length field of 500 gives
// headerBytes + 500.
std::uint64_t deltaManifestEnd (int fd)
{
    char fields[headerBytes];

    if (! readExactly (fd, fields, headerBytes, 0) || std::string (fields, magic.size()) != magic)
        return 0;

    const auto manifestBytes = (std::uint64_t) juce::ByteOrder::littleEndianInt64 (fields + magic.size() + 4);
    return headerBytes + std::min<std::uint64_t> (manifestBytes, deltaLimits::maxManifestBytes);
}

// Builds the header and manifest in memory, checks them as the reader would, then writes header,
// manifest and payload frames in that order.
juce::Result writeDelta (const std::vector<DeltaEntry>& entries, const juce::File& payloads, const juce::File& target)
{
    const auto data = encodeDeltaEntries (entries);

    // Both counts are checked before the per-entry checks, on the encoded manifest.
    if (entries.size() > deltaLimits::maxEntries || data.size() > deltaLimits::maxManifestBytes)
        return refused ("the release has too many entries for a delta");

    const auto checked = checkEntries (entries);

    if (checked.failed())
        return checked;

    std::string packed;

    if (! packManifest (data, packed))
        return refused ("the manifest can't be compressed");

    const auto digest = sha256Of (packed.data(), packed.size());

    // An empty digest means hashing failed; nothing has been written yet.
    if (! digest)
        return refused ("SHA-256 failed");

    std::string header = magic;
    putNumber (header, deltaLimits::formatVersion, 4);
    putNumber (header, packed.size(), 8);
    header.append (reinterpret_cast<const char*> (digest->data()), digest->size());

    // An existing target is truncated and overwritten.
    FileDescriptor out (open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));

    if (! out.isOpen())
        return refused ("can't write " + target.getFullPathName());

    auto result = writeExactly (out.get(), header.data(), header.size()) && writeExactly (out.get(), packed.data(), packed.size())
                    ? juce::Result::ok()
                    : refused ("can't write " + target.getFullPathName());

    // A total of zero skips the payloads file entirely, as when every entry is unchanged or not a
    // file.
    const auto total = payloadTotal (entries, deltaLimits::maxFileBytes);

    if (result.wasOk() && total > 0)
        result = appendFile (out.get(), payloads, total);

    // A close failure is reported only when nothing failed before, so the first reason is kept.
    if (! out.close() && result.wasOk())
        result = refused ("can't write " + target.getFullPathName());

    return result;
}

} // namespace kelvo::updater
