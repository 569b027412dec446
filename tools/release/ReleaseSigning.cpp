/*
 * Reads minisign secret keys and writes minisign signatures with libsodium. readSecretKey decodes
 * the key file's second line into fixed-size fields. It asks the PasswordSource only for a
 * scrypt-protected key, and then unseals the key id, secret key and checksum by XOR with the
 * derived stream. The key is accepted only when the checksum and the key pair agree. signFile
 * signs a file's BLAKE2b-512 hash and then the trusted comment; signAndCheck writes the ".minisig"
 * and verifies it with the updater's verifier before keeping it. The password, the stream and the
 * decoded bytes are wiped after use.
 */
#include "ReleaseSigning.h"

#include <ReleaseSignature.h>

#include <sodium.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvo::release
{

namespace
{
    // The secret key file's decoded bytes, field by field.
    constexpr size_t algorithmBytes = 2, saltBytes = 32, limitBytes = 8;
    constexpr size_t keyIdBytes = 8, secretBytes = 64, checksumBytes = 32;
    constexpr size_t sealedBytes = keyIdBytes + secretBytes + checksumBytes; // 104
    // The offsets follow from these sizes: key derivation at 2, checksum algorithm at 4, salt at
    // 6, opslimit at 38, memlimit at 46, and the sealed bytes from 54 to the end at 158.
    constexpr size_t keyFileBytes = 3 * algorithmBytes + saltBytes + 2 * limitBytes + sealedBytes; // 158

    // scrypt's memory as a key file asks for it; minisign's own keys ask 1 GiB.
    constexpr std::uint64_t maxScryptMemory = std::uint64_t (2) << 30;

    // sodium_init runs only on the first call, since a function-local static is initialised once,
    // even across threads; if it fails, every later call fails too.
    bool sodiumReady()
    {
        static const bool ready = sodium_init() >= 0;
        return ready;
    }

    // bytes[7] is shifted in first and ends highest; for example, the bytes 00 00 00 40 00 00 00
    // 00 give 0x40000000, which is 1 GiB.
    std::uint64_t littleEndian (const std::uint8_t* bytes)
    {
        std::uint64_t value = 0;

        for (int i = 7; i >= 0; --i)
            value = (value << 8) | bytes[i];

        return value;
    }

    std::string base64Of (const std::uint8_t* data, size_t size)
    {
        // The encoded length libsodium gives counts the terminating NUL, so the string is trimmed
        // at that NUL afterwards.
        std::string text (sodium_base64_encoded_len (size, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64 (text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
        text.resize (std::strlen (text.c_str()));
        return text;
    }

    // The second line of the key file, decoded: exactly keyFileBytes.
    std::optional<std::vector<std::uint8_t>> decodedKeyFile (const juce::File& keyFile)
    {
        juce::StringArray lines;
        lines.addLines (keyFile.loadFileAsString());

        if (lines.size() < 2 || ! lines[0].startsWith ("untrusted comment:"))
            return {};

        // Only the second line is decoded, after trim removes spaces and a trailing CR.
        const auto text = lines[1].trim().toStdString();
        std::vector<std::uint8_t> bytes (keyFileBytes);
        size_t length = 0;
        const char* end = nullptr;

        // No characters are ignored (the ignore set is nullptr). The decoded length must be
        // exactly 158 and end must reach the end of the text, so short or trailing input is
        // refused rather than read in part.
        if (sodium_base642bin (bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                               sodium_base64_VARIANT_ORIGINAL) != 0
            || length != keyFileBytes || end != text.data() + text.size())
            return {};

        return bytes;
    }

    // An unkeyed BLAKE2b with a 32-byte output over the two algorithm bytes, then the unsealed key
    // id and secret key, compared in constant time with the 32 bytes that follow them.
    bool checksumMatches (const std::uint8_t* sealed, const std::uint8_t* algorithm)
    {
        std::uint8_t expected[checksumBytes];
        crypto_generichash_state state;
        crypto_generichash_init (&state, nullptr, 0, checksumBytes);
        crypto_generichash_update (&state, algorithm, algorithmBytes);
        crypto_generichash_update (&state, sealed, keyIdBytes + secretBytes);
        crypto_generichash_final (&state, expected, checksumBytes);
        return sodium_memcmp (expected, sealed + keyIdBytes + secretBytes, checksumBytes) == 0;
    }

    // Whether the secret key's public half is the one its seed makes.
    bool isWholeKeyPair (const std::uint8_t* secret)
    {
        std::uint8_t publicKey[crypto_sign_PUBLICKEYBYTES], remade[crypto_sign_SECRETKEYBYTES];
        // The 64-byte secret key is rebuilt from its first 32 bytes, the seed; it equals the
        // stored one only when the stored public half matches. The rebuilt copy is wiped
        // afterwards.
        crypto_sign_seed_keypair (publicKey, remade, secret);
        const bool same = sodium_memcmp (remade, secret, sizeof (remade)) == 0;
        sodium_memzero (remade, sizeof (remade));
        return same;
    }

    // minisign leaves the checksum of a key without a password empty (zeros).
    bool hasNoChecksum (const std::uint8_t* sealed)
    {
        // sodium_is_zero returns 1 only when every byte is zero.
        return sodium_is_zero (sealed + keyIdBytes + secretBytes, checksumBytes) == 1;
    }

    // The line typed at the terminal, echo off while it is typed. What was
    // typed ahead is kept (TCSADRAIN, not TCSAFLUSH).
    std::optional<std::string> readFromTerminal (const juce::String& prompt)
    {
        // /dev/tty reaches the controlling terminal even when stdin is redirected. With no
        // terminal, open fails and no password is given.
        const int tty = ::open ("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);

        if (tty < 0)
            return {};

        const auto promptText = prompt.toStdString();
        [[maybe_unused]] auto written = ::write (tty, promptText.data(), promptText.size());

        termios before {};
        // When the terminal's attributes can't be read, echo is left as it is and the line is
        // still read.
        const bool quiet = tcgetattr (tty, &before) == 0;

        if (quiet)
        {
            auto silent = before;
            silent.c_lflag &= ~(tcflag_t) ECHO;
            tcsetattr (tty, TCSADRAIN, &silent);
        }

        std::string line;
        char c = 0;

        // Reads byte by byte up to a newline, a CR or the end of input, and doesn't keep the line
        // end. Typing nothing gives an empty password, not none.
        while (::read (tty, &c, 1) == 1 && c != '\n' && c != '\r')
            line.push_back (c);

        if (quiet)
            tcsetattr (tty, TCSADRAIN, &before);

        // Writes the line end that the unechoed Enter didn't show.
        written = ::write (tty, "\n", 1);
        ::close (tty);
        return line;
    }
}

// Each copy carries the key bytes and wipes its own when it is destroyed.
SecretKey::SecretKey (const SecretKey& other) : keyId (other.keyId), secretKey (other.secretKey) {}

SecretKey& SecretKey::operator= (const SecretKey& other)
{
    keyId = other.keyId;
    secretKey = other.secretKey;
    return *this;
}

SecretKey::~SecretKey()
{
    sodium_memzero (secretKey.data(), secretKey.size());
}

// Builds "Ed", then the 8-byte key id, then the 32-byte public key taken from the secret key's
// second half: 42 bytes, which are then base64-encoded.
juce::String SecretKey::publicKeyLine() const
{
    std::uint8_t bytes[2 + 8 + 32] = { 'E', 'd' };
    std::copy (keyId.begin(), keyId.end(), bytes + 2);
    crypto_sign_ed25519_sk_to_pk (bytes + 10, secretKey.data());
    return juce::String (base64Of (bytes, sizeof (bytes)));
}

PasswordSource passwordFromEnvironmentOrTerminal (const juce::File& keyFile)
{
    // keyFile is captured by value. The environment is read at each call, not when the source is
    // made.
    return [keyFile]() -> std::optional<std::string>
    {
        if (const char* fromEnvironment = std::getenv ("KELVO_KEY_PASSWORD"))
            return std::string (fromEnvironment);

        return readFromTerminal ("Password of the key " + keyFile.getFullPathName() + ": ");
    };
}

juce::Result readSecretKey (const juce::File& keyFile, const PasswordSource& password, SecretKey& key)
{
    const auto path = keyFile.getFullPathName();

    // A file over 4096 bytes is refused before it is read; the base64 line of a key is 212
    // characters.
    if (! sodiumReady() || ! keyFile.existsAsFile() || keyFile.getSize() > 4096)
        return juce::Result::fail ("Couldn't read the key file " + path + ".");

    auto bytes = decodedKeyFile (keyFile);

    // Bytes 0–1 must read "Ed" and bytes 4–5 "B2"; bytes 2–3, the key derivation, are checked
    // below.
    if (! bytes || std::memcmp (bytes->data(), "Ed", 2) != 0 || std::memcmp (bytes->data() + 4, "B2", 2) != 0)
        return juce::Result::fail (path + " is no minisign secret key.");

    const auto* kdf = bytes->data() + 2;
    const auto* salt = bytes->data() + 6;
    const auto opsLimit = littleEndian (salt + saltBytes);
    const auto memLimit = littleEndian (salt + saltBytes + limitBytes);
    auto* sealed = bytes->data() + keyFileBytes - sealedBytes;
    const bool protectedByPassword = std::memcmp (kdf, "Sc", 2) == 0;

    if (! protectedByPassword && (kdf[0] != 0 || kdf[1] != 0))
        return juce::Result::fail (path + " is no minisign secret key.");

    if (protectedByPassword)
    {
        // A null PasswordSource counts as no password.
        auto typed = password ? password() : std::nullopt;

        if (! typed)
            return juce::Result::fail ("The key " + path + " needs a password: set KELVO_KEY_PASSWORD or run KelvoRelease from a terminal.");

        // memLimit is checked before scrypt runs, so a key file can't make it allocate more than 2
        // GiB.
        if (memLimit > maxScryptMemory)
            return juce::Result::fail (path + " asks for more memory than a key may (" + juce::String (memLimit) + " bytes).");

        std::uint8_t stream[sealedBytes];
        // scrypt derives one byte for each sealed byte from the password, the salt and the file's
        // own limits; the XOR below unseals the key id, secret key and checksum in place.
        const bool derived = crypto_pwhash_scryptsalsa208sha256 (stream, sizeof (stream), typed->data(), typed->size(), salt,
                                                                 opsLimit, (size_t) memLimit) == 0;
        sodium_memzero (typed->data(), typed->size());

        if (! derived)
            return juce::Result::fail ("Couldn't derive the key " + path + " from its password (out of memory?).");

        for (size_t i = 0; i < sealedBytes; ++i)
            sealed[i] ^= stream[i];

        sodium_memzero (stream, sizeof (stream));
    }

    // A protected key needs its checksum to match; a key without a password may have an all-zero
    // checksum instead. Either way isWholeKeyPair must pass. key is written only when the key is
    // whole, so on failure it keeps what it held.
    const bool whole = (checksumMatches (sealed, bytes->data()) || (! protectedByPassword && hasNoChecksum (sealed)))
                       && isWholeKeyPair (sealed + keyIdBytes);

    if (whole)
    {
        std::copy (sealed, sealed + keyIdBytes, key.keyId.begin());
        std::copy (sealed + keyIdBytes, sealed + keyIdBytes + secretBytes, key.secretKey.begin());
    }

    // The decoded bytes are wiped on both paths before the result is returned.
    sodium_memzero (bytes->data(), bytes->size());

    if (! whole)
        return juce::Result::fail (protectedByPassword
                                       ? "The password of the key " + path + " is wrong: the key's checksum doesn't match."
                                       : path + " is damaged: the key's checksum doesn't match.");
    return juce::Result::ok();
}

std::optional<std::string> signFile (const SecretKey& key, const juce::File& file, const std::string& trustedComment)
{
    // A line end in the comment would break the four-line signature file, so such a comment is
    // refused.
    if (! sodiumReady() || trustedComment.find_first_of ("\r\n") != std::string::npos)
        return {};

    const auto hash = updater::blake2b512Of (file);

    if (! hash)
        return {};

    // "ED" marks the prehashed form. It is followed by the key id and the 64-byte signature of the
    // file's 64-byte BLAKE2b hash, not of the file itself.
    std::uint8_t signatureBlock[2 + 8 + 64] = { 'E', 'D' };
    std::copy (key.keyId.begin(), key.keyId.end(), signatureBlock + 2);
    crypto_sign_detached (signatureBlock + 10, nullptr, hash->data(), hash->size(), key.secretKey.data());

    // The global signature covers the file's signature followed by the trusted comment, so the
    // comment can't change without breaking it.
    std::vector<std::uint8_t> signedComment (signatureBlock + 10, signatureBlock + 10 + 64);
    signedComment.insert (signedComment.end(), trustedComment.begin(), trustedComment.end());
    std::uint8_t global[64];
    crypto_sign_detached (global, nullptr, signedComment.data(), signedComment.size(), key.secretKey.data());

    return "untrusted comment: signature from KelvoRelease\n" + base64Of (signatureBlock, sizeof (signatureBlock))
           + "\ntrusted comment: " + trustedComment + "\n" + base64Of (global, sizeof (global)) + "\n";
}

// For example, "1.0.0" and "Kelvo-1.0.0.tar.gz" give "version:1.0.0 file:Kelvo-1.0.0.tar.gz".
std::string releaseComment (const juce::String& version, const juce::String& fileName)
{
    return ("version:" + version + " file:" + fileName).toStdString();
}

// The signature replaces any earlier ".minisig" beside the file. It is then read back from disk
// and checked against the public half derived from the secret key, so the bytes checked are the
// bytes shipped. It must be in the prehashed form and name this version and file; a signature that
// fails is deleted.
juce::Result signAndCheck (const SecretKey& key, const juce::File& file, const juce::String& version)
{
    const auto name = file.getFileName();
    const auto signatureFile = file.getSiblingFile (name + ".minisig");
    const auto comment = releaseComment (version, name);
    const auto text = signFile (key, file, comment);

    if (! text || ! signatureFile.replaceWithData (text->data(), text->size()))
        return juce::Result::fail ("Couldn't sign " + name + ".");

    const auto publicKey = updater::parseSigningKey (key.publicKeyLine());
    const auto written = updater::readFileSignature (signatureFile);

    if (! publicKey || ! written || ! written->prehashed || ! updater::isSignedBy (*publicKey, *written, file)
        || ! updater::namesRelease (written->trustedComment, version, name))
    {
        signatureFile.deleteFile();
        return juce::Result::fail ("The signature of " + name + " doesn't verify against the key's public half, so it was not kept.");
    }

    return juce::Result::ok();
}

} // namespace kelvo::release
