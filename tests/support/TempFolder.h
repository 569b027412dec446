#pragma once

#include <juce_core/juce_core.h>

namespace kelvo::test
{

// Makes a new empty folder under the system's temporary folder, atomically and
// with a unique name (mkdtemp), so that test programs running side by side
// never share one. Answers an empty File when none could be made; the caller
// deletes it.
juce::File createTempFolder (const juce::String& prefix = "kelvo-test");

// A folder from createTempFolder, deleted with all it holds when the object goes.
struct TempFolder
{
    explicit TempFolder (const juce::String& prefix = "kelvo-test");
    ~TempFolder();

    TempFolder (const TempFolder&) = delete;
    TempFolder& operator= (const TempFolder&) = delete;

    juce::File operator/ (const juce::String& path) const { return dir.getChildFile (path); }

    const juce::File dir;
};

} // namespace kelvo::test
