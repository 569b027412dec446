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

// The trusted comment a vendor signs the file `fileName` of release `version` with.
juce::String releaseComment (const juce::String& version, const juce::String& fileName);

// minisign's two signatures: of the file's BLAKE2b-512 hash ("ED"), or of
// the whole file (-l, "Ed").
enum class Signing
{
    prehashed,
    legacy
};

// Signs `file` into `signature` as `signing` says, with `trustedComment`, or
// with minisign's own default comment when it is empty.
bool sign (const KeyPair& keys, const juce::File& file, const juce::File& signature, Signing signing,
           const juce::String& trustedComment);

// Signs `file` as the test release KELVO_NEXT_VERSION (the build's next) under the file's own name.
bool sign (const KeyPair& keys, const juce::File& file, const juce::File& signature, Signing signing);

// The signature file with its lines changed by `edit`.
void editLines (const juce::File& signature, const std::function<void (juce::StringArray&)>& edit);

} // namespace kelvo::test
