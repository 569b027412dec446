#pragma once

// What Verification.cpp offers the engine's other files beside verify(): where a
// signature is kept, a digest as text, and verify() with the digest known.
// The engine's own: not for use outside it.

#include "Updater.h"
#include <array>
#include <cstdint>
#include <optional>

namespace kelvo::updater
{

/** Where an archive's minisign signature is kept: beside it, named like it
    with ".minisig" appended. */
juce::File signatureFileFor (const juce::File& archive);

/** A SHA-256 digest as 64 lower-case hexadecimal digits, as releases publish
    it; empty when there is none. */
juce::String hexOfDigest (const std::optional<std::array<std::uint8_t, 32>>& digest);

/** verify() with the file's SHA-256 already known (lower-case hex, as the
    bytes were written), so the file is read again only for a signature. */
juce::Result verifyWithDigest (const ReleaseAsset& asset, const juce::File& target, const juce::String& sha256);

} // namespace kelvo::updater
