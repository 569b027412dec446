/*
 * Writes LEB128 numbers: 300, for example, becomes bytes 0xAC then 0x02.
 */
#include "Leb128.h"

namespace kelvo::updater
{

void putLeb128 (std::string& out, std::uint64_t value)
{
    for (; value >= 0x80; value >>= 7)
        out.push_back ((char) ((value & 0x7f) | 0x80));

    out.push_back ((char) value);
}

} // namespace kelvo::updater
