/*
 * Checks minisign-format release signatures with libsodium. parseSigningKey reads a base64
 * public-key line, and readFileSignature parses a signature file of four lines. isSignedBy first
 * verifies the global signature over the file signature plus the trusted comment, then the file
 * signature itself, either over the file's BLAKE2b-512 hash ("ED") or over the whole file ("Ed").
 * namesRelease then requires the trusted comment to name exactly one version and one file, both
 * the expected ones. Every entry point fails if libsodium cannot be initialised.
 */
#include "ReleaseSignature.h"
#include "ChunkedRead.h"

#include <sodium.h>

#include <string_view>
#include <vector>

namespace kelvo::updater
{

namespace
{
    // A signature file is loaded whole, so anything over 64 KiB is refused first.
    constexpr size_t maxSignatureFileSize = 65536;

    bool sodiumReady()
    {
        // sodium_init runs once, on first use, through the function-local static; a negative
        // result leaves every check failing.
        static const bool ready = sodium_init() >= 0;
        return ready;
    }

    // Strict base64 with padding that decodes to exactly `size` bytes and
    // uses up the whole text.
    bool decodeExactly (std::string_view text, std::uint8_t* out, size_t size)
    {
        size_t length = 0;
        const char* end = nullptr;

        // Both the decoded length and the end position must match, so a decode that is too short
        // or leaves trailing characters is rejected.
        return sodium_base642bin (out, size, text.data(), text.size(), nullptr, &length, &end,
                                  sodium_base64_VARIANT_ORIGINAL) == 0
               && length == size
               && end == text.data() + text.size();
    }

    // Takes the next line off `rest`, without its line end (LF, and any CRs
    // before it). The last line may end without LF.
    std::string_view takeLine (std::string_view& rest)
    {
        // find gives npos when there is no LF, so the line runs to the end, and the clamp keeps
        // remove_prefix within the text.
        const auto end = std::min (rest.find ('\n'), rest.size());
        auto line = rest.substr (0, end);
        rest.remove_prefix (std::min (end + 1, rest.size()));

        // Strips any CRs left at the end by CRLF line ends.
        while (! line.empty() && line.back() == '\r')
            line.remove_suffix (1);

        return line;
    }

    bool takePrefix (std::string_view& line, std::string_view prefix)
    {
        if (line.substr (0, prefix.size()) != prefix)
            return false;

        line.remove_prefix (prefix.size());
        return true;
    }

    // Takes the next field off `rest`: the text up to the next space or tab,
    // after skipping any before it.
    std::string_view takeField (std::string_view& rest)
    {
        // If the text is only spaces and tabs, start becomes its size and the field comes back
        // empty.
        const auto start = std::min (rest.find_first_not_of (" \t"), rest.size());
        rest.remove_prefix (start);
        const auto end = std::min (rest.find_first_of (" \t"), rest.size());
        const auto field = rest.substr (0, end);
        rest.remove_prefix (end);
        return field;
    }

    bool verifies (const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message, size_t size,
                   const SigningKey& key)
    {
        // A detached Ed25519 check; the signature must be exactly 64 bytes.
        return crypto_sign_verify_detached (signature.data(), message, size, key.publicKey.data()) == 0;
    }
}

std::optional<std::array<std::uint8_t, 64>> blake2b512Of (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    crypto_generichash_state state;
    // Unkeyed, with a 64-byte output: the BLAKE2b-512 that prehashed signatures cover.
    crypto_generichash_init (&state, nullptr, 0, 64);

    const auto read = readInChunks (file, 65536, [&state] (const void* data, size_t size)
    {
        crypto_generichash_update (&state, static_cast<const unsigned char*> (data), static_cast<unsigned long long> (size));
        return true;
    });

    // A read that fails part-way gives no hash rather than the hash of part of the file.
    if (! read)
        return {};

    std::array<std::uint8_t, 64> hash {};
    crypto_generichash_final (&state, hash.data(), hash.size());
    return hash;
}

std::optional<SigningKey> parseSigningKey (const juce::String& base64Line)
{
    const auto text = base64Line.trim().toStdString();
    // 42 bytes: the two-byte algorithm "Ed", an eight-byte key id and a 32-byte public key.
    std::array<std::uint8_t, 42> bytes {};

    if (! sodiumReady() || ! decodeExactly (text, bytes.data(), bytes.size()) || bytes[0] != 'E' || bytes[1] != 'd')
        return {};

    SigningKey key;
    std::copy (bytes.begin() + 2, bytes.begin() + 10, key.keyId.begin());
    std::copy (bytes.begin() + 10, bytes.end(), key.publicKey.begin());
    return key;
}

std::optional<FileSignature> parseFileSignature (const void* data, size_t size)
{
    if (! sodiumReady() || data == nullptr)
        return {};

    std::string_view rest (static_cast<const char*> (data), size);
    auto untrusted = takeLine (rest);
    const auto signatureLine = takeLine (rest);
    auto trusted = takeLine (rest);
    const auto globalLine = takeLine (rest);

    // 74 bytes: two algorithm bytes, an eight-byte key id and a 64-byte signature.
    std::array<std::uint8_t, 74> bytes {};
    FileSignature signature;

    // The four lines must come in this order, with these exact prefixes; anything after the fourth
    // line is ignored.
    if (! takePrefix (untrusted, "untrusted comment: ")
        || ! decodeExactly (signatureLine, bytes.data(), bytes.size())
        || ! takePrefix (trusted, "trusted comment: ")
        || ! decodeExactly (globalLine, signature.globalSignature.data(), signature.globalSignature.size()))
        return {};

    // "Ed" signs the file itself and "ED" signs its BLAKE2b-512 hash; any other algorithm is
    // refused.
    if (bytes[0] != 'E' || (bytes[1] != 'd' && bytes[1] != 'D'))
        return {};

    signature.prehashed = bytes[1] == 'D';
    std::copy (bytes.begin() + 2, bytes.begin() + 10, signature.keyId.begin());
    std::copy (bytes.begin() + 10, bytes.end(), signature.signature.begin());
    signature.trustedComment = std::string (trusted);
    return signature;
}

bool isSignedBy (const SigningKey& key, const FileSignature& signature, const juce::File& file)
{
    // A key id that differs fails before any cryptographic work.
    if (! sodiumReady() || signature.keyId != key.keyId)
        return false;

    // The global signature covers the 64 signature bytes followed by the trusted comment. This
    // ties the comment that namesRelease later reads to this signature and key.
    std::vector<std::uint8_t> signedComment (signature.signature.begin(), signature.signature.end());
    signedComment.insert (signedComment.end(), signature.trustedComment.begin(), signature.trustedComment.end());

    if (! verifies (signature.globalSignature, signedComment.data(), signedComment.size(), key))
        return false;

    if (signature.prehashed)
    {
        const auto hash = blake2b512Of (file);
        return hash.has_value() && verifies (signature.signature, hash->data(), hash->size(), key);
    }

    // The legacy form signs the file itself, which Ed25519 needs whole: mapped,
    // it takes address space rather than memory.
    if (! file.existsAsFile())
        return false;

    const auto size = file.getSize();

    // An empty file is checked as a zero-length message without being mapped.
    if (size == 0)
    {
        const std::uint8_t nothing = 0;
        return verifies (signature.signature, &nothing, 0, key);
    }

    juce::MemoryMappedFile mapped (file, juce::MemoryMappedFile::readOnly);

    // A mapping that fails, or whose size differs from the size read just before, fails the check.
    return mapped.getData() != nullptr && static_cast<juce::int64> (mapped.getSize()) == size
           && verifies (signature.signature, static_cast<const std::uint8_t*> (mapped.getData()),
                        mapped.getSize(), key);
}

std::optional<FileSignature> readFileSignature (const juce::File& signatureFile)
{
    if (! signatureFile.existsAsFile() || signatureFile.getSize() > (juce::int64) maxSignatureFileSize)
        return {};

    juce::MemoryBlock bytes;

    if (! signatureFile.loadFileAsData (bytes))
        return {};

    return parseFileSignature (bytes.getData(), bytes.getSize());
}

bool isSignedBy (const juce::String& publicKey, const juce::File& signatureFile, const juce::File& file)
{
    const auto key = parseSigningKey (publicKey);
    // The signature file is read only once the key has parsed.
    const auto signature = key.has_value() ? readFileSignature (signatureFile) : std::nullopt;
    return signature.has_value() && isSignedBy (*key, *signature, file);
}

bool namesRelease (std::string_view trustedComment, const juce::String& version, const juce::String& fileName)
{
    if (version.isEmpty() || fileName.isEmpty())
        return false;

    const auto wantedVersion = "version:" + version.toStdString();
    const auto wantedFile = "file:" + fileName.toStdString();
    int versions = 0, files = 0;
    bool allMatch = true;

    // Fields are split on spaces and tabs. With version "1.4" and file "kelvo.tar.gz", the comment
    // "timestamp:9 file:kelvo.tar.gz version:1.4" gives one match of each and passes. A second
    // "version:1.4" makes the count 2 and fails, and fields with other prefixes are ignored.
    for (auto rest = trustedComment; ! rest.empty();)
    {
        const auto field = takeField (rest);

        if (field.substr (0, 8) == "version:")
        {
            ++versions;
            allMatch = allMatch && field == wantedVersion;
        }
        else if (field.substr (0, 5) == "file:")
        {
            ++files;
            allMatch = allMatch && field == wantedFile;
        }
    }

    return allMatch && versions == 1 && files == 1;
}

} // namespace kelvo::updater
