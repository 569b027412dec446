// The patcher's screen on the engine with a release key pinned: a signed
// release installs; anything else is refused before anything of it is
// installed (tar unpacks the archive as it arrives, into the staging folder,
// which goes with the refusal), and a release without a signature is not
// offered at all.


#include "ScreenFixture.h"
#include "Minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace kelvo::test;

namespace
{

// The sentence the screen shows for an unsigned or refused release; the refusal checks below add
// the line the screen puts after it.
const juce::String notSigned { "This download isn't signed by Kelvo's developers, so it was not installed." };

class SignedScreen : public ScreenFixture
{
protected:
    // Each test starts with the next version's archive already built; each test writes the
    // signature beside it itself, so a test that signs nothing publishes an unsigned release.
    void SetUp() override
    {
        ScreenFixture::SetUp();
        ASSERT_TRUE (makeReleaseArchive (archive, KELVO_NEXT_VERSION));

        // A `tar` first on the search path that leaves a mark before it unpacks.
        markingTar.emplace (temp.dir.getChildFile ("bin"), "touch \"" + unpacked.getFullPathName() + "\"");
    }

    void TearDown() override
    {
        ScreenFixture::TearDown();
        markingTar.reset();
    }

    // Opens the screen on the installation and returns only once the initial checking text has
    // gone, so the caller sees whatever the lookup led the screen to offer.
    PatcherComponent& open()
    {
        auto& s = openScreen (installRoot);
        waitWhile ("Checking for updates");
        return s;
    }

    // ASSERT_* in a void helper returns from the helper only, so a missing offer or a stuck update
    // ends this helper while the calling test goes on to its own checks, which then fail as well.
    void update (PatcherComponent& s)
    {
        // The offer must name the next version; clicking it starts the update, and waitWhile's
        // result is asserted so an update still showing its progress text fails here.
        ASSERT_EQ (primaryOf (s).getButtonText(), "Update to " KELVO_NEXT_VERSION);
        primaryOf (s).onClick();
        ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION));
    }

    // `context` labels every failure with the row or case, because the same checks run once per
    // table row.
    void expectInstalled (const juce::String& version, const juce::String& context)
    {
        // Together these mean "this version is in place": the launcher and engine files carry the
        // version, the user's own notes survived the update, and no staging folder is left behind.
        EXPECT_TRUE (installRoot.getChildFile ("Kelvo").loadFileAsString().contains (version)) << context;
        EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " + version) << context;
        EXPECT_EQ (installRoot.getChildFile ("notes.txt").loadFileAsString(), "my own notes") << context;
        EXPECT_FALSE (installRoot.getChildFile (".kelvo-update").exists()) << context;
    }

    KeyPair pinned { pinnedKeyPair() };
    juce::File archive { releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz") };
    juce::File signature { releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz.minisig") };
    juce::File unpacked { temp.dir.getChildFile ("tar-ran") };
    std::optional<TarFirstOnPath> markingTar;
};

TEST_F (SignedScreen, SignedReleaseInstalls)
{
    // Prehashed signing with the pinned key and the default release comment is the accepted case.
    ASSERT_TRUE (sign (pinned, archive, signature, Signing::prehashed));
    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    lookUpAt (host);

    auto& s = open();
    update (s);
    EXPECT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is installed") << messageOf (s).getText();
    // The marking tar leaves its mark only when it runs, so this shows the archive really went
    // through tar.
    EXPECT_TRUE (unpacked.exists());
    expectInstalled (KELVO_NEXT_VERSION, "signed");
}

TEST_F (SignedScreen, BadSignaturesAreRefusedBeforeAnythingIsInstalled)
{
    const auto otherKeys = makeKeyPair (temp.dir.getChildFile ("other"));
    const auto otherFile = temp.dir.getChildFile ("other.tar.gz");
    ASSERT_TRUE (makeReleaseArchive (otherFile, "6.6.6"));

    // Every row rewrites the one signature file beside the archive while host and installation
    // stay the same, so each row also checks that the earlier refusals left the installation
    // intact.
    struct Row { const char* name; std::function<void()> makeSignature; };
    const Row rows[] {
        { "another key",              [&] { sign (otherKeys, archive, signature, Signing::prehashed); } },
        { "other bytes",              [&] { sign (pinned, otherFile, signature, Signing::prehashed, releaseComment (KELVO_NEXT_VERSION, archive.getFileName())); } },
        { "trusted comment tampered", [&] { sign (pinned, archive, signature, Signing::legacy);
                                            // Line index 2 of a minisign signature file is its
                                            // trusted comment; appending text there keeps the file
                                            // well-formed but no longer matches the global
                                            // signature over that comment.
                                            editLines (signature, [] (auto& l) { l.set (2, l[2] + " (rebuilt)"); }); } },
        { "truncated",                [&] { sign (pinned, archive, signature, Signing::prehashed);
                                            // Keeping only the first 60 characters leaves a file
                                            // that starts like a signature but stops part-way
                                            // through.
                                            signature.replaceWithText (signature.loadFileAsString().substring (0, 60), false, false, "\n"); } },
        { "garbage",                  [&] { signature.replaceWithText ("not a signature at all"); } },
    };

    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    lookUpAt (host);

    for (const auto& row : rows)
    {
        row.makeSignature();
        // Each row opens a fresh screen, so the lookup and the offer come from the host again.
        auto& s = open();
        update (s);

        EXPECT_EQ (titleOf (s).getText(), "The update didn't work") << row.name;
        EXPECT_EQ (messageOf (s).getText(), notSigned + "\nYour current Kelvo is unchanged.") << row.name;
        expectInstalled (KELVO_VERSION, row.name); // and no staging folder, nor anything unpacked in it
    }
}

TEST_F (SignedScreen, GenuinelySignedOldReleaseUnderANewerTagIsRefused)
{
    // Kelvo 0.7.0 as its developers signed it, republished as release 99.0.0:
    // under its own name, renamed, and signed with minisign's default comment.
    const auto republished = temp.dir.getChildFile ("republished");
    const auto old = temp.dir.getChildFile ("Kelvo-0.7.0-Linux.tar.gz");
    const auto oldSignature = temp.dir.getChildFile ("Kelvo-0.7.0-Linux.tar.gz.minisig");
    ASSERT_TRUE (makeReleaseArchive (old, "0.7.0"));

    struct Row { const char* name; juce::String publishedName; juce::String comment; };
    // The bytes and the pinned key's signature are genuine in every row; the rows differ only in
    // the published asset name and in a trusted comment that names 0.7.0 and its file, or names
    // nothing.
    const Row rows[] {
        { "as it was",         old.getFileName(),          releaseComment ("0.7.0", old.getFileName()) },
        { "renamed",           "Kelvo-99.0.0-Linux.tar.gz", releaseComment ("0.7.0", old.getFileName()) },
        { "default comment",   "Kelvo-99.0.0-Linux.tar.gz", {} },
    };

    ReleaseHost host (republished, "v99.0.0");
    lookUpAt (host);

    for (const auto& row : rows)
    {
        // Signing again for each row gives the signature that row's comment; an empty comment
        // leaves minisign's default one.
        ASSERT_TRUE (sign (pinned, old, oldSignature, Signing::prehashed, row.comment)) << row.name;
        // Emptying the published folder leaves only this row's archive and signature, so the
        // lookup cannot pick up an earlier row's asset name.
        republished.deleteRecursively();
        republished.createDirectory();
        ASSERT_TRUE (old.copyFileTo (republished.getChildFile (row.publishedName)));
        ASSERT_TRUE (oldSignature.copyFileTo (republished.getChildFile (row.publishedName + ".minisig")));

        auto& s = open();
        // The offer follows the tag, 99.0.0, whatever version the archive itself holds.
        ASSERT_EQ (primaryOf (s).getButtonText(), "Update to 99.0.0") << row.name;
        primaryOf (s).onClick();
        ASSERT_TRUE (waitWhile ("Updating to Kelvo 99.0.0")) << row.name;

        EXPECT_EQ (titleOf (s).getText(), "The update didn't work") << row.name;
        EXPECT_EQ (messageOf (s).getText(), notSigned + "\nYour current Kelvo is unchanged.") << row.name;
        expectInstalled (KELVO_VERSION, row.name); // and no staging folder, nor anything unpacked in it
    }
}

TEST_F (SignedScreen, ReleaseWithoutSignatureIsNotOffered)
{
    // The latest release is newer, or the same as the installed one.
    for (const juce::String tag : { "v" KELVO_NEXT_VERSION, "v" KELVO_VERSION })
    {
        ReleaseHost host (releaseDir, tag);
        lookUpAt (host);
        auto& s = open();

        // Only the newer tag makes an offer; with no signature the screen shows the refusal
        // sentence in the error colour and points to the release page instead of updating.
        if (tag == "v" KELVO_NEXT_VERSION)
        {
            EXPECT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is available");
            EXPECT_EQ (messageOf (s).getText(), notSigned);
            EXPECT_EQ (messageOf (s).findColour (juce::Label::textColourId), colours::error);
            EXPECT_EQ (primaryOf (s).getButtonText(), "Open release page");
        }
        else
        {
            EXPECT_EQ (titleOf (s).getText(), "Kelvo is up to date");
            EXPECT_FALSE (primaryOf (s).isVisible());
        }

        EXPECT_EQ (secondaryOf (s).getButtonText(), "Close") << tag;
        EXPECT_TRUE (notesOf (s).isVisible()) << tag;
        // The single request is the lookup itself: no archive download is even tried when no
        // signature is published.
        EXPECT_EQ (host.requests().size(), 1) << tag << ": nothing was downloaded";
        // Dropping the screen lets the next tag's pass open a new one.
        screen.reset();
    }
}

} // namespace
