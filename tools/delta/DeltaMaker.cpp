#include "DeltaMaker.h"
#include "BinaryDiff.h"

#include <Sha256.h>
#include <Updater.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>

namespace kelvo::delta
{

namespace
{
    namespace fs = std::filesystem;
    using updater::DeltaEntry;
    using updater::DeltaKind;
    using updater::DeltaMethod;
    using updater::Sha256Digest;

    // Whole files: zstd's optimal parser (levels 16 and up) compresses best,
    // but takes minutes on files of many MB, where level 9 is nearly as
    // small. Patches get the strong level at any size, its long-distance
    // matching reaching over the whole old file, and level 9 beside it.
    constexpr int bestLevel = 19, largeFileLevel = 9;
    constexpr std::uint64_t largeFileBytes = 16u << 20;

    // Every entry below `root`, links not followed, by path relative to it in
    // byte order: parents before what they hold.
    std::vector<std::string> treeOf (const fs::path& root)
    {
        std::vector<std::string> paths;
        std::error_code error;

        for (auto it = fs::recursive_directory_iterator (root, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
            paths.push_back (it->path().lexically_relative (root).string());

        std::sort (paths.begin(), paths.end());
        return paths;
    }

    // The release's root, relative to `root`, as the installation finds it;
    // empty when there is none.
    std::optional<std::string> releaseRootIn (const fs::path& root)
    {
        const juce::File top (root.string());
        const auto found = updater::findReleaseRoot (top);

        if (found == juce::File())
            return std::nullopt;

        return found == top ? std::string() : found.getRelativePathFrom (top).toStdString();
    }

    bool readFile (const fs::path& path, std::string& bytes)
    {
        std::ifstream in (path, std::ios::binary);
        bytes.assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
        return ! in.bad();
    }

    Sha256Digest digestOf (const std::string& bytes)
    {
        return updater::sha256Of (bytes.data(), bytes.size()).value_or (Sha256Digest {});
    }

    // A file of the installed release, by its path relative to the release root.
    struct OldFile
    {
        fs::path place;
        std::uint64_t size = 0;
        Sha256Digest sha256 {};
    };

    struct OldRelease
    {
        std::map<std::string, OldFile> byPath;
        std::map<Sha256Digest, std::string> byContent; // the first path in byte order
    };

    // Regular files of the old release's root, reached through real folders.
    // The staging folder's name is never an installed file's place.
    OldRelease indexOld (const fs::path& unpacked)
    {
        OldRelease old;
        const auto root = releaseRootIn (unpacked);

        if (! root)
            return old;

        const auto top = unpacked / *root;

        for (const auto& path : treeOf (top))
        {
            struct stat info {};
            std::string bytes;

            if (path.rfind (".kelvo-update", 0) == 0 || lstat ((top / path).c_str(), &info) != 0 || ! S_ISREG (info.st_mode)
                || ! readFile (top / path, bytes))
                continue;

            OldFile file { top / path, bytes.size(), digestOf (bytes) };
            old.byContent.emplace (file.sha256, path);
            old.byPath.emplace (path, std::move (file));
        }

        return old;
    }

    // One zstd frame of `bytes`, with `prefix` as its reference when there is
    // one, in the window the applier allows for it.
    std::optional<std::string> compressAt (int level, const std::string& bytes, const std::string* prefix)
    {
        const auto method = prefix != nullptr ? DeltaMethod::patch : DeltaMethod::whole;
        const auto window = updater::deltaWindowLog (prefix != nullptr ? prefix->size() : 0, bytes.size(), method);
        return updater::compressDeltaFrame (bytes, level, window, prefix);
    }

    std::optional<std::string> smaller (std::optional<std::string> a, std::optional<std::string> b)
    {
        return ! a || (b && b->size() < a->size()) ? std::move (b) : std::move (a);
    }

    // A whole frame at the level that suits the file's size.
    std::optional<std::string> compressWhole (const std::string& bytes)
    {
        return compressAt (bytes.size() > largeFileBytes ? largeFileLevel : bestLevel, bytes, nullptr);
    }

    // The smaller of the zstd patches at the strong level and at level 9.
    std::optional<std::string> compressPatch (const std::string& bytes, const std::string& oldBytes)
    {
        return smaller (compressAt (bestLevel, bytes, &oldBytes), compressAt (largeFileLevel, bytes, &oldBytes));
    }

    std::optional<std::string> binaryPatch (const std::string& bytes, const std::string& oldBytes)
    {
        const auto streams = diffBytes (oldBytes, bytes);
        return streams ? updater::encodeBinaryPatch (*streams, oldBytes, bytes.size(), bestLevel) : std::nullopt;
    }

    // Where a new path lies relative to the new release's root, if inside it.
    std::optional<std::string> inRelease (const std::string& path, const std::optional<std::string>& root)
    {
        if (! root)
            return std::nullopt;

        if (root->empty())
            return path;

        if (path.size() > root->size() + 1 && path.compare (0, root->size(), *root) == 0 && path[root->size()] == '/')
            return path.substr (root->size() + 1);

        return std::nullopt;
    }

    struct Maker
    {
        OldRelease old;
        std::optional<std::string> newRoot;
        std::ofstream payloads;
        DeltaSummary& summary;
    };

    void useOld (DeltaEntry& entry, DeltaMethod method, const std::string& oldPath, const OldFile& file)
    {
        entry.method = method;
        entry.oldPath = oldPath;
        entry.oldSha256 = file.sha256;
        entry.oldSize = file.size;
    }

    juce::Result describeFile (Maker& maker, const fs::path& place, DeltaEntry& entry)
    {
        std::string bytes;

        if (! readFile (place, bytes))
            return juce::Result::fail ("Couldn't read " + juce::String (place.string()) + ".");

        entry.size = bytes.size();
        entry.sha256 = digestOf (bytes);

        const auto relative = inRelease (entry.path, maker.newRoot);
        const auto samePath = relative ? maker.old.byPath.find (*relative) : maker.old.byPath.end();
        const auto sameContent = maker.old.byContent.find (entry.sha256);

        if (samePath != maker.old.byPath.end() && samePath->second.sha256 == entry.sha256)
            return useOld (entry, DeltaMethod::same, samePath->first, samePath->second), juce::Result::ok();

        if (sameContent != maker.old.byContent.end())
            return useOld (entry, DeltaMethod::same, sameContent->second, maker.old.byPath.at (sameContent->second)), juce::Result::ok();

        auto frame = compressWhole (bytes);
        entry.method = DeltaMethod::whole;

        if (samePath != maker.old.byPath.end() && bytes.size() <= updater::deltaLimits::maxPatchedBytes
            && samePath->second.size <= updater::deltaLimits::maxPatchedBytes)
        {
            std::string oldBytes;

            if (! readFile (samePath->second.place, oldBytes))
                return juce::Result::fail ("Couldn't read " + juce::String (samePath->second.place.string()) + ".");

            // The binary patch on a second thread: the two take about as long.
            auto diffing = std::async (std::launch::async, [&] { return binaryPatch (bytes, oldBytes); });
            const auto patch = compressPatch (bytes, oldBytes);
            const auto diff = diffing.get();

            // The first of whole, patch and diff that is smallest.
            for (const auto& [method, candidate] : { std::pair (DeltaMethod::patch, &patch), std::pair (DeltaMethod::diff, &diff) })
            {
                if (*candidate && frame && (*candidate)->size() < frame->size())
                {
                    useOld (entry, method, samePath->first, samePath->second);
                    frame = *candidate;
                }
            }
        }

        if (! frame)
            return juce::Result::fail ("zstd couldn't compress " + juce::String (place.string()) + ".");

        entry.payloadBytes = frame->size();
        maker.payloads.write (frame->data(), (std::streamsize) frame->size());
        return juce::Result::ok();
    }

    juce::Result describe (Maker& maker, const fs::path& top, const std::string& path, DeltaEntry& entry)
    {
        struct stat info {};
        const auto place = top / path;

        entry.path = path;

        if (lstat (place.c_str(), &info) != 0)
            return juce::Result::fail ("Couldn't read " + juce::String (place.string()) + ".");

        entry.mode = (std::uint32_t) (info.st_mode & 07777);

        if (S_ISDIR (info.st_mode))
            return entry.kind = DeltaKind::folder, juce::Result::ok();

        if (S_ISLNK (info.st_mode))
        {
            std::error_code error;
            entry.kind = DeltaKind::link;
            entry.mode = 0;
            entry.linkTarget = fs::read_symlink (place, error).string();
            return error ? juce::Result::fail ("Couldn't read the link " + juce::String (place.string()) + ".") : juce::Result::ok();
        }

        if (! S_ISREG (info.st_mode))
            return juce::Result::fail (juce::String (path) + " in the new release is neither a file, a folder nor a link.");

        entry.kind = DeltaKind::file;
        return describeFile (maker, place, entry);
    }

    void count (DeltaSummary& summary, const DeltaEntry& entry)
    {
        ++summary.entries;

        if (entry.kind != DeltaKind::file)
            return;

        summary.same += entry.method == DeltaMethod::same ? 1 : 0;
        summary.patched += entry.method == DeltaMethod::patch ? 1 : 0;
        summary.diffed += entry.method == DeltaMethod::diff ? 1 : 0;
        summary.whole += entry.method == DeltaMethod::whole ? 1 : 0;
    }

    juce::Result makeFromTrees (const fs::path& oldTree, const fs::path& newTree, const fs::path& work,
                                const juce::File& target, DeltaSummary& summary)
    {
        const auto payloadFile = work / "payloads";
        Maker maker { indexOld (oldTree), releaseRootIn (newTree), std::ofstream (payloadFile, std::ios::binary), summary };
        std::vector<DeltaEntry> entries;

        for (const auto& path : treeOf (newTree))
        {
            DeltaEntry entry;
            const auto described = describe (maker, newTree, path, entry);

            if (described.failed())
                return described;

            count (summary, entry);
            entries.push_back (std::move (entry));
        }

        maker.payloads.close();

        if (! maker.payloads)
            return juce::Result::fail ("Couldn't write " + juce::String (payloadFile.string()) + ".");

        const auto written = updater::writeDelta (entries, juce::File (payloadFile.string()), target);

        if (written.failed())
            return juce::Result::fail ("Couldn't make " + target.getFileName() + ": " + written.getErrorMessage() + ".");

        summary.deltaBytes = target.getSize();
        return juce::Result::ok();
    }

    juce::File makeWorkFolder()
    {
        auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                           .getChildFile ("kelvo-delta-XXXXXX").getFullPathName().toStdString();
        return mkdtemp (pattern.data()) != nullptr ? juce::File (pattern) : juce::File();
    }

    juce::Result unpackInto (const juce::File& archive, const juce::File& folder)
    {
        const auto unpacked = updater::unpack (archive, folder);
        return unpacked.wasOk() ? unpacked
                                : juce::Result::fail ("Couldn't unpack " + archive.getFileName() + ": " + unpacked.getErrorMessage());
    }
} // namespace

juce::Result makeDelta (const juce::File& oldArchive, const juce::File& newArchive, const juce::File& target,
                        DeltaSummary& summary)
{
    summary = {};
    const auto work = makeWorkFolder();

    if (work == juce::File())
        return juce::Result::fail ("Couldn't make a temporary folder.");

    auto result = unpackInto (oldArchive, work.getChildFile ("old"));

    if (result.wasOk())
        result = unpackInto (newArchive, work.getChildFile ("new"));

    if (result.wasOk())
        result = makeFromTrees (work.getChildFile ("old").getFullPathName().toStdString(),
                                work.getChildFile ("new").getFullPathName().toStdString(),
                                work.getFullPathName().toStdString(), target, summary);

    work.deleteRecursively (false);

    if (result.failed())
        target.deleteFile();

    return result;
}

} // namespace kelvo::delta
