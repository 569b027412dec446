#pragma once

// Checking a release archive against a minisign signature: the public key is
// the base64 line of a "minisign.pub" file, the signature the text of a
// ".minisig" file. Ed25519 through libsodium. Shows nothing and reports
// failure as an empty optional or false; every function is safe on any thread.

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::updater
{

/** A minisign public key. */
struct SigningKey
{
    std::array<std::uint8_t, 8> keyId {};
    std::array<std::uint8_t, 32> publicKey {};
};

/** Decodes the base64 line of a minisign public key ("RW..."), with or
    without whitespace around it. Empty when the text is not strict base64 of
    exactly 42 bytes, or names an algorithm other than Ed25519 ("Ed").
*/
std::optional<SigningKey> parseSigningKey (const juce::String& base64Line);

/** A decoded ".minisig" file. */
struct FileSignature
{
    bool prehashed = false;                       // "ED": signs the BLAKE2b-512 hash of the file; "Ed": the file itself
    std::array<std::uint8_t, 8> keyId {};
    std::array<std::uint8_t, 64> signature {};
    std::string trustedComment;                   // the bytes after "trusted comment: ", without the line end
    std::array<std::uint8_t, 64> globalSignature {}; // over `signature` followed by `trustedComment`
};

/** Decodes the bytes of a ".minisig" file: four lines, "untrusted comment: "
    and any text, the base64 of the algorithm, key id and signature (74 bytes),
    "trusted comment: " and any text, and the base64 of the global signature
    (64 bytes). Lines end with LF or CR LF; whatever follows the fourth line is
    ignored. Empty when any of that does not hold.
*/
std::optional<FileSignature> parseFileSignature (const void* data, size_t size);

/** The BLAKE2b-512 hash of `file`'s whole contents, read in chunks: what a
    prehashed ("ED") signature signs. Empty when the file is missing or can't
    be read.
*/
std::optional<std::array<std::uint8_t, 64>> blake2b512Of (const juce::File& file);

/** True when `signature` carries `key`'s id, its global signature verifies
    over the signature and the trusted comment, and its signature verifies over
    the whole contents of `file` (read in chunks for "ED", mapped into memory
    for "Ed"). False otherwise, including when the file cannot be read.
*/
bool isSignedBy (const SigningKey& key, const FileSignature& signature, const juce::File& file);

/** Reads and decodes the ".minisig" file `signatureFile` as parseFileSignature
    does. Empty when it is missing, larger than 64 KiB, unreadable or not a
    signature.
*/
std::optional<FileSignature> readFileSignature (const juce::File& signatureFile);

/** The whole check: the key line, the ".minisig" file `signatureFile` (at most
    64 KiB) and the signed `file`. False when any part of it fails. Reads the
    whole of `file`, so for an archive it blocks: call it from a worker thread.
*/
bool isSignedBy (const juce::String& publicKey, const juce::File& signatureFile, const juce::File& file);

/** True when a trusted comment says it was signed for the file `fileName`
    of release `version`: among its fields, separated by spaces or tabs, is
    exactly one "version:" field and exactly one "file:" field, and they are
    "version:" + `version` and "file:" + `fileName`, byte for byte. Any other
    fields may stand before, between and after them. False when either field
    is missing, repeated or different, and when `version` or `fileName` is
    empty. Pure: any thread.

    This binds a signature to one release, so that a genuine signature of an
    older release cannot pass for a newer one.
*/
bool namesRelease (std::string_view trustedComment, const juce::String& version, const juce::String& fileName);

} // namespace kelvo::updater
