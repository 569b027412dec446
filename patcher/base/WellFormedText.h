#pragma once

// UTF-8 as JUCE's strings need it. They assume well-formed UTF-8 and read or
// write past their buffers otherwise, so bytes from outside are checked, or
// repaired, before a juce::String is made of them or handed on.
//
// KelvoMCP has a copy of its own (the two programs share no code);
// tests/text runs one table of inputs through both, so they stay the same.

#include <juce_core/juce_core.h>

#include <cstddef>

namespace kelvo::updater
{

// Length of the well-formed UTF-8 sequence that starts at `p` with a byte of
// 0x80 or more, or 0 when there is none (no overlong forms, surrogates or code
// points above U+10FFFF). Reads at most `available` bytes.
size_t sequenceLength (const unsigned char* p, size_t available);

// Whether all `size` bytes are well-formed UTF-8: no stray continuation bytes,
// no truncated, overlong or surrogate sequences, nothing above U+10FFFF. NUL
// bytes are valid UTF-8.
bool isValidUtf8 (const char* data, size_t size);

// The text itself when its bytes are well-formed UTF-8; otherwise each byte
// that does not belong to a well-formed sequence becomes U+FFFD. A juce::String
// holds other bytes only when it was made from raw bytes.
juce::String wellFormed (const juce::String& text);

} // namespace kelvo::updater
