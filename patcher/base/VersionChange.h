#pragma once

// What an installation remembers of its last update, in the words both the
// installation (which keeps the record) and the engine (which offers the way
// back from it) use, and the versions it may hold.

#include <juce_core/juce_core.h>

namespace kelvo::updater
{

/** What an installation remembers of its last update: the version it had
    before and the version that update installed. */
struct VersionChange
{
    juce::String had;
    juce::String installed;
    juce::StringArray added; // entries the update put directly into the installation where none stood
};

/** A version the record may hold and a tag may be asked for by: 1 to 64
    characters of letters, digits, ".", "-", "+" and "_", each standing for
    itself in an address. Pure. */
bool isRecordableVersion (const juce::String& version);

} // namespace kelvo::updater
