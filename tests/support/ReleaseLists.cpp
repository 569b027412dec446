/*
 * Builds the JSON values of the release host's --releases file: objects with their members set in
 * order, single releases, the list itself, and version strings above the build's own.
 */
#include "ReleaseLists.h"

#include "KelvoVersion.h"

namespace kelvo::test
{

juce::var jsonObject (std::initializer_list<std::pair<juce::String, juce::var>> members)
{
    // The var takes ownership of the object, and a repeated name replaces the earlier value.
    auto* object = new juce::DynamicObject();

    for (const auto& [name, value] : members)
        object->setProperty (name, value);

    return juce::var (object);
}

juce::String laterVersion (int steps)
{
    const auto parts = juce::StringArray::fromTokens (KELVO_VERSION, ".", "");
    // Version "0.8.3" with steps 1 gives "0.9.0"; the third number is always 0.
    return parts[0] + "." + juce::String (parts[1].getIntValue() + steps) + ".0";
}

juce::var listedRelease (const juce::String& tag, const juce::String& notes, const juce::String& day,
                         const juce::File& assets, Listing listing)
{
    // A default File gives an empty "dir"; a published release has both draft and prerelease
    // false.
    return jsonObject ({ { "tag", tag }, { "notes", notes }, { "published_at", day + "T12:00:00Z" },
                         { "dir", assets == juce::File() ? juce::String() : assets.getFullPathName() },
                         { "draft", listing == Listing::draft }, { "prerelease", listing == Listing::preRelease } });
}

juce::var releaseList (std::initializer_list<juce::var> releases)
{
    juce::Array<juce::var> list;

    for (const auto& release : releases)
        list.add (release);

    return list;
}

} // namespace kelvo::test
