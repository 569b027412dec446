#include "DeltaMaker.h"
#include "BinaryDiff.h"

#include <Sha256.h>
#include <Installation.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvo::delta
{

namespace
{
    namespace fs = std::filesystem;
    using updater::DeltaEntry;
    using updater::DeltaKind;
    using updater::DeltaMethod;
    using updater::Sha256Digest;

    // zstd's optimal parser (levels 16 and up) compresses best, but takes
    // minutes on files of many MB, where level 9 is nearly as small. Whole
    // files and patches get the strong level up to that size, patches level 9
    // beside it at any size, their long-distance matching reaching over the
    // whole old file. Large files that changed are mostly programs and data
    // whose binary patch is far smaller than either.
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

    // The file's bytes in one read, into a string of exactly its size.
    bool readFile (const fs::path& path, std::string& bytes)
    {
        std::ifstream in (path, std::ios::binary | std::ios::ate);
        const auto size = in ? (std::streamoff) in.tellg() : -1;

        if (size < 0 || ! in.seekg (0))
            return false;

        bytes.resize ((size_t) size);
        return in.read (bytes.data(), size).gcount() == size;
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

    // A whole frame at the level that suits the file's size.
    std::optional<std::string> compressWhole (const std::string& bytes)
    {
        return compressAt (bytes.size() > largeFileBytes ? largeFileLevel : bestLevel, bytes, nullptr);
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

    // How a changed file may be made; each is a job of its own.
    enum class Candidate { whole, strongPatch, patch, diff };

    // A file of the new release that needs a frame, and what its candidates gave.
    struct Frames
    {
        size_t entry = 0;         // its index among the entries
        fs::path place, oldPlace; // oldPlace empty: no old file to patch against
        std::uint64_t size = 0, oldSize = 0;
        std::vector<Candidate> candidates;
        std::vector<std::optional<std::string>> made; // by candidate, once its job ran
        size_t left = 0;           // jobs still to run
    };

    // The memory a candidate's job takes at its peak, about: the files it
    // reads, its output, zstd's tables at the strong level (~100 MB with long
    // matching), and a suffix array of four bytes per old byte for a diff.
    std::uint64_t memoryOf (const Frames& file, Candidate candidate)
    {
        constexpr std::uint64_t tables = 128u << 20;
        const auto bytes = file.size, old = file.oldSize;

        switch (candidate)
        {
            case Candidate::whole:       return 2 * bytes + tables;
            case Candidate::strongPatch:
            case Candidate::patch:       return old + 2 * bytes + tables;
            case Candidate::diff:        return 5 * old + 3 * bytes + tables;
        }

        return tables;
    }

    std::optional<std::string> makeCandidate (const Frames& file, Candidate candidate)
    {
        std::string bytes, oldBytes;

        if (! readFile (file.place, bytes) || bytes.size() != file.size
            || (candidate != Candidate::whole && (! readFile (file.oldPlace, oldBytes) || oldBytes.size() != file.oldSize)))
            return std::nullopt;

        switch (candidate)
        {
            case Candidate::whole:       return compressWhole (bytes);
            case Candidate::strongPatch: return compressAt (bestLevel, bytes, &oldBytes);
            case Candidate::patch:       return compressAt (largeFileLevel, bytes, &oldBytes);
            case Candidate::diff:        return binaryPatch (bytes, oldBytes);
        }

        return std::nullopt;
    }

    // Runs every candidate of every file on `threads` threads, in order,
    // each once its memory fits beside the jobs under way (or nothing else
    // runs); hands each file to `take` in order once its candidates are made.
    // Each candidate is made alone and single-threaded, so the bytes are the
    // same whatever the number of threads.
    class Jobs
    {
    public:
        Jobs (std::vector<Frames>& filesToMake, int threadCount, std::uint64_t memoryBound)
            : files (filesToMake), bound (memoryBound)
        {
            for (size_t f = 0; f < files.size(); ++f)
                for (size_t c = 0; c < files[f].candidates.size(); ++c)
                    queue.push_back ({ f, c });

            for (int t = std::min<int> (threadCount, (int) queue.size()); t > 0; --t)
                threads.emplace_back ([this] { work(); });
        }

        ~Jobs()
        {
            {
                const std::lock_guard<std::mutex> hold (lock);
                stopping = true;
                changed.notify_all();
            }

            for (auto& thread : threads)
                thread.join();
        }

        // Waits until file `f` has all its candidates.
        void waitFor (size_t f)
        {
            std::unique_lock<std::mutex> hold (lock);
            changed.wait (hold, [&] { return files[f].left == 0; });
        }

    private:
        struct Job { size_t file, candidate; };

        void work()
        {
            for (;;)
            {
                Job job {};
                std::uint64_t memory = 0;

                {
                    std::unique_lock<std::mutex> hold (lock);
                    changed.wait (hold, [&]
                    {
                        return stopping || next == queue.size() || inUse == 0
                            || inUse + memoryOf (files[queue[next].file], files[queue[next].file].candidates[queue[next].candidate]) <= bound;
                    });

                    if (stopping || next == queue.size())
                        return;

                    job = queue[next++];
                    memory = memoryOf (files[job.file], files[job.file].candidates[job.candidate]);
                    inUse += memory;
                }

                auto made = makeCandidate (files[job.file], files[job.file].candidates[job.candidate]);

                const std::lock_guard<std::mutex> hold (lock);
                files[job.file].made[job.candidate] = std::move (made);
                --files[job.file].left;
                inUse -= memory;
                changed.notify_all();
            }
        }

        std::vector<Frames>& files;
        const std::uint64_t bound;
        std::vector<Job> queue;
        size_t next = 0;
        std::uint64_t inUse = 0;
        bool stopping = false;
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::thread> threads;
    };

    struct Maker
    {
        OldRelease old;
        std::optional<std::string> newRoot;
        std::vector<Frames> frames;
    };

    void useOld (DeltaEntry& entry, DeltaMethod method, const std::string& oldPath, const OldFile& file)
    {
        entry.method = method;
        entry.oldPath = oldPath;
        entry.oldSha256 = file.sha256;
        entry.oldSize = file.size;
    }

    // A file the same as an old one is described at once; any other gets
    // its candidates, made later: whole, and against the old file of the
    // same path a zstd patch at level 9 (and at the strong level, for a file
    // up to largeFileBytes) and a binary patch.
    juce::Result describeFile (Maker& maker, const fs::path& place, size_t index, DeltaEntry& entry)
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

        entry.method = DeltaMethod::whole;
        Frames file;
        file.entry = index;
        file.place = place;
        file.size = bytes.size();
        file.candidates = { Candidate::whole };

        if (samePath != maker.old.byPath.end() && bytes.size() <= updater::deltaLimits::maxPatchedBytes
            && samePath->second.size <= updater::deltaLimits::maxPatchedBytes)
        {
            useOld (entry, DeltaMethod::whole, samePath->first, samePath->second);
            file.oldPlace = samePath->second.place;
            file.oldSize = samePath->second.size;

            if (bytes.size() <= largeFileBytes)
                file.candidates = { Candidate::whole, Candidate::strongPatch, Candidate::patch, Candidate::diff };
            else
                file.candidates = { Candidate::whole, Candidate::patch, Candidate::diff };
        }

        file.made.resize (file.candidates.size());
        file.left = file.candidates.size();
        maker.frames.push_back (std::move (file));
        return juce::Result::ok();
    }

    DeltaMethod methodOf (Candidate candidate)
    {
        switch (candidate)
        {
            case Candidate::whole:       return DeltaMethod::whole;
            case Candidate::strongPatch:
            case Candidate::patch:       return DeltaMethod::patch;
            case Candidate::diff:        return DeltaMethod::diff;
        }

        return DeltaMethod::whole;
    }

    // The smallest frame the candidates made, the first in the order whole,
    // strong patch, patch, diff among equals; the entry records it, and its
    // frame is appended to `payloads`.
    juce::Result chooseFrame (const Frames& file, DeltaEntry& entry, std::ofstream& payloads)
    {
        const auto& whole = file.made[0];

        if (! whole)
            return juce::Result::fail ("zstd couldn't compress " + juce::String (file.place.string()) + ".");

        const std::string* frame = &*whole;
        auto method = DeltaMethod::whole;

        for (size_t c = 1; c < file.candidates.size(); ++c)
        {
            if (const auto& made = file.made[c]; made && made->size() < frame->size())
            {
                method = methodOf (file.candidates[c]);
                frame = &*made;
            }
        }

        if (method == DeltaMethod::whole)
            entry.oldPath.clear(), entry.oldSha256 = {}, entry.oldSize = 0;

        entry.method = method;
        entry.payloadBytes = frame->size();
        payloads.write (frame->data(), (std::streamsize) frame->size());
        return juce::Result::ok();
    }

    juce::Result describe (Maker& maker, const fs::path& top, const std::string& path, size_t index, DeltaEntry& entry)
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
        return describeFile (maker, place, index, entry);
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

    // The frames, made on every thread, written in the entries' order.
    juce::Result makeFrames (Maker& maker, std::vector<DeltaEntry>& entries, const fs::path& payloadFile, const MakerOptions& options)
    {
        std::ofstream payloads (payloadFile, std::ios::binary);
        Jobs jobs (maker.frames, options.threads, options.memoryBytes);

        for (size_t f = 0; f < maker.frames.size(); ++f)
        {
            jobs.waitFor (f);
            const auto chosen = chooseFrame (maker.frames[f], entries[maker.frames[f].entry], payloads);
            maker.frames[f].made.clear();

            if (chosen.failed())
                return chosen;
        }

        payloads.close();
        return payloads ? juce::Result::ok() : juce::Result::fail ("Couldn't write " + juce::String (payloadFile.string()) + ".");
    }

    juce::Result makeFromTrees (const fs::path& oldTree, const fs::path& newTree, const fs::path& work,
                                const juce::File& target, const MakerOptions& options, DeltaSummary& summary)
    {
        const auto payloadFile = work / "payloads";
        Maker maker { indexOld (oldTree), releaseRootIn (newTree), {} };
        std::vector<DeltaEntry> entries;

        for (const auto& path : treeOf (newTree))
        {
            DeltaEntry entry;
            const auto described = describe (maker, newTree, path, entries.size(), entry);

            if (described.failed())
                return described;

            entries.push_back (std::move (entry));
        }

        if (const auto made = makeFrames (maker, entries, payloadFile, options); made.failed())
            return made;

        for (const auto& entry : entries)
            count (summary, entry);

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

int MakerOptions::defaultThreads()
{
    return std::max (1, (int) std::thread::hardware_concurrency());
}

juce::Result makeDelta (const juce::File& oldArchive, const juce::File& newArchive, const juce::File& target,
                        const MakerOptions& options, DeltaSummary& summary)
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
                                work.getFullPathName().toStdString(), target, options, summary);

    work.deleteRecursively (false);

    if (result.failed())
        target.deleteFile();

    return result;
}

} // namespace kelvo::delta
