#include "ReleaseKey.h"

// The build pins the key that releases are signed with (the base64 line of a
// minisign public key), or none.
#ifndef KELVO_RELEASE_PUBLIC_KEY
 #define KELVO_RELEASE_PUBLIC_KEY ""
#endif

namespace kelvo::updater
{

const char* pinnedReleaseKey() noexcept
{
    return KELVO_RELEASE_PUBLIC_KEY;
}

} // namespace kelvo::updater
