/*
 * Locates and loads the stored inputs of a fuzz target, below the folder KELVO_HOSTILE_DATA.
 */
#include "HostileData.h"

#include <gtest/gtest.h>

namespace kelvo::test
{

juce::File hostileInput (const juce::String& target, const juce::String& name)
{
    return juce::File (KELVO_HOSTILE_DATA).getChildFile (target).getChildFile (name);
}

std::string hostileBytes (const juce::String& target, const juce::String& name)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (hostileInput (target, name).loadFileAsData (bytes)) << name;
    // An empty block may have no data pointer, so it is not used to build the string.
    return bytes.isEmpty() ? std::string() : std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
}

} // namespace kelvo::test
