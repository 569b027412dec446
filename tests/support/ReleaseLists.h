#pragma once

// Release lists as the test release host serves them from its --releases
// file: JSON objects built member by member, and the versions around the
// build's own.

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <utility>

namespace kelvo::test
{

/** A JSON object holding `members` in their order. */
juce::var jsonObject (std::initializer_list<std::pair<juce::String, juce::var>> members);

/** The build's version with its minor number raised by `steps` (1: the next
    release, as KELVO_NEXT_VERSION). */
juce::String laterVersion (int steps);

/** What a listed release is, besides its tag and notes. */
enum class Listing
{
    published,
    draft,
    preRelease
};

/** One release of the host's list: its tag, notes and day of publication (at
    noon), the folder whose files are its assets (none: notes only), and
    whether it is a draft or a pre-release. */
juce::var listedRelease (const juce::String& tag, const juce::String& notes, const juce::String& day,
                         const juce::File& assets = {}, Listing listing = Listing::published);

/** The releases a GitHub-shaped host serves, newest first. */
juce::var releaseList (std::initializer_list<juce::var> releases);

} // namespace kelvo::test
