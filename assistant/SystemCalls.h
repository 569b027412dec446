#pragma once

// KelvoMCP's small helpers around system calls, used wherever it makes them:
// a call retried when a signal interrupts it, one owner of a file descriptor,
// whole writes, a bounded read, and a file written new and renamed into
// place. Kelvo Patcher keeps its own copy (the two programs share no code);
// the text tests hold the two copies alike.

#include <juce_core/juce_core.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kelvo::assistant
{

/** Makes `call` (a system call returning a number, -1 and errno on failure)
    again for as long as it fails with EINTR, and returns its last result. */
template <typename Call>
auto retryOnInterrupt (Call&& call)
{
    for (;;)
    {
        const auto result = call();

        if (! (result < 0 && errno == EINTR))
            return result;
    }
}

/** Owns a raw file descriptor (from open, socket, pipe2, ...) and closes it
    when it goes; -1 holds none. One owner each, so it moves but does not copy. */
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

/** Writes all `size` bytes to `fd`, across short writes and interruptions.
    False on an error. */
bool writeExactly (int fd, const void* data, size_t size);

/** Reads `fd` from its position until it ends or `limit` bytes have come,
    across short reads and interruptions. Empty on a read error. */
std::optional<std::string> readAtMost (int fd, size_t limit);

/** Puts `size` bytes in place at `target` whole: written into a new file at
    `temporary` (whatever stood at that name goes first, and no link is
    followed), created exclusively with `mode` less what the umask clears,
    though always readable and writable by its owner, so it never has more
    than `mode` allows; synced, closed and renamed over `target`, which
    replaces whatever has that name, a link included, and never touches a
    link's target. So a crash leaves the old file or the new one, never an
    empty one. False when any step fails; the temporary file is removed then.
    The rename becomes durable with the next sync of the folder. */
bool writeNewThenRename (const juce::File& temporary, const juce::File& target, const void* data, size_t size,
                         mode_t mode);

} // namespace kelvo::assistant
