// The ".minisig" parser and the signature check. The input is a signature
// file's bytes; when it parses, it is checked against a fixed key and a fixed
// file (the seeds in fuzz/corpus/signature are real signatures of that file by
// that key and by a second one). No signature passes for two keys or for
// another file, the check agrees with verifying the parts directly, and what
// parses reads back the same once written out again.
#include <ReleaseSignature.h>

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <unistd.h>

namespace
{
using namespace kelvo::updater;

// The key that signed the seeds, and a second key: its secret halves are gone.
constexpr const char* fixedKeyLine = "RWR2RNsFD3wROTJFWq/in0qbD/kbyPjK7tkTBzuWqRQxqvRIGt2pIKaI";
constexpr const char* otherKeyLine = "RWRUE0oPTrMbwQkWY0LIb2aplBKI54QArF3NqsFWvMLeNWSskjatD5cF";
constexpr const char* fixedContents = "Kelvo release 1.2.3\n";

// This process's own folder for the files below; it goes when the process ends.
juce::File scratchFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory)
        .getChildFile ("kelvo-fuzz-signature-" + juce::String (static_cast<int> (getpid())));
}

void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::cerr << what << "\n";
        scratchFolder().deleteRecursively();
        std::abort();
    }
}

// The signed file, a file differing from it in one byte, and a place for the
// signature file.
struct Files
{
    juce::File folder = scratchFolder();
    juce::File release = folder.getChildFile ("release");
    juce::File altered = folder.getChildFile ("altered");
    juce::File signature = folder.getChildFile ("release.minisig");

    Files()
    {
        // As bytes: replaceWithText would write CR LF line ends.
        std::string changed (fixedContents);
        changed[0] = 'k';
        check (folder.createDirectory().wasOk() && release.replaceWithData (fixedContents, std::strlen (fixedContents))
                   && altered.replaceWithData (changed.data(), changed.size()),
               "cannot write the fixed files");
    }

    ~Files() { folder.deleteRecursively(); }
};

const Files& files()
{
    static const Files instance;
    return instance;
}

SigningKey keyFromLine (const char* line)
{
    const auto key = parseSigningKey (line);
    check (key.has_value(), "a fixed key does not parse");
    return *key;
}

// The check's cryptography done again from the parts, reading the file whole.
bool verifiesDirectly (const SigningKey& key, const FileSignature& signature)
{
    const auto* contents = reinterpret_cast<const unsigned char*> (fixedContents);
    const auto length = std::strlen (fixedContents);

    std::string signedComment (signature.signature.begin(), signature.signature.end());
    signedComment += signature.trustedComment;

    if (crypto_sign_verify_detached (signature.globalSignature.data(),
                                     reinterpret_cast<const unsigned char*> (signedComment.data()),
                                     signedComment.size(), key.publicKey.data()) != 0)
        return false;

    if (! signature.prehashed)
        return crypto_sign_verify_detached (signature.signature.data(), contents, length, key.publicKey.data()) == 0;

    unsigned char hash[64];
    crypto_generichash (hash, sizeof (hash), contents, length, nullptr, 0);
    return crypto_sign_verify_detached (signature.signature.data(), hash, sizeof (hash), key.publicKey.data()) == 0;
}

// The signature written out in the form minisign writes.
std::string canonicalText (const FileSignature& signature)
{
    std::string line ("E");
    line += signature.prehashed ? 'D' : 'd';
    line.append (signature.keyId.begin(), signature.keyId.end());
    line.append (signature.signature.begin(), signature.signature.end());

    const auto toBase64 = [] (const void* data, size_t size)
    {
        std::string text (sodium_base64_ENCODED_LEN (size, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64 (text.data(), text.size(), static_cast<const unsigned char*> (data), size,
                           sodium_base64_VARIANT_ORIGINAL);
        text.pop_back(); // the terminating NUL
        return text;
    };

    return "untrusted comment: x\n" + toBase64 (line.data(), line.size()) + "\ntrusted comment: "
           + signature.trustedComment + "\n"
           + toBase64 (signature.globalSignature.data(), signature.globalSignature.size()) + "\n";
}

bool sameFields (const FileSignature& a, const FileSignature& b)
{
    return a.prehashed == b.prehashed && a.keyId == b.keyId && a.signature == b.signature
           && a.trustedComment == b.trustedComment && a.globalSignature == b.globalSignature;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto parsed = parseFileSignature (data, size);
    const std::string_view text (reinterpret_cast<const char*> (data), size);

    if (! parsed.has_value())
        return 0;

    const auto& signature = *parsed;
    check (text.substr (0, 19) == "untrusted comment: ", "accepted without the untrusted comment line");
    check (signature.trustedComment.find ('\n') == std::string::npos
               && (signature.trustedComment.empty() || signature.trustedComment.back() != '\r'),
           "the trusted comment keeps a line end");
    check (text.find ("trusted comment: " + signature.trustedComment) != std::string_view::npos,
           "the trusted comment is not the input's");

    // Written out again as minisign would, it reads back the same.
    const auto canonical = canonicalText (signature);
    const auto reparsed = parseFileSignature (canonical.data(), canonical.size());
    check (reparsed.has_value() && sameFields (*reparsed, signature), "does not read back as written");

    static const auto fixedKey = keyFromLine (fixedKeyLine);
    static const auto otherKey = keyFromLine (otherKeyLine);
    const auto& f = files();

    const auto accepted = isSignedBy (fixedKey, signature, f.release);
    check (accepted == (signature.keyId == fixedKey.keyId && verifiesDirectly (fixedKey, signature)),
           "disagrees with checking the key id and the parts directly");

    // A signature of the other key (some seeds are) never passes for the fixed
    // key, nor the other way round, even when the other key claims the fixed
    // key's id. Nothing passes for another file.
    auto impostor = otherKey;
    impostor.keyId = fixedKey.keyId;
    const auto byOtherKey = isSignedBy (otherKey, signature, f.release) || isSignedBy (impostor, signature, f.release);
    check (! (accepted && byOtherKey), "accepted for two keys");
    check (! isSignedBy (fixedKey, signature, f.altered) && ! isSignedBy (impostor, signature, f.altered),
           "accepted for another file");

    if (accepted)
    {
        auto edited = signature;
        edited.trustedComment += 'x';
        check (! isSignedBy (fixedKey, edited, f.release), "accepted with an edited trusted comment");
    }

    // The whole check from the key line and the file on disk agrees.
    check (f.signature.replaceWithData (data, size), "cannot write the signature file");
    check (isSignedBy (fixedKeyLine, f.signature, f.release) == (accepted && size <= 65536),
           "the check from files disagrees");

    return 0;
}
