/*
 * Gets anonymous memory for whole files, rounded to huge pages, and runs Followers. A Follower's
 * thread starts as its last member is built and sleeps on one condition until reached() raises the
 * fill mark. It then hands the new bytes to the step and records its progress for waitUntilTaken()
 * and finish().
 */
#include "FileBuffers.h"

#include <sys/mman.h>

#include <algorithm>

namespace kelvo::updater
{

namespace
{
    constexpr size_t hugePage = 2 << 20;

    // Rounds past size to whole 2 MiB pages: 3 MiB gives 4 MiB, and exactly 4 MiB gives 6 MiB.
    // Sizes near SIZE_MAX give 0, which leaves bytes null.
    size_t inWholeHugePages (std::uint64_t size)
    {
        return size < SIZE_MAX - hugePage ? ((size_t) size + hugePage) / hugePage * hugePage : 0;
    }

    char* mapped (size_t size)
    {
        if (size == 0)
            return nullptr;

        const auto area = mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

        if (area == MAP_FAILED)
            return nullptr;

        // Only a request: its result is ignored, so ordinary pages serve when huge ones are
        // refused.
        madvise (area, size, MADV_HUGEPAGE);
        return static_cast<char*> (area);
    }
} // namespace

FileBuffer::FileBuffer (std::uint64_t size)
    : bytes (mapped (inWholeHugePages (size))), length (inWholeHugePages (size))
{
}

FileBuffer::~FileBuffer()
{
    if (bytes != nullptr)
        munmap (bytes, length);
}

//==============================================================================
Follower::Follower (const char* buffer, std::function<bool (const char*, size_t)> step, std::uint64_t ring)
    : base (buffer), ringSize (ring), stepToTake (std::move (step)), thread ([this] { follow(); })
{
}

Follower::~Follower()
{
    finish();
}

void Follower::reached (std::uint64_t bytes)
{
    const std::lock_guard<std::mutex> hold (lock);
    filled = bytes;
    changed.notify_all();
}

bool Follower::waitUntilTaken (std::uint64_t bytes)
{
    std::unique_lock<std::mutex> hold (lock);
    changed.wait (hold, [&] { return failed || taken >= bytes; });
    return ! failed;
}

bool Follower::finish()
{
    // Joins only once; a later call, as from the destructor, just returns the verdict.
    if (thread.joinable())
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            ended = true;
            changed.notify_all();
        }

        thread.join();
    }

    return ! failed;
}

void Follower::follow()
{
    for (std::uint64_t at = 0;;)
    {
        std::uint64_t upTo = 0;
        bool last = false;

        {
            std::unique_lock<std::mutex> hold (lock);
            // ended and filled are read together under the lock, so bytes reached before finish()
            // are still handed on.
            changed.wait (hold, [&] { return ended || filled > at; });
            upTo = filled;
            last = ended;
        }

        while (at < upTo && ! failed)
        {
            // A ring's piece stops at the ring's end: 64 KiB before the end of a 4 MiB ring, the
            // piece is 64 KiB and the next one starts at 0.
            const auto place = ringSize == 0 ? at : at % ringSize;
            auto piece = std::min<std::uint64_t> (upTo - at, fileBlockBytes);

            if (ringSize != 0)
                piece = std::min (piece, ringSize - place);

            failed = ! stepToTake (base + place, (size_t) piece);
            at += piece;
            tookUpTo (at);
        }

        if (last || failed)
            return tookUpTo (at);
    }
}

void Follower::tookUpTo (std::uint64_t bytes)
{
    const std::lock_guard<std::mutex> hold (lock);
    taken = bytes;
    changed.notify_all();
}

} // namespace kelvo::updater
