#pragma once

// The hostile inputs kept in tests/data/hostile/<target>/: bytes that a fuzz
// target found harmful, replayed by the tests of the code it drives.

#include <juce_core/juce_core.h>

#include <string>

namespace kelvo::test
{

// The file `name` among the hostile inputs of fuzz target `target`.
juce::File hostileInput (const juce::String& target, const juce::String& name);

// That file's bytes; a file that can't be read fails the test that asked and
// gives empty bytes.
std::string hostileBytes (const juce::String& target, const juce::String& name);

} // namespace kelvo::test
