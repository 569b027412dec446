// Running a rebuild: the manifest once it has arrived, the folders and links,
// then the files on every core, each once its frame is in the delta, with a
// bound on the memory that the files being made take together.
#include "EntryMakers.h"
#include "RebuildFailures.h"
#include "RebuildJob.h"
#include "DiskRoom.h"
#include "RemoveTree.h"
#include "SystemCalls.h"

#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kelvo::updater
{

namespace
{
    // Small files made beside the large ones may take this much more together.
    constexpr std::uint64_t memoryForSmallFiles = 64u << 20;

    // What the files being made may take together: the one that takes the
    // most, the next largest that the other threads make beside it (together
    // never more than the largest), and room for small files. With less, a
    // large file would wait for the largest to end while a core idles.
    std::uint64_t memoryBoundFor (std::vector<std::uint64_t> needs, int threads)
    {
        std::sort (needs.begin(), needs.end(), std::greater<>());

        if (needs.empty())
            return memoryForSmallFiles;

        std::uint64_t beside = 0;

        for (size_t next = 1; next < needs.size() && next < (size_t) threads; ++next)
            beside += needs[next];

        return needs.front() + std::min (beside, needs.front()) + memoryForSmallFiles;
    }

    // How often finish() reports progress while it waits.
    constexpr auto reportEvery = std::chrono::milliseconds (50);

    int threadsFor (int asked)
    {
        return asked > 0 ? asked : std::max (1, (int) std::thread::hardware_concurrency());
    }

    std::uint64_t bytesOf (const DeltaManifest& manifest)
    {
        std::uint64_t total = 0;

        for (const auto& entry : manifest.entries)
            total += entry.size;

        return std::max<std::uint64_t> (total, 1);
    }

    // What the tree takes on disk at most: every file's bytes to whole 4 KiB
    // blocks, and a block for each folder and link. Nothing written exceeds
    // its entry's size, so the disk's reserve is asked once, before anything.
    DeltaOutcome checkRoom (const DeltaManifest& manifest, const juce::File& unpackedDir, const juce::String& version)
    {
        constexpr std::uint64_t block = 4096;
        std::uint64_t bytes = 0;

        for (const auto& entry : manifest.entries)
            bytes += entry.kind == DeltaKind::file ? (entry.size + block - 1) / block * block : block;

        DiskRoomGuard room (unpackedDir);

        if (room.allows ((juce::int64) std::min<std::uint64_t> (bytes, (std::uint64_t) 1 << 62)))
            return {};

        return { DeltaFailure::cannotWrite, room.refusal (version) };
    }

    using Decoder = std::unique_ptr<ZSTD_DCtx, decltype (&ZSTD_freeDCtx)>;
} // namespace

struct DeltaRebuild::State
{
    juce::File installRoot, unpackedDir;
    juce::String version;
    std::uint64_t deltaBytes = 0;
    int threads = 1;
    FileDescriptor delta;
    RebuildJob job;
    std::vector<size_t> files; // the file entries, in the order they are taken
    std::uint64_t memoryBound = 0;
    std::atomic<std::uint64_t> done { 0 }, total { 1 };
    std::atomic<bool> stopping { false }; // a failure, a cancel or abandon(): every wait ends

    // Shared by the threads, under `lock`.
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t arrived = 0;
    std::uint64_t memoryInUse = 0;
    size_t nextFile = 0;
    std::optional<std::pair<size_t, DeltaOutcome>> firstFailure; // by the entry's index
    bool ended = false;
    DeltaOutcome outcome;

    std::thread runner;
    bool settled = false; // finish() or abandon() has run

    void stop()
    {
        const std::lock_guard<std::mutex> hold (lock);
        stopping = true;
        changed.notify_all();
    }

    // Waits until the delta holds its first `bytes` bytes; false when the
    // rebuild stops first.
    bool waitForDelta (std::uint64_t bytes)
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait (hold, [&] { return stopping || arrived >= bytes; });
        return ! stopping;
    }

    // The next file entry to make, once the memory it takes fits beside the
    // files being made (or nothing else is being made); none once all are
    // taken or the rebuild stops.
    std::optional<std::pair<size_t, std::uint64_t>> takeFile()
    {
        std::unique_lock<std::mutex> hold (lock);
        const auto memoryOf = [this] (size_t at) { return memoryToMake (job.manifest.entries[files[at]]); };
        changed.wait (hold, [&]
        {
            return stopping || nextFile == files.size() || memoryInUse == 0
                || memoryInUse + memoryOf (nextFile) <= memoryBound;
        });

        if (stopping || nextFile == files.size())
            return std::nullopt;

        const auto memory = memoryOf (nextFile);
        memoryInUse += memory;
        return std::pair (files[nextFile++], memory);
    }

    // A file is made, or failed: the first failure in the manifest's order
    // is kept, and stops the rest.
    void fileEnded (size_t index, std::uint64_t memory, const DeltaOutcome& made)
    {
        const std::lock_guard<std::mutex> hold (lock);
        memoryInUse -= memory;

        if (! made.succeeded() && made.failure != DeltaFailure::cancelled
            && (! firstFailure || index < firstFailure->first))
        {
            firstFailure.emplace (index, made);
            stopping = true;
        }

        changed.notify_all();
    }

    void work()
    {
        const Decoder decoder (ZSTD_createDCtx(), &ZSTD_freeDCtx);
        EntryWork entryWork { job, decoder.get(),
                              [this] (std::uint64_t bytes) { return waitForDelta (bytes); },
                              [this] (std::uint64_t bytes) { done += bytes; return ! stopping; } };

        while (const auto file = takeFile())
        {
            const auto made = decoder != nullptr ? makeFile (entryWork, file->first) : deltaDamaged ("zstd failed");
            fileEnded (file->first, file->second, made);
        }
    }

    // The manifest, once the delta holds its header and then all of it.
    DeltaOutcome readManifest()
    {
        if (! delta.isOpen())
            return deltaDamaged ("it can't be read");

        if (! waitForDelta (std::min (deltaHeaderBytes, deltaBytes)))
            return rebuildCancelled();

        const auto manifestEnd = std::max (deltaManifestEnd (delta.get()), deltaHeaderBytes);

        if (! waitForDelta (std::min (manifestEnd, deltaBytes)))
            return rebuildCancelled();

        const auto read = readDeltaManifest (delta.get(), deltaBytes, job.manifest);
        return read.wasOk() ? DeltaOutcome() : deltaDamaged (read.getErrorMessage());
    }

    // Folders and links first, in order, so that every file's folder is there.
    DeltaOutcome makeFoldersAndLinks()
    {
        std::vector<std::uint64_t> needs;

        for (size_t index = 0; index < job.manifest.entries.size(); ++index)
        {
            const auto& entry = job.manifest.entries[index];

            if (stopping)
                return rebuildCancelled();

            if (entry.kind == DeltaKind::file)
            {
                files.push_back (index);
                needs.push_back (memoryToMake (entry));
            }
            else if (const auto made = makeFolderOrLink (job, entry); ! made.succeeded())
            {
                return made;
            }
        }

        memoryBound = memoryBoundFor (std::move (needs), threads);
        takeLargestFirst();
        return {};
    }

    // Files made from an installed file in memory take longest: the largest
    // of them start first, so that the others fill the time beside them.
    void takeLargestFirst()
    {
        const auto weight = [this] (size_t index)
        {
            const auto& entry = job.manifest.entries[index];
            const bool inMemory = entry.method == DeltaMethod::patch || entry.method == DeltaMethod::diff;
            return inMemory ? entry.oldSize + entry.size : 0;
        };

        std::stable_sort (files.begin(), files.end(), [&] (size_t a, size_t b) { return weight (a) > weight (b); });
    }

    // This thread and threads - 1 more take the files one after another.
    void makeFiles()
    {
        std::vector<std::thread> helpers;

        for (int more = std::min<int> (threads, (int) files.size()) - 1; more > 0; --more)
            helpers.emplace_back ([this] { work(); });

        work();

        for (auto& helper : helpers)
            helper.join();
    }

    DeltaOutcome rebuild()
    {
        if (const auto read = readManifest(); ! read.succeeded())
            return read;

        if (const auto room = checkRoom (job.manifest, unpackedDir, version); ! room.succeeded())
            return room;

        prepareJob (job, installRoot, unpackedDir);
        job.delta = delta.get();
        total = bytesOf (job.manifest);

        if (const auto made = makeFoldersAndLinks(); ! made.succeeded())
            return made;

        makeFiles();

        if (firstFailure)
            return firstFailure->second;

        if (stopping)
            return rebuildCancelled();

        return setFolderModes (job);
    }

    void run()
    {
        const auto result = rebuild();
        const std::lock_guard<std::mutex> hold (lock);
        outcome = result;
        ended = true;
        changed.notify_all();
    }
};

DeltaRebuild::DeltaRebuild (const juce::File& delta, std::uint64_t deltaBytes, const juce::File& installRoot,
                            const juce::File& unpackedDir, const juce::String& version, int threads)
    : state (std::make_unique<State>())
{
    auto& s = *state;
    s.installRoot = installRoot;
    s.unpackedDir = unpackedDir;
    s.version = version;
    s.deltaBytes = deltaBytes;
    s.threads = threadsFor (threads);
    s.delta = FileDescriptor (open (delta.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC));

    removeTree (unpackedDir);

    if (unpackedDir.createDirectory().failed())
    {
        s.outcome = writeFailed (unpackedDir.getFullPathName().toStdString(), errno);
        s.ended = true;
        return;
    }

    s.runner = std::thread ([&s] { s.run(); });
}

DeltaRebuild::~DeltaRebuild()
{
    if (! state->settled)
        abandon();
}

void DeltaRebuild::arrived (std::uint64_t bytes)
{
    const std::lock_guard<std::mutex> hold (state->lock);
    state->arrived = std::max (state->arrived, bytes);
    state->changed.notify_all();
}

DeltaOutcome DeltaRebuild::failureSoFar() const
{
    const std::lock_guard<std::mutex> hold (state->lock);

    if (state->firstFailure)
        return state->firstFailure->second;

    return state->ended ? state->outcome : DeltaOutcome();
}

DeltaOutcome DeltaRebuild::finish (const std::function<bool (double)>& progress)
{
    auto& s = *state;
    const auto goOn = [&]
    {
        return ! progress || progress ((double) s.done / (double) s.total);
    };

    for (bool ended = false; ! ended;)
    {
        if (! goOn())
        {
            abandon();
            return rebuildCancelled();
        }

        std::unique_lock<std::mutex> hold (s.lock);
        ended = s.changed.wait_for (hold, reportEvery, [&] { return s.ended; });
    }

    if (s.runner.joinable())
        s.runner.join();

    s.settled = true;
    auto outcome = s.outcome;

    if (outcome.succeeded() && ! goOn())
        outcome = rebuildCancelled();

    if (! outcome.succeeded())
        removeTree (s.unpackedDir);

    return outcome;
}

void DeltaRebuild::abandon()
{
    state->stop();

    if (state->runner.joinable())
        state->runner.join();

    state->settled = true;
    removeTree (state->unpackedDir);
}

bool stopsTheUpdate (DeltaFailure failure)
{
    return failure == DeltaFailure::cancelled || failure == DeltaFailure::cannotWrite;
}

DeltaOutcome applyDelta (const juce::File& delta, const juce::File& installRoot, const juce::File& unpackedDir,
                         const std::function<bool (double)>& progress, const juce::String& version, int threads)
{
    const auto bytes = delta.getSize();
    DeltaRebuild rebuild (delta, (std::uint64_t) std::max<juce::int64> (bytes, 0), installRoot, unpackedDir, version, threads);
    rebuild.arrived ((std::uint64_t) std::max<juce::int64> (bytes, 0));
    return rebuild.finish (progress);
}

} // namespace kelvo::updater
