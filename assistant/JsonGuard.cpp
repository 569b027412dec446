#include "JsonGuard.h"
#include "WellFormedText.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kelvo::assistant
{

namespace
{
bool isDigit (unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// White space as JUCE's parser skips it between a minus sign and its digits.
bool isAsciiSpace (unsigned char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }

// The parser gathers an integer part in a signed 64-bit value; an exponent in an int.
bool integerPartFits (const unsigned char* digits, size_t count) noexcept
{
    while (count > 0 && *digits == '0')
    {
        ++digits;
        --count;
    }

    static const char largest[] = "9223372036854775807";
    return count < 19 || (count == 19 && std::memcmp (digits, largest, 19) <= 0);
}

bool exponentFits (const unsigned char* digits, size_t count) noexcept
{
    while (count > 0 && *digits == '0')
    {
        ++digits;
        --count;
    }

    return count <= 9;
}

// Whether the digits at p[start] follow an "e" or "E" (with or without a sign)
// or a decimal point, where JUCE's double reader takes them; elsewhere the
// parser's integer loop does.
enum class DigitsRole { integerPart, fraction, exponent };

DigitsRole roleOfDigitsAt (const unsigned char* p, size_t start) noexcept
{
    if (start == 0)
        return DigitsRole::integerPart;

    auto before = p[start - 1];

    if ((before == '+' || before == '-') && start >= 2)
        before = p[start - 2];

    if (before == 'e' || before == 'E')
        return DigitsRole::exponent;

    return p[start - 1] == '.' ? DigitsRole::fraction : DigitsRole::integerPart;
}
// Inside a string: the index after the byte at `i`. An escaped quote or
// backslash is skipped with its backslash; anything else after the backslash
// is looked at next like any other byte. The closing quote clears `quote`.
size_t afterStringByte (const unsigned char* p, size_t size, size_t i, unsigned char& quote) noexcept
{
    if (p[i] == '\\' && i + 1 < size && (p[i + 1] == quote || p[i + 1] == '\\'))
        return i + 2;

    if (p[i] == quote)
        quote = 0;

    return i + 1;
}

// Whether the digits from `i` to `end` fit where the parser gathers them.
bool digitsFit (const unsigned char* p, size_t i, size_t end) noexcept
{
    const auto role = roleOfDigitsAt (p, i);

    return ! ((role == DigitsRole::integerPart && ! integerPartFits (p + i, end - i))
              || (role == DigitsRole::exponent && ! exponentFits (p + i, end - i)));
}

// A byte outside strings and numbers: a quote opens a string, a bracket
// changes the depth, a minus sign must come before a digit (blanks between).
bool takeStructure (const unsigned char* p, size_t size, size_t i, int& depth, unsigned char& quote) noexcept
{
    const auto c = p[i];

    if (c == '"' || c == '\'')
    {
        quote = c;
    }
    else if (c == '[' || c == '{')
    {
        return ++depth <= maxJsonNesting;
    }
    else if (c == ']' || c == '}')
    {
        --depth;
    }
    else if (c == '-')
    {
        auto next = i + 1;

        while (next < size && isAsciiSpace (p[next]))
            ++next;

        return next < size && isDigit (p[next]);
    }

    return true;
}
} // namespace

bool isSafeJsonText (const char* data, size_t size) noexcept
{
    // One pass over the bytes. Quotes, backslashes, brackets, signs and digits are
    // all ASCII and never occur inside a multi-byte sequence, so the bytes show the
    // structure the parser sees. Wherever the two could disagree, the parser has
    // already stopped with an error.
    const auto* p = reinterpret_cast<const unsigned char*> (data);
    int depth = 0;
    unsigned char quote = 0;

    for (size_t i = 0; i < size && p[i] != 0;)
    {
        if (p[i] >= 0x80)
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
        else if (isDigit (p[i]))
        {
            auto end = i;

            while (end < size && isDigit (p[end]))
                ++end;

            if (! digitsFit (p, i, end))
                return false;

            i = end;
        }
        else
        {
            if (! takeStructure (p, size, i, depth, quote))
                return false;

            ++i;
        }
    }

    return true;
}

juce::Result parseJson (const char* data, size_t size, juce::var& result)
{
    result = juce::var();

    // The parser reads a juce::String, whose length is an int, and stops at a NUL.
    size = std::min (size, static_cast<size_t> (std::numeric_limits<int>::max()));

    if (const auto* nul = size > 0 ? static_cast<const char*> (std::memchr (data, 0, size)) : nullptr)
        size = static_cast<size_t> (nul - data);

    if (! isSafeJsonText (data, size))
        return juce::Result::fail ("Not JSON text that can be read safely");

    juce::var parsed;
    const auto outcome = juce::JSON::parse (juce::String::fromUTF8 (data, static_cast<int> (size)), parsed);

    if (outcome.wasOk())
        result = std::move (parsed);

    return outcome;
}

} // namespace kelvo::assistant
