/*
 * Validates UTF-8 sequence by sequence. sequenceLength judges one multibyte sequence from its lead
 * byte and the allowed range of its second byte. isValidUtf8 steps through the bytes with it, and
 * wellFormed uses the same walk to copy good sequences and replace each bad byte.
 */
#include "WellFormedText.h"

#include <cstring>

namespace kelvo::updater
{

size_t sequenceLength (const unsigned char* p, size_t available)
{
    const auto lead = p[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;

    if (lead >= 0xc2 && lead <= 0xdf)
    {
        length = 2;
    }
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        // The narrowed second-byte range rules out overlong forms after E0 and F0, surrogates
        // after ED and code points above U+10FFFF after F4; for example, E0 80 80 fails because
        // 0x80 is below 0xa0.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    else
    {
        return 0;
    }

    if (available < length || p[1] < low || p[1] > high)
        return 0;

    for (size_t i = 2; i < length; ++i)
        if ((p[i] & 0xc0) != 0x80)
            return 0;

    return length;
}

bool isValidUtf8 (const char* data, size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*> (data);

    for (size_t i = 0; i < size;)
    {
        const auto length = p[i] < 0x80 ? 1 : sequenceLength (p + i, size - i);

        if (length == 0)
            return false;

        i += length;
    }

    return true;
}

juce::String wellFormed (const juce::String& text)
{
    const auto* raw = text.toRawUTF8();
    const auto size = std::strlen (raw);

    if (isValidUtf8 (raw, size))
        return text;

    const auto* p = reinterpret_cast<const unsigned char*> (raw);
    juce::MemoryOutputStream out (size * 3);

    for (size_t i = 0; i < size;)
    {
        const auto length = p[i] < 0x80 ? 1 : sequenceLength (p + i, size - i);

        if (length == 0)
        {
            out.write ("\xef\xbf\xbd", 3);
            // Skipping a single byte resynchronises: in E2 82 41, E2 and 82 each become U+FFFD,
            // and 41 stays as "A".
            ++i;
            continue;
        }

        out.write (p + i, length);
        i += length;
    }

    return juce::String::fromUTF8 (static_cast<const char*> (out.getData()), static_cast<int> (out.getDataSize()));
}

} // namespace kelvo::updater
