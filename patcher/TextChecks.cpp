#include "UpdaterInternal.h"

#include <algorithm>
#include <cstring>

namespace kelvo::updater
{

//==============================================================================
// Checks on bytes from outside, made before JUCE sees them. JUCE's strings
// assume well-formed UTF-8 and read or write past their buffers otherwise, its
// JSON parser recurses once per nesting level, and it reads numbers into
// fixed-size integers without a range check.

namespace
{
    constexpr int maxJsonNesting = 512;

    bool isDigit (unsigned char c) { return c >= '0' && c <= '9'; }

    size_t withoutLeadingZeros (const unsigned char*& digits, size_t count)
    {
        while (count > 0 && *digits == '0')
        {
            ++digits;
            --count;
        }

        return count;
    }
}

bool isPlainText (const char* data, size_t size)
{
    if (! isValidUtf8 (data, size))
        return false;

    const auto* p = reinterpret_cast<const unsigned char*> (data);

    for (size_t i = 0; i < size; ++i)
        if (p[i] < 0x20 || p[i] == 0x7f || (p[i] == 0xc2 && i + 1 < size && p[i + 1] < 0xa0))
            return false;

    return true;
}

NameProblem entryNameProblem (const char* name, size_t size)
{
    if (! isValidUtf8 (name, size))
        return NameProblem::notUtf8;

    if (! isPlainText (name, size))
        return NameProblem::controlCharacter;

    const auto levels = 1 + std::count_if (name, name + size, [] (char c) { return c == '/' || c == '\\'; });

    if (size > maxEntryNameBytes || levels > maxEntryNameLevels)
        return NameProblem::tooLong;

    return NameProblem::none;
}

namespace
{
    // Inside a string: the index after the byte at `i`, where an escaped quote
    // or backslash counts as one with its backslash; the closing quote clears
    // `quote`.
    size_t afterStringByte (const unsigned char* p, size_t size, size_t i, unsigned char& quote)
    {
        if (p[i] == '\\' && i + 1 < size && (p[i + 1] == quote || p[i + 1] == '\\'))
            return i + 2;

        if (p[i] == quote)
            quote = 0;

        return i + 1;
    }

    // Whether the minus sign at `i` stands before a digit, blanks between.
    bool minusBeforeDigit (const unsigned char* p, size_t size, size_t i)
    {
        auto next = i + 1;

        while (next < size && (p[next] == ' ' || (p[next] >= 9 && p[next] <= 13)))
            ++next;

        return next < size && isDigit (p[next]);
    }

    // Whether the digits from `i` to `end` fit where the parser puts them: an
    // exponent (after "e", a sign between) in an int, an integer part in a
    // signed 64-bit value; the digits after a decimal point are not gathered.
    bool isNumberInRange (const unsigned char* p, size_t i, size_t end)
    {
        auto before = i > 0 ? p[i - 1] : 0;

        if ((before == '+' || before == '-') && i >= 2)
            before = p[i - 2];

        const auto* digits = p + i;
        const auto count = withoutLeadingZeros (digits, end - i);

        if (before == 'e' || before == 'E')
            return count <= 9;

        if (i > 0 && p[i - 1] == '.')
            return true;

        static const char largest[] = "9223372036854775807";
        return count < 19 || (count == 19 && std::memcmp (digits, largest, 19) <= 0);
    }

    // Takes a byte outside strings and numbers: a quote opens a string, a
    // bracket changes the depth. False when the nesting gets too deep.
    bool takeStructure (unsigned char c, int& depth, unsigned char& quote)
    {
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
            return ++depth <= maxJsonNesting;
        else if (c == ']' || c == '}')
            --depth;

        return true;
    }
}

// Quotes, backslashes, brackets, signs and digits are ASCII and never part of
// a multi-byte sequence, so the bytes show the structure the parser sees;
// wherever the two could disagree, the parser has already stopped with an error.
bool isSafeJsonText (const char* data, size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*> (data);
    int depth = 0;
    unsigned char quote = 0;

    for (size_t i = 0; i < size && p[i] != 0;)
    {
        const auto c = p[i];

        if (c >= 0x80)
        {
            const auto length = sequenceLength (p + i, size - i);

            if (length == 0)
                return false;

            i += length;
        }
        else if (quote != 0)
        {
            i = afterStringByte (p, size, i, quote);
        }
        else if (isDigit (c))
        {
            auto end = i;

            while (end < size && isDigit (p[end]))
                ++end;

            if (! isNumberInRange (p, i, end))
                return false;

            i = end;
        }
        else
        {
            if (! takeStructure (c, depth, quote) || (c == '-' && ! minusBeforeDigit (p, size, i)))
                return false;

            ++i;
        }
    }

    return true;
}

} // namespace kelvo::updater
