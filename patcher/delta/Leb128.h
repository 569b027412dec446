#pragma once

// LEB128 numbers, as the delta's manifest and its binary patches store them:
// seven bits a byte, the lowest first, the top bit set on every byte but the
// last. One writer and one reader for every place that stores numbers so.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::updater
{

/** The most bytes a 64-bit number takes. */
constexpr size_t maxLeb128Bytes = 10;

/** Appends `value` to `out`. */
void putLeb128 (std::string& out, std::uint64_t value);

enum class Leb128Read
{
    read,      // the number is in `value`
    endsEarly, // the bytes ended before the number did
    tooLong    // more than ten bytes, or bits beyond 64
};

/** Reads one number, taking its bytes one at a time from `nextByte` (a
    callable that sets the byte it is given and returns false where the bytes
    end). Takes no byte past the number's last, nor past the tenth. */
template <typename NextByte>
Leb128Read readLeb128 (NextByte&& nextByte, std::uint64_t& value)
{
    value = 0;

    for (size_t i = 0; i < maxLeb128Bytes; ++i)
    {
        std::uint8_t byte = 0;

        if (! nextByte (byte))
            return Leb128Read::endsEarly;

        // The tenth byte holds the 64th bit alone.
        if (i == maxLeb128Bytes - 1 && byte > 1)
            break;

        value |= (std::uint64_t) (byte & 0x7f) << (7 * i);

        if ((byte & 0x80) == 0)
            return Leb128Read::read;
    }

    return Leb128Read::tooLong;
}

} // namespace kelvo::updater
