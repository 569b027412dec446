// Names from outside joined to a folder as names: nothing in them is resolved.
#include "Names.h"

namespace kelvo::updater
{

namespace
{
    // One level of a path: not empty, not "." or "..", no '/'. (A juce::String
    // ends at a NUL, so it holds none.)
    bool isOneLevel (const juce::String& name)
    {
        return name.isNotEmpty() && name != "." && name != ".." && ! name.containsChar ('/');
    }
} // namespace

juce::File childNamed (const juce::File& folder, const juce::String& name)
{
    const auto base = folder.getFullPathName();

    if (! base.startsWithChar ('/') || ! isOneLevel (name))
        return {};

    // Taken as it stands: the constructor and getChildFile would parse the
    // path again, and read a leading "~" in it as a home folder.
    return juce::File::createFileWithoutCheckingPath (juce::File::addTrailingSeparator (base) + name);
}

juce::File siblingNamed (const juce::File& f, const juce::String& name)
{
    return f.getFullPathName() == "/" ? juce::File() : childNamed (f.getParentDirectory(), name);
}

juce::File entryBelow (const juce::File& folder, const juce::String& path)
{
    const auto levels = path.endsWithChar ('/') ? path.dropLastCharacters (1) : path;
    auto entry = folder;
    int start = 0;

    for (;;)
    {
        const auto slash = levels.indexOfChar (start, '/');
        entry = childNamed (entry, levels.substring (start, slash < 0 ? levels.length() : slash));

        if (slash < 0 || entry == juce::File())
            return entry;

        start = slash + 1;
    }
}

} // namespace kelvo::updater
