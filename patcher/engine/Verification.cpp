#include "Verification.h"
#include "ReleaseKey.h"
#include "Names.h"
#include "ReleaseSignature.h"
#include "ChunkedRead.h"
#include "Sha256.h"

namespace kelvo::updater
{

//==============================================================================
// Checksum and signature

namespace
{

const juce::String notSigned { "This download isn't signed by Kelvo's developers, so it was not installed." };
}

juce::File signatureFileFor (const juce::File& archive)
{
    return siblingNamed (archive, archive.getFileName() + ".minisig");
}

juce::String hexOfDigest (const std::optional<std::array<std::uint8_t, 32>>& digest)
{
    return digest.has_value() ? juce::String::toHexString (digest->data(), static_cast<int> (digest->size()), 0)
                              : juce::String();
}

namespace
{
    // Large reads keep the system calls few; libcrypto's SHA-256 (which uses the
    // processor's SHA instructions where there are any) is then what sets the pace.
    constexpr int checksumBlockBytes = 1 << 20;

    // The SHA-256 digest of the file, as 64 lower-case hexadecimal digits;
    // empty when it can't be read in full or libcrypto fails.
    juce::String sha256Of (const juce::File& file)
    {
        Sha256 hash;

        const auto hashed = readInChunks (file, checksumBlockBytes, [&hash] (const void* data, size_t size)
        {
            hash.add (data, size);
            return true;
        });

        const auto digest = hash.finish();
        return hashed ? hexOfDigest (digest) : juce::String();
    }

    // Only the pinned key's signature of these very bytes lets them through, and
    // only when its trusted comment names this release: a genuine signature of an
    // older release, republished under a newer tag or another name, is refused.
    bool isSignedForRelease (const ReleaseAsset& asset, const juce::String& publicKey, const juce::File& archive)
    {
        const auto key = parseSigningKey (publicKey);
        const auto signature = asset.signature.downloadUrl.isNotEmpty() ? readFileSignature (signatureFileFor (archive))
                                                                        : std::nullopt;

        return key.has_value() && signature.has_value()
               && namesRelease (signature->trustedComment, asset.version, asset.file.name)
               && isSignedBy (*key, *signature, archive);
    }
} // namespace

namespace
{
    // The size, then the digest (`digestOf` gives the file's), then the signature.
    juce::Result verifyBy (const ReleaseAsset& asset, const juce::File& target, const std::function<juce::String()>& digestOf)
    {
        const auto& file = asset.file;

        if (file.size > 0 && target.getSize() != file.size)
            return juce::Result::fail ("The download was incomplete (" + juce::String (target.getSize())
                                       + " of " + juce::String (file.size) + " bytes). Try again.");

        // A file that can't be read in full has no digest, and so never matches.
        if (file.sha256.isNotEmpty() && digestOf() != file.sha256)
            return juce::Result::fail ("The download doesn't match GitHub's checksum. Try again.");

        const juce::String key (pinnedReleaseKey());

        if (key.isNotEmpty() && ! isSignedForRelease (asset, key, target))
            return juce::Result::fail (notSigned);

        return juce::Result::ok();
    }
} // namespace

juce::Result verify (const Release& release, const juce::File& target)
{
    return verify (archiveOf (release), target);
}

juce::Result verify (const ReleaseAsset& asset, const juce::File& target)
{
    return verifyBy (asset, target, [&target] { return sha256Of (target); });
}

juce::Result verifyWithDigest (const ReleaseAsset& asset, const juce::File& target, const juce::String& sha256)
{
    return verifyBy (asset, target, [&sha256] { return sha256; });
}

juce::Result checkSignaturePublished (const Release& release)
{
    if (*pinnedReleaseKey() != 0 && release.signatureUrl.isEmpty())
        return juce::Result::fail (notSigned);

    return juce::Result::ok();
}

} // namespace kelvo::updater
