#pragma once

// Keys and signatures made with the minisign program, for the signature tests.

#include <juce_core/juce_core.h>

namespace kelvo::test
{

struct KeyPair
{
    juce::File publicKeyFile, secretKeyFile;

    // The base64 line of the public key, as a build pins it.
    juce::String publicKey() const;
};

// The pair whose public key the signed engine pins.
KeyPair pinnedKeyPair();

// A new pair without a password in `folder`.
KeyPair makeKeyPair (const juce::File& folder);

// Signs `file` into `signature`: prehashed ("ED") unless `legacy` ("Ed").
bool sign (const KeyPair& keys, const juce::File& file, const juce::File& signature, bool legacy,
           const juce::String& trustedComment = "timestamp:1700000000\tfile:release");

// The signature file with its lines changed by `edit`.
void editLines (const juce::File& signature, const std::function<void (juce::StringArray&)>& edit);

} // namespace kelvo::test
