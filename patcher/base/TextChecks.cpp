#include "TextChecks.h"

#include <algorithm>
#include <cstring>

namespace kelvo::updater
{

//==============================================================================
// Checks on text and names from outside, made before JUCE sees them: JUCE's
// strings and files assume well-formed UTF-8, and walk a name level by level.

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

} // namespace kelvo::updater
