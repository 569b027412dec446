#pragma once

// Raw file descriptors: one owner each, and whole byte ranges read and written
// across short transfers and interruptions.

#include <juce_core/juce_core.h>

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kelvo::updater
{

/** Owns a raw file descriptor (from open, pipe2, ...) and closes it when it
    goes; -1 holds none. One owner each, so it moves but does not copy. */
class FileDescriptor
{
public:
    explicit FileDescriptor (int fd = -1) noexcept : descriptor (fd) {}
    ~FileDescriptor() { close(); }

    FileDescriptor (FileDescriptor&& other) noexcept : descriptor (other.release()) {}
    FileDescriptor& operator= (FileDescriptor&& other) noexcept
    {
        if (this != &other)
        {
            close();
            descriptor = other.release();
        }

        return *this;
    }

    int get() const noexcept        { return descriptor; }
    bool isOpen() const noexcept    { return descriptor >= 0; }
    int release() noexcept          { return std::exchange (descriptor, -1); }

    /** Closes it now; false when close() reports an error (for a file just
        written: that its data may not be on disk). True when none was open. */
    bool close() noexcept
    {
        return ! isOpen() || ::close (release()) == 0;
    }

private:
    int descriptor;

    JUCE_DECLARE_NON_COPYABLE (FileDescriptor)
};

/** Reads exactly `size` bytes at `offset` of `fd` into `buffer`, with pread
    (the file position is left alone) and across interruptions. False on an
    error or when the file ends first. */
bool readExactly (int fd, void* buffer, std::uint64_t size, std::uint64_t offset);

/** Writes all `size` bytes to `fd`, across short writes and interruptions.
    False on an error. */
bool writeExactly (int fd, const void* data, size_t size);

} // namespace kelvo::updater
