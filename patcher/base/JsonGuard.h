#pragma once

// Checks on JSON text as bytes, made before JUCE sees it. JUCE's strings assume
// well-formed UTF-8 and read or write past their buffers otherwise, its JSON
// parser recurses once per nesting level, and it reads numbers into fixed-size
// integers without a range check. Text from another program passes here first:
// the release host's replies and the record of swaps.
//
// KelvoMCP has a copy of its own (the two programs share no code);
// tests/text runs one table of inputs through both, so they stay the same.

#include <juce_core/juce_core.h>

#include <cstddef>

namespace kelvo::updater
{

/** Deepest nesting of arrays and objects that parseJson accepts. */
constexpr int maxJsonNesting = 512;

/** True when JUCE's JSON parser can safely be given these bytes. They are read
    as the parser reads text, up to the first NUL byte, and must be valid UTF-8,
    nest arrays and objects at most maxJsonNesting deep outside strings (which
    may be in double or single quotes, with backslash escapes), and hold only
    numbers in range: an integer part of at most 9223372036854775807, an
    exponent of at most nine digits after its leading zeros, and a minus sign
    only before a digit. Text that fails here is not JSON to this program. */
bool isSafeJsonText (const char* data, size_t size) noexcept;

/** Parses JSON text given as bytes, up to the first NUL byte, as
    juce::JSON::parse does (an object or array, or nothing but white space, which
    gives a void value), after isSafeJsonText has accepted it. On failure
    `result` is void. */
juce::Result parseJson (const char* data, size_t size, juce::var& result);

} // namespace kelvo::updater
