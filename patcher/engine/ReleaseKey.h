#pragma once

// The release key this build pins. Declared apart from everything else, and
// defined in ReleaseKey.cpp without any other header, so that pinning another
// key recompiles that one small file.

namespace kelvo::updater
{

/** The base64 line of the minisign public key every release must be signed
    with; empty text when this build pins none. Any thread. */
const char* pinnedReleaseKey() noexcept;

} // namespace kelvo::updater
