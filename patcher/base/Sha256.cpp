/*
 * Wraps a libcrypto EVP context behind an opaque State, so the header needs no OpenSSL include. A
 * failure at any step clears ok for good: later add calls do nothing and finish returns empty, so
 * callers only need to check finish's result.
 */
#include "Sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelvo::updater
{

struct Sha256::State
{
    EVP_MD_CTX* context = nullptr;
    bool ok = false;
};

Sha256::Sha256() : state (new State())
{
    state->context = EVP_MD_CTX_new();
    state->ok = state->context != nullptr && EVP_DigestInit_ex (state->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free (state->context);
    delete state;
}

void Sha256::add (const void* data, size_t size)
{
    state->ok = state->ok && EVP_DigestUpdate (state->context, data, size) == 1;
}

std::optional<std::array<std::uint8_t, 32>> Sha256::finish()
{
    std::array<std::uint8_t, 32> digest {};
    unsigned int length = 0;

    // The length check turns a digest of any size other than 32 bytes into failure.
    if (! state->ok || EVP_DigestFinal_ex (state->context, digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;

    return digest;
}

std::optional<std::array<std::uint8_t, 32>> sha256Of (const void* data, size_t size)
{
    Sha256 hash;
    hash.add (data, size);
    return hash.finish();
}

std::optional<std::array<std::uint8_t, 32>> sha256OfFile (int fd, std::uint64_t& bytes)
{
    // Large reads keep the system calls few; the hash then sets the pace.
    std::vector<char> block (1 << 20);
    Sha256 hash;
    bytes = 0;

    for (;;)
    {
        // Reading at offset `bytes` through pread leaves the file position alone. The loop walks
        // from 0 until a read returns 0; on EINTR it retries the same offset.
        const auto got = pread (fd, block.data(), block.size(), (off_t) bytes);

        if (got == 0)
            break;

        if (got < 0)
        {
            if (errno == EINTR)
                continue;

            return std::nullopt;
        }

        hash.add (block.data(), (size_t) got);
        bytes += (std::uint64_t) got;
    }

    return hash.finish();
}

} // namespace kelvo::updater
