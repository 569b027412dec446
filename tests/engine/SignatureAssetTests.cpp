// The archive's signature asset in the lookup, and a build that pins no
// release key, which fetches and checks no signature.

#include "ReleaseHost.h"

#include <Updater.h>

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

using namespace kelvo::updater;
using namespace kelvo::test;

// parseRelease takes as the signature only the asset whose name is exactly the archive's name with
// ".minisig" appended, matched with letter case and in either order within the assets list.
TEST (SignatureAsset, IsTheArchivesNameWithMinisigAppended)
{
    // assets is a JSON fragment spliced into the assets array; signatureUrl is the address
    // expected for the signature, empty where no asset should match.
    struct Case { const char* what; const char* assets; const char* signatureUrl; };
    const Case cases[] = {
        { "after the archive",   R"({"name":"Kelvo-1-Linux.tar.gz","browser_download_url":"a"},
                                    {"name":"Kelvo-1-Linux.tar.gz.minisig","browser_download_url":"s"})", "s" },
        { "before the archive",  R"({"name":"Kelvo-1-Linux.tar.gz.minisig","browser_download_url":"s"},
                                    {"name":"Kelvo-1-Linux.tar.gz","browser_download_url":"a"})", "s" },
        { "none",                R"({"name":"Kelvo-1-Linux.tar.gz","browser_download_url":"a"})", "" },
        { "another archive's",   R"({"name":"Kelvo-1-Linux.tar.gz","browser_download_url":"a"},
                                    {"name":"Kelvo-1-Linux.zip.minisig","browser_download_url":"z"},
                                    {"name":"Kelvo-1-Linux.zip","browser_download_url":"b"})", "" },
        { "other letter case",   R"({"name":"Kelvo-1-Linux.tar.gz","browser_download_url":"a"},
                                    {"name":"KELVO-1-LINUX.TAR.GZ.MINISIG","browser_download_url":"s"})", "" },
        { "another kind",        R"({"name":"Kelvo-1-Linux.tar.gz","browser_download_url":"a"},
                                    {"name":"Kelvo-1-Linux.tar.gz.sig","browser_download_url":"s"})", "" },
    };

    for (const auto& c : cases)
    {
        Release release;
        // Each fragment goes between the brackets of a minimal release reply tagged v1.
        const auto json = juce::JSON::parse (juce::String (R"({"tag_name":"v1","assets":[)") + c.assets + "]}");
        // Every case expects "a", the .tar.gz, as the archive, even beside a .zip, so a .zip's
        // signature must not be taken for the .tar.gz's.
        EXPECT_TRUE (parseRelease (json, "Linux", release).wasOk()) << c.what;
        EXPECT_EQ (release.downloadUrl, "a") << c.what;
        EXPECT_EQ (release.signatureUrl, c.signatureUrl) << c.what;
    }

    // No archive, no signature: a lone ".minisig" names nothing.
    Release release;
    // The result is not asserted here; only that no signature address is set for a nameless
    // ".minisig".
    parseRelease (juce::JSON::parse (R"({"tag_name":"v1","assets":[{"name":".minisig","browser_download_url":"s"}]})"),
                  "Linux", release);
    EXPECT_TRUE (release.signatureUrl.isEmpty());
}

// A hand-built Release names a signature address, yet without a pinned key download fetches only
// the archive and verify passes on size and digest alone.
TEST (SignatureAsset, WithoutAPinnedKeyNoSignatureIsFetchedOrNeeded)
{
    TempFolder files;
    const auto releaseDir = files.dir.getChildFile ("release");
    releaseDir.createDirectory();
    const auto archive = releaseDir.getChildFile ("Kelvo-Linux.zip");
    ASSERT_TRUE (archive.replaceWithText ("archive"));
    ReleaseHost host (releaseDir, "v1.5.0");

    Release release;
    release.assetName = "Kelvo-Linux.zip";
    release.downloadUrl = host.url ("/download/Kelvo-Linux.zip");
    release.size = archive.getSize();
    release.sha256 = juce::SHA256 (archive).toHexString();
    release.signatureUrl = host.url ("/download/Kelvo-Linux.zip.minisig"); // 404 were it asked for

    // A default Release, with no signature address at all, still passes the signature check.
    EXPECT_TRUE (checkSignaturePublished (Release()).wasOk());
    const auto target = files.dir.getChildFile ("Kelvo-Linux.zip");
    ASSERT_TRUE (download (release, target, {}).wasOk());
    EXPECT_TRUE (verify (release, target).wasOk());
    // One request means the signature address was never asked for.
    EXPECT_EQ (host.requests().size(), 1);
    EXPECT_FALSE (target.getSiblingFile ("Kelvo-Linux.zip.minisig").exists());
}
