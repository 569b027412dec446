#include "UpdaterInternal.h"

// The build pins the key that releases are signed with (the base64 line of a
// minisign public key), or none. Only this file sees it, so pinning another
// key recompiles nothing else.
#ifndef KELVO_RELEASE_PUBLIC_KEY
 #define KELVO_RELEASE_PUBLIC_KEY ""
#endif

namespace kelvo::updater
{

const juce::String& pinnedReleaseKey()
{
    static const juce::String key { KELVO_RELEASE_PUBLIC_KEY };
    return key;
}

} // namespace kelvo::updater
