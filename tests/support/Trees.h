#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <string>

namespace kelvo::test
{

// Whether a listing shows files' modification times.
enum class Times { shown, ignored };

// One line per entry below `root` (links not followed), by path relative to
// it: mode and kind, and a file's bytes (by length and hash beyond 64 bytes;
// and its time, when shown) or a link's target. Paths that start with `skip` (when not empty) are left out.
std::map<std::string, std::string> treeListing (const juce::File& root, Times times, const std::string& skip = {});

} // namespace kelvo::test
