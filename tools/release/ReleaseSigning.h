#pragma once

// Signing a release's files with the vendor's minisign secret key, with
// libsodium: reading the key file (decrypting it with its password when it
// has one), signing a file in minisign's prehashed form with a trusted
// comment, and checking the signature with the patcher's own verifier.

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelvo::release
{

/** A minisign secret key, decrypted. Wiped when it goes. */
struct SecretKey
{
    std::array<std::uint8_t, 8> keyId {};
    std::array<std::uint8_t, 64> secretKey {}; // Ed25519: the seed, then the public key

    SecretKey() = default;
    SecretKey (const SecretKey&);
    SecretKey& operator= (const SecretKey&);
    ~SecretKey();

    /** The base64 line of the public half, as in a minisign.pub ("RW..."). */
    juce::String publicKeyLine() const;
};

/** Asks for the key's password; empty when none could be had. */
using PasswordSource = std::function<std::optional<std::string>()>;

/** The password from KELVO_KEY_PASSWORD when it is set, else read from the
    terminal (/dev/tty) with echo off after a prompt naming `keyFile`; empty
    when neither is there. */
PasswordSource passwordFromEnvironmentOrTerminal (const juce::File& keyFile);

/** Reads the minisign secret key file `keyFile`: an "untrusted comment:"
    line, then the base64 of the algorithm "Ed", the key derivation "Sc"
    (scrypt, password protected) or none (two zero bytes), the checksum
    algorithm "B2", the derivation's salt, opslimit and memlimit, and the
    key id, secret key and checksum (BLAKE2b-256 of "Ed", the key id and the
    secret key), those 104 bytes encrypted by XOR with the scrypt stream of
    the password when protected; minisign leaves the checksum of a key
    without a password zero, which is taken as none. Either way the secret
    key's public half must be the one its seed makes. `password` is asked
    only for a protected key. Fails with
    a sentence: "Couldn't read the key file <path>.", "<path> is no minisign
    secret key.", "The key <path> needs a password: set KELVO_KEY_PASSWORD or
    run KelvoRelease from a terminal.", "The password of the key <path> is
    wrong: the key's checksum doesn't match." (or "<path> is damaged: ..."
    when the key has no password). Blocks (scrypt takes a second or so). */
juce::Result readSecretKey (const juce::File& keyFile, const PasswordSource& password, SecretKey& key);

/** The text of a ".minisig" file signing the BLAKE2b-512 hash of `file` (the
    prehashed form, "ED", read in chunks) with `key`, and `trustedComment`
    under the global signature. Empty when the file can't be read or the
    comment holds a line end. */
std::optional<std::string> signFile (const SecretKey& key, const juce::File& file, const std::string& trustedComment);

/** The trusted comment that binds a signature to one file of one release:
    "version:<version> file:<fileName>". Pure. */
std::string releaseComment (const juce::String& version, const juce::String& fileName);

/** Signs `file` into `file` + ".minisig" with releaseComment (version, its
    name), then checks the written signature as a key-pinned patcher does
    (the key's public half, the signature over the file and its comment, and
    the comment naming this release and file). Fails with a sentence naming
    the file; then no signature file is left. */
juce::Result signAndCheck (const SecretKey& key, const juce::File& file, const juce::String& version);

} // namespace kelvo::release
