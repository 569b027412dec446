#pragma once

// The update engine's one SHA-256 (libcrypto): over bytes in memory, an open
// file, or fed piece by piece (see readInChunks for a file by name).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvo::updater
{

/** A running SHA-256. Feed it with add(), then take the digest with finish(). */
class Sha256
{
public:
    Sha256();
    ~Sha256();

    Sha256 (const Sha256&) = delete;
    Sha256& operator= (const Sha256&) = delete;

    void add (const void* data, size_t size);

    /** The digest of everything added, or nothing when libcrypto failed. */
    std::optional<std::array<std::uint8_t, 32>> finish();

private:
    struct State;
    State* state;
};

/** The SHA-256 of `data`. Empty when libcrypto failed. Pure. */
std::optional<std::array<std::uint8_t, 32>> sha256Of (const void* data, size_t size);

/** The SHA-256 of the open file `fd` from offset 0 to its end, read with
    pread in 1 MiB blocks (the file position is left alone), and its length
    in `bytes`. Empty when a read or libcrypto failed. */
std::optional<std::array<std::uint8_t, 32>> sha256OfFile (int fd, std::uint64_t& bytes);

} // namespace kelvo::updater
