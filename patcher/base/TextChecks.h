#pragma once

// Checks on bytes from outside, made before JUCE sees them: plain text and
// names inside a release here; UTF-8 (WellFormedText.h) and JSON
// (JsonGuard.h) come with this header. JUCE's strings assume well-formed UTF-8
// and read or write past their buffers otherwise, its JSON parser recurses
// once per nesting level, and it reads numbers into fixed-size integers
// without a range check.

#include "JsonGuard.h"
#include "WellFormedText.h"

#include <cstddef>

namespace kelvo::updater
{

/** True when the bytes are well-formed UTF-8 (see isValidUtf8) without C0
    controls, DEL or the C1 controls U+0080 to U+009F. */
bool isPlainText (const char* data, size_t size);

/** The bounds of a name inside a release (an archive's entry, a path in a
    delta file): no release needs more, and juce::File walks a name level by
    level, so a deeper one exhausts its stack. */
constexpr size_t maxEntryNameBytes = 1024;
constexpr int maxEntryNameLevels = 64;

/** What is wrong with a name inside a release, as it is stored; levels are
    counted at '/' and '\\'. */
enum class NameProblem
{
    none,
    notUtf8,
    controlCharacter,
    tooLong // more than maxEntryNameBytes bytes or maxEntryNameLevels levels
};

NameProblem entryNameProblem (const char* name, size_t size);

} // namespace kelvo::updater
