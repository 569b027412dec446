// The manifest's columns: writing them, and reading them back with every
// length bounded by what is left.
#include "DeltaLayout.h"
#include "Leb128.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kelvo::updater
{

namespace
{
    bool isLink (const DeltaEntry& entry)     { return entry.kind == DeltaKind::link; }
    bool isFile (const DeltaEntry& entry)     { return entry.kind == DeltaKind::file; }
    bool usesOldFile (const DeltaEntry& entry) { return isFile (entry) && entry.method != DeltaMethod::whole; }
    bool isPatch (const DeltaEntry& entry)    { return isFile (entry) && (entry.method == DeltaMethod::patch || entry.method == DeltaMethod::diff); }
    bool hasFrame (const DeltaEntry& entry)   { return isFile (entry) && entry.method != DeltaMethod::same; }

    // An installed file's path is mostly the new one without the release's
    // root folder, or the new one itself (a release at the top level); those
    // are stored as a code, anything else as text after the code `written`.
    enum OldPathCode : std::uint64_t
    {
        belowRoot = 0,
        asNew = 1,
        written = 2
    };

    std::string belowFirstLevel (const std::string& path)
    {
        const auto slash = path.find ('/');
        return slash == std::string::npos ? std::string() : path.substr (slash + 1);
    }

    //==============================================================================
    // Encoding

    void putText (std::string& out, const std::string& text)
    {
        putLeb128 (out, text.size());
        out += text;
    }

    void putDigest (std::string& out, const Sha256Digest& digest)
    {
        out.append (reinterpret_cast<const char*> (digest.data()), digest.size());
    }

    void putOldPath (std::string& out, const DeltaEntry& entry)
    {
        if (! entry.oldPath.empty() && entry.oldPath == belowFirstLevel (entry.path))
            return putLeb128 (out, belowRoot);

        if (entry.oldPath == entry.path)
            return putLeb128 (out, asNew);

        putLeb128 (out, written + entry.oldPath.size());
        out += entry.oldPath;
    }

    // Each path as the bytes it shares with the one before and the rest.
    void putPaths (std::string& out, const std::vector<DeltaEntry>& entries)
    {
        const std::string* previous = nullptr;

        for (const auto& entry : entries)
        {
            const auto shared = previous == nullptr ? entry.path.begin()
                                                    : std::mismatch (entry.path.begin(), entry.path.end(),
                                                                     previous->begin(), previous->end()).first;
            const auto sharedBytes = (size_t) (shared - entry.path.begin());
            putLeb128 (out, sharedBytes);
            putText (out, entry.path.substr (sharedBytes));
            previous = &entry.path;
        }
    }

    // Calls `visit` for each entry that `has`, in order: one column.
    template <typename Entries, typename Visit>
    void eachOf (Entries& entries, bool (*has) (const DeltaEntry&), Visit&& visit)
    {
        for (auto& entry : entries)
            if (has == nullptr || has (entry))
                visit (entry);
    }

    //==============================================================================
    // Decoding: every read is bounded by what is left; past the end, reads
    // give zeros and `ok` turns false.

    struct Bytes
    {
        const std::string& data;
        size_t at = 0;
        bool ok = true;

        size_t left() const { return data.size() - at; }

        std::uint64_t byte()
        {
            if (! ok || left() < 1)
                return ok = false, 0;

            return (unsigned char) data[at++];
        }

        // At most ten bytes, and no bits beyond 64.
        std::uint64_t varint()
        {
            const auto nextByte = [this] (std::uint8_t& next)
            {
                next = (std::uint8_t) byte();
                return ok;
            };
            std::uint64_t value = 0;

            if (ok && readLeb128 (nextByte, value) == Leb128Read::read)
                return value;

            return ok = false, 0;
        }

        std::string take (std::uint64_t length)
        {
            if (! ok || left() < length)
                return ok = false, std::string();

            at += (size_t) length;
            return data.substr (at - (size_t) length, (size_t) length);
        }

        std::string text() { return take (varint()); }

        Sha256Digest digest()
        {
            Sha256Digest digest {};

            if (! ok || left() < digest.size())
                return ok = false, digest;

            std::memcpy (digest.data(), data.data() + at, digest.size());
            at += digest.size();
            return digest;
        }
    };

    juce::Result refused (const juce::String& reason)
    {
        return juce::Result::fail (reason);
    }

    // False when a path would share more than the one before it has, or
    // grow past the longest allowed, or all paths together past what a
    // manifest may hold: shared bytes are not stored, so without that bound
    // a small manifest could make many long paths.
    bool takePaths (Bytes& in, std::vector<DeltaEntry>& entries)
    {
        const std::string* previous = nullptr;
        std::uint64_t total = 0;

        for (auto& entry : entries)
        {
            const auto shared = in.varint();
            const auto restBytes = in.varint();

            if (shared > (previous == nullptr ? 0 : previous->size()) || restBytes > deltaLimits::maxPathBytes - shared)
                return false;

            if ((total += shared + restBytes) > deltaLimits::maxManifestBytes)
                return false;

            entry.path = previous == nullptr ? std::string() : previous->substr (0, (size_t) shared);
            entry.path += in.take (restBytes);
            previous = &entry.path;
        }

        return true;
    }

    std::string takeOldPath (Bytes& in, const DeltaEntry& entry)
    {
        const auto code = in.varint();

        if (code == belowRoot)
            return belowFirstLevel (entry.path);

        if (code == asNew)
            return entry.path;

        return in.take (code - written);
    }

    // A one-byte code of at most `last`; `known` turns false on any other.
    template <typename Code>
    Code takeCode (Bytes& in, Code last, bool& known)
    {
        const auto code = in.byte();
        known = known && code <= (std::uint64_t) last;
        return (Code) code;
    }

    // Kinds and methods are checked as they are read; everything else once
    // the whole manifest is in.
    juce::Result decodeColumns (Bytes& in, std::vector<DeltaEntry>& entries)
    {
        bool known = true;
        eachOf (entries, nullptr, [&] (DeltaEntry& e) { e.kind = takeCode (in, DeltaKind::link, known); });

        if (! known)
            return refused ("unknown entry kind");

        if (! takePaths (in, entries))
            return refused ("a path is not allowed");

        // A mode too large for 32 bits stays too large, for the checks to refuse.
        eachOf (entries, nullptr, [&] (DeltaEntry& e) { e.mode = (std::uint32_t) std::min<std::uint64_t> (in.varint(), UINT32_MAX); });
        eachOf (entries, isLink, [&] (DeltaEntry& e) { e.linkTarget = in.text(); });
        eachOf (entries, isFile, [&] (DeltaEntry& e) { e.size = in.varint(); });
        eachOf (entries, isFile, [&] (DeltaEntry& e) { e.method = takeCode (in, DeltaMethod::diff, known); });

        if (! known)
            return refused ("unknown way to make a file");

        eachOf (entries, usesOldFile, [&] (DeltaEntry& e) { e.oldPath = takeOldPath (in, e); });
        eachOf (entries, isPatch, [&] (DeltaEntry& e) { e.oldSize = in.varint(); });
        eachOf (entries, hasFrame, [&] (DeltaEntry& e) { e.payloadBytes = in.varint(); });
        eachOf (entries, isFile, [&] (DeltaEntry& e) { e.sha256 = in.digest(); });
        eachOf (entries, isPatch, [&] (DeltaEntry& e) { e.oldSha256 = in.digest(); });

        eachOf (entries, isFile, [] (DeltaEntry& e)
        {
            if (e.method == DeltaMethod::same)
            {
                e.oldSha256 = e.sha256;
                e.oldSize = e.size;
            }
        });

        return in.ok ? juce::Result::ok() : refused ("the manifest ends early");
    }

} // namespace

std::string encodeDeltaEntries (const std::vector<DeltaEntry>& entries)
{
    std::string out;
    putLeb128 (out, entries.size());
    eachOf (entries, nullptr, [&] (const DeltaEntry& e) { out.push_back ((char) e.kind); });
    putPaths (out, entries);
    eachOf (entries, nullptr, [&] (const DeltaEntry& e) { putLeb128 (out, e.mode); });
    eachOf (entries, isLink, [&] (const DeltaEntry& e) { putText (out, e.linkTarget); });
    eachOf (entries, isFile, [&] (const DeltaEntry& e) { putLeb128 (out, e.size); });
    eachOf (entries, isFile, [&] (const DeltaEntry& e) { out.push_back ((char) e.method); });
    eachOf (entries, usesOldFile, [&] (const DeltaEntry& e) { putOldPath (out, e); });
    eachOf (entries, isPatch, [&] (const DeltaEntry& e) { putLeb128 (out, e.oldSize); });
    eachOf (entries, hasFrame, [&] (const DeltaEntry& e) { putLeb128 (out, e.payloadBytes); });
    // A same entry's old digest and size are its own: stored once.
    eachOf (entries, isFile, [&] (const DeltaEntry& e) { putDigest (out, e.sha256); });
    eachOf (entries, isPatch, [&] (const DeltaEntry& e) { putDigest (out, e.oldSha256); });
    return out;
}

juce::Result decodeDeltaEntries (const std::string& data, std::vector<DeltaEntry>& entries)
{
    entries.clear();
    Bytes in { data };
    const auto count = in.varint();

    if (! in.ok || count > deltaLimits::maxEntries)
        return refused ("too many entries");

    // Each entry takes at least a byte, so a count past what is left is
    // refused before anything is allocated for it.
    if (count > in.left())
        return refused ("the manifest ends early");

    entries.resize ((size_t) count);
    const auto decoded = decodeColumns (in, entries);

    if (decoded.failed())
        return decoded;

    if (in.at != data.size())
        return refused ("the manifest has bytes left over");

    return juce::Result::ok();
}

} // namespace kelvo::updater
