/*
 * Makes per-test folders with mkdtemp and removes them: TempFolder takes its folder from
 * createTempFolder at construction and deletes it recursively on destruction, unless creation
 * failed and left an empty File.
 */
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace kelvo::test
{

juce::File createTempFolder (const juce::String& prefix)
{
    const auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getChildFile (prefix + "-XXXXXX").getFullPathName().toStdString();
    // mkdtemp rewrites the XXXXXX in place, so it works on a copy and pattern stays whole for the
    // failure message.
    std::string name (pattern);

    if (::mkdtemp (name.data()) == nullptr)
    {
        ADD_FAILURE() << "could not make a temporary folder " << pattern;
        return {};
    }

    return juce::File (name);
}

TempFolder::TempFolder (const juce::String& prefix) : dir (createTempFolder (prefix)) {}

TempFolder::~TempFolder()
{
    if (dir != juce::File())
        dir.deleteRecursively (false);
}

} // namespace kelvo::test
