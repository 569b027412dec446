// The minisign signature check on its own: keys and signatures made by the
// minisign program, then damaged in the ways an attacker or a broken
// transfer would.

#include "PatcherHarness.h"
#include "Minisign.h"

#include <ReleaseSignature.h>

#include <gtest/gtest.h>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{

// Each test gets a fresh temporary folder with a new key pair and a one-line file to sign;
// `signature` starts out missing until a test calls sign().
class Signature : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A new pair is made for every test, so no test depends on keys from another.
        keys = makeKeyPair (temp.dir.getChildFile ("keys"));
        ASSERT_TRUE (keys.publicKeyFile.existsAsFile());
        ASSERT_TRUE (file.replaceWithText ("the archive's bytes\n"));
    }

    // Checks the fixture's current signature file against the fixture's public key and `file`,
    // whatever state the test has left them in.
    bool check() const { return isSignedBy (keys.publicKey(), signature, file); }

    // The decoded second line: algorithm, key id and signature.
    static juce::MemoryBlock signatureBytesOf (const juce::File& f)
    {
        juce::MemoryOutputStream bytes;
        juce::Base64::convertFromBase64 (bytes, juce::StringArray::fromLines (f.loadFileAsString())[1]);
        return bytes.getMemoryBlock();
    }

    void editSignatureBytes (const std::function<void (juce::MemoryBlock&)>& edit)
    {
        auto bytes = signatureBytesOf (signature);
        edit (bytes);
        editLines (signature, [&] (auto& l) { l.set (1, juce::Base64::toBase64 (bytes.getData(), bytes.getSize())); });
    }

    kelvo::test::TempFolder temp;
    KeyPair keys;
    // The name carries KELVO_NEXT_VERSION, so the default comment from sign() names this file as
    // that release.
    juce::File file { temp.dir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz") };
    juce::File signature { temp.dir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig") };
    Signing signing = Signing::prehashed;
};

TEST_F (Signature, BothAlgorithmsVerifyWithEitherLineEnd)
{
    const juce::File empty { temp.dir.getChildFile ("empty") };
    ASSERT_TRUE (empty.create().wasOk());

    // Each algorithm signs both the text file and a zero-length file, to cover hashing and signing
    // of empty input.
    for (const auto each : { Signing::prehashed, Signing::legacy })
    {
        signing = each;

        for (const auto& signed_ : { file, empty })
        {
            // Gives names such as "ED empty" or "Ed Kelvo-...", so a failing expectation says
            // which of the four cases broke.
            const auto name = juce::String (signing == Signing::legacy ? "Ed " : "ED ") + signed_.getFileName();
            EXPECT_TRUE (sign (keys, signed_, signature, signing)) << name;

            juce::MemoryBlock bytes;
            signature.loadFileAsData (bytes);
            const auto parsed = parseFileSignature (bytes.getData(), bytes.getSize());
            EXPECT_TRUE (parsed.has_value()) << name;

            if (! parsed.has_value())
                continue;

            EXPECT_EQ (parsed->prehashed, signing == Signing::prehashed) << name;
            EXPECT_EQ (juce::String (parsed->trustedComment), releaseComment (KELVO_NEXT_VERSION, signed_.getFileName())) << name;
            // The key id stored in the signature must equal the one decoded from the public key
            // line.
            EXPECT_EQ (parsed->keyId, parseSigningKey (keys.publicKey())->keyId) << name;

            EXPECT_TRUE (isSignedBy (keys.publicKey(), signature, signed_)) << name;

            // A signature file that went through a Windows editor.
            signature.replaceWithText (signature.loadFileAsString(), false, false, "\r\n");
            // The file has just been rewritten with CR LF line ends, and it must still verify.
            EXPECT_TRUE (isSignedBy (keys.publicKey(), signature, signed_)) << name << " with CR LF";
        }
    }
}

TEST_F (Signature, AnythingButTheKeysOwnSignatureOfTheseBytesIsRefused)
{
    // A second, independent pair and a second file, both used to make valid signatures of the
    // wrong thing.
    const auto otherKeys = makeKeyPair (temp.dir.getChildFile ("other"));
    const auto otherFile = temp.dir.getChildFile ("other.tar.gz");
    ASSERT_TRUE (otherFile.replaceWithText ("other bytes\n"));

    // Each row starts from a good prehashed and a good legacy signature of `file`.
    struct Row { const char* name; std::function<void()> damage; };
    // Every row damages a signature that has just verified, for both algorithms, so each row runs
    // twice.
    const Row rows[] {
        { "signed by another key",          [&] { sign (otherKeys, file, signature, signing); } },
        { "signature of other bytes",       [&] { sign (keys, otherFile, signature, signing); } },
        { "file changed after signing",     [&] { file.appendText ("!"); } },
        { "trusted comment changed",        [&] { editLines (signature, [] (auto& l) { l.set (2, l[2] + "x"); }); } },
        { "trusted comment removed",        [&] { editLines (signature, [] (auto& l) { l.set (2, "trusted comment: "); }); } },
        { "global signature of another",    [&] { const auto good = juce::StringArray::fromLines (signature.loadFileAsString());
                                                  sign (keys, otherFile, signature, signing);
                                                  editLines (signature, [&] (auto& l) { l.set (1, good[1]); }); } },
        { "key id of another key",          [&] { const auto theirs = temp.dir.getChildFile ("theirs.minisig");
                                                  sign (otherKeys, file, theirs, signing);
                                                  const auto id = signatureBytesOf (theirs);
                                                  // Bytes 2 to 9, the key id after the two algorithm
                                                  // bytes, are copied from the other key's signature
                                                  // over the same bytes of ours; the signature bytes
                                                  // themselves are untouched.
                                                  editSignatureBytes ([&] (auto& b) { b.copyFrom (static_cast<const char*> (id.getData()) + 2, 2, 8); }); } },
        { "algorithm letter swapped",       [&] { editSignatureBytes ([] (auto& b) { b[1] = b[1] == 'd' ? 'D' : 'd'; }); } },
        { "truncated in the signature",     [&] { signature.replaceWithText (signature.loadFileAsString().substring (0, 80), false, false, "\n"); } },
        { "truncated in the global one",    [&] { const auto text = signature.loadFileAsString();
                                                  // Drops the last 20 characters, which cuts into the
                                                  // final line, the global signature.
                                                  signature.replaceWithText (text.substring (0, text.length() - 20), false, false, "\n"); } },
        { "last line missing",              [&] { editLines (signature, [] (auto& l) { l.removeRange (3, 10); }); } },
        { "empty",                          [&] { signature.replaceWithText (""); } },
        { "missing",                        [&] { signature.deleteFile(); } },
        { "garbage",                        [&] { juce::MemoryBlock noise (400);
                                                  // A fixed seed of 7 gives the same 400 random bytes
                                                  // on every run, so a failure can be repeated.
                                                  juce::Random (7).fillBitsRandomly (noise.getData(), noise.getSize());
                                                  signature.replaceWithData (noise.getData(), noise.getSize()); } },
        { "too large to be one",            [&] { signature.appendText (juce::String::repeatedString ("#", 70000)); } },
        { "no comment prefixes",            [&] { editLines (signature, [] (auto& l) { l.set (0, "x"); }); } },
    };

    for (const auto& row : rows)
    {
        for (const auto each : { Signing::prehashed, Signing::legacy })
        {
            signing = each;

            const auto name = juce::String (row.name) + (signing == Signing::legacy ? " (Ed)" : " (ED)");
            // The "file changed after signing" row appends to `file`, so its bytes are restored
            // before every signing.
            file.replaceWithText ("the archive's bytes\n");
            // The signature is checked before any damage is done, so a failed check after
            // row.damage() can only come from that damage.
            EXPECT_TRUE (sign (keys, file, signature, signing) && check()) << name << ": the good signature first";

            row.damage();
            EXPECT_FALSE (check()) << name;
        }
    }
}

// The table shows the rule: fields split by spaces or tabs, in any order, other fields allowed,
// names and values matched exactly and by case, and each of the two fields present exactly once.
TEST (TrustedComment, NamesOnlyTheReleaseWithBothFieldsExactlyOnce)
{
    const juce::String version { "0.9.0" }, file { "Kelvo-0.9.0-Linux.tar.gz" };

    struct Row { const char* comment; bool names; };
    const Row rows[] {
        { "version:0.9.0 file:Kelvo-0.9.0-Linux.tar.gz",                        true },
        { "file:Kelvo-0.9.0-Linux.tar.gz version:0.9.0",                        true },
        { "timestamp:1700000000\tversion:0.9.0\tfile:Kelvo-0.9.0-Linux.tar.gz\thashed", true },
        { "  version:0.9.0   built:ci \t file:Kelvo-0.9.0-Linux.tar.gz  ",       true },
        { "version:0.7.0 file:Kelvo-0.9.0-Linux.tar.gz",                        false },
        { "version:0.9.0 file:Kelvo-0.7.0-Linux.tar.gz",                        false },
        { "version:0.9.0 file:Kelvo-0.9.0-Linux.zip",                           false },
        { "version:0.9 file:Kelvo-0.9.0-Linux.tar.gz",                          false },
        { "version:0.9.0.1 file:Kelvo-0.9.0-Linux.tar.gz",                      false },
        { "version:0.9.0 file:Kelvo-0.9.0-Linux.tar.gz.minisig",                false },
        { "Version:0.9.0 file:Kelvo-0.9.0-Linux.tar.gz",                        false },
        { "version: 0.9.0 file: Kelvo-0.9.0-Linux.tar.gz",                      false },
        { "version:0.9.0",                                                      false },
        { "file:Kelvo-0.9.0-Linux.tar.gz",                                      false },
        { "xversion:0.9.0 xfile:Kelvo-0.9.0-Linux.tar.gz",                      false },
        { "version:0.9.0 version:0.7.0 file:Kelvo-0.9.0-Linux.tar.gz",          false },
        { "version:0.9.0 file:Kelvo-0.9.0-Linux.tar.gz file:Kelvo-0.9.0-Linux.tar.gz", false },
        { "Kelvo 0.9.0 for Linux",                                              false },
        { "timestamp:1700000000\tfile:Kelvo-0.9.0-Linux.tar.gz\thashed",        false }, // minisign's default
        { "",                                                                   false },
    };

    for (const auto& row : rows)
        EXPECT_EQ (namesRelease (row.comment, version, file), row.names) << "\"" << row.comment << "\"";

    // An empty name or version is never named, not even by an empty field.
    EXPECT_FALSE (namesRelease ("version: file:", {}, {}));
    // Each of these two calls leaves one of the two expected values empty, to cover that side
    // alone.
    EXPECT_FALSE (namesRelease ("version:0.9.0 file:", version, {}));
    EXPECT_FALSE (namesRelease ("version: file:Kelvo-0.9.0-Linux.tar.gz", {}, file));
}

TEST (SigningKey, OnlyTheBase64LineOfAnEd25519KeyDecodes)
{
    // "Ed", key id 1..8, key 9..40.
    juce::MemoryBlock good;
    // Builds a 42-byte key: "Ed", key id bytes 1 to 8, then key bytes 9 to 40, which is 56 base64
    // characters with no padding.
    good.append ("Ed", 2);
    for (char b = 1; b <= 40; ++b)
        good.append (&b, 1);

    const auto line = juce::Base64::toBase64 (good.getData(), good.getSize());
    // A leading space and a trailing newline around the line are still accepted.
    const auto parsed = parseSigningKey (" " + line + "\n");
    ASSERT_TRUE (parsed.has_value());
    // Checking the first and last byte of each field makes an off-by-one in the field offsets show
    // up.
    EXPECT_EQ (parsed->keyId[0], 1);
    EXPECT_EQ (parsed->keyId[7], 8);
    EXPECT_EQ (parsed->publicKey[0], 9);
    EXPECT_EQ (parsed->publicKey[31], 40);

    auto withAlgorithm = [&] (const char* algorithm)
    {
        juce::MemoryBlock other (good);
        // Overwrites only the two algorithm bytes and keeps the key id and key as they were.
        other.copyFrom (algorithm, 0, 2);
        return juce::Base64::toBase64 (other.getData(), other.getSize());
    };

    // Refused cases: an empty line, 4 characters dropped (39 bytes), "AAAA" added (45 bytes), a
    // non-base64 '*', a space inside the line, the "ED" and "Xd" algorithms, and a whole key file
    // with its comment line.
    for (const auto& bad : { juce::String(), line.dropLastCharacters (4), line + "AAAA", line.replaceSection (20, 1, "*"),
                             line.replaceSection (20, 0, " "), withAlgorithm ("ED"), withAlgorithm ("Xd"),
                             juce::String ("untrusted comment: minisign public key\n") + line })
        EXPECT_FALSE (parseSigningKey (bad).has_value()) << bad;
}

} // namespace
