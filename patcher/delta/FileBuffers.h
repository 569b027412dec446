#pragma once

// A file's bytes in memory while the rebuild makes or reads it, and work that
// follows along them on a thread of its own as they are filled in.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvo::updater
{

/** Reads, writes and hashes go a block at a time: large enough to keep the
    system calls few, small enough that the hash finds the bytes still in
    cache. */
constexpr size_t fileBlockBytes = 256 << 10;

/** Files at least this large are hashed, and written, by Followers behind
    the reads or the decoding that fill their buffer. */
constexpr std::uint64_t followedBytes = 4 << 20;

/** `size` bytes of memory for a whole file (or a ring), in huge pages where
    the system gives them on request: a file of a hundred megabytes in 4 KiB
    pages costs tens of thousands of page faults, more than reading it.
    `bytes` is null when the memory can't be had. */
class FileBuffer
{
public:
    explicit FileBuffer (std::uint64_t size);
    ~FileBuffer();
    FileBuffer (const FileBuffer&) = delete;
    FileBuffer& operator= (const FileBuffer&) = delete;

    char* const bytes;

private:
    const size_t length;
};

/** Work that follows a producer along a buffer, on a thread of its own: each
    stretch that the producer has filled is handed to `step` in order, a
    block at a time. A buffer of `ring` bytes (0: as large as all it will
    hold) is a ring: byte n lies at n % ring, and a step never spans its end.
    The producer calls reached() as it fills the buffer; a step that returns
    false ends the work. The destructor waits for the work as finish() does. */
class Follower
{
public:
    Follower (const char* buffer, std::function<bool (const char*, size_t)> step, std::uint64_t ring = 0);
    ~Follower();

    /** The producer has filled the buffer's first `bytes` bytes. */
    void reached (std::uint64_t bytes);

    /** False once a step failed. */
    bool ok() const { return ! failed; }

    /** Waits until every byte before `bytes` (no more than reached) has been
        handed to the step; false when a step failed. */
    bool waitUntilTaken (std::uint64_t bytes);

    /** Waits until every byte reached has been handed to the step and ends
        the thread; false when a step failed. */
    bool finish();

private:
    void follow();
    void tookUpTo (std::uint64_t bytes);

    const char* const base;
    const std::uint64_t ringSize;
    const std::function<bool (const char*, size_t)> stepToTake;
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t filled = 0, taken = 0;
    bool ended = false;
    std::atomic<bool> failed { false };
    std::thread thread;
};

} // namespace kelvo::updater
