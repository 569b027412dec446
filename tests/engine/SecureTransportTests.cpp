// https as users have it: release hosts on 127.0.0.1 whose certificate a
// throw-away authority signed, trusted in a private mount namespace. An
// update over https works; nothing that starts on https goes on over http,
// whatever a redirect or a reply says; and a download host that can't be
// reached is named with why, never reported as an empty download.
#include "PatcherHarness.h"
#include "PrivateNetwork.h"
#include "ReleaseHost.h"
#include "Trees.h"

#include <ReleaseHistory.h>
#include <Updater.h>

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
const juce::String repo { "quenbury/kelvo" };
const juce::String archiveName { "Kelvo-0.9.0-Linux.tar.gz" };

juce::String digestOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return "sha256:" + juce::SHA256 (bytes).toHexString();
}

// A latest-release reply (0.9.0) whose archive is at `address`, with the size
// of `archive` and, unless `digest` is empty, that digest.
juce::String replyNaming (const juce::String& address, const juce::File& archive, const juce::String& digest)
{
    auto reply = releaseReply ("v0.9.0", "Notes.", archiveName, archive.getSize(), digest, "");
    reply["assets"][0].getDynamicObject()->setProperty ("browser_download_url", address);
    return juce::JSON::toString (juce::JSON::toString (reply, true));
}

struct Https : ::testing::Test
{
    void SetUp() override
    {
        if (const auto why = PrivateNetworkView::unavailableBecause(); why.isNotEmpty())
            GTEST_SKIP() << why;

        view = std::make_unique<PrivateNetworkView> (certificates.authority);
        makeInstallation (root, "0.8.0");
        ASSERT_TRUE (makeReleaseArchive (releaseDir.getChildFile (archiveName), "0.9.0"));
        ASSERT_TRUE (makeReleaseArchive (swapped, "6.6.6"));
    }

    // Looks the release up at `address` and installs it.
    juce::Result lookUpAndUpdate (const juce::String& address)
    {
        ::setenv ("KELVO_UPDATE_URL", address.toRawUTF8(), 1);
        Release latest;

        if (const auto found = fetchLatest (latest, repo); found.failed())
            return found;

        return updateInstallation (latest, "0.8.0", root, Layout::folder, {}).result;
    }

    TestCertificates certificates;
    TempFolder temp;
    juce::File root { temp / "Kelvo" };
    juce::File releaseDir { temp / "release" };
    juce::File swapped { temp / ("swapped/" + archiveName) };
    std::unique_ptr<PrivateNetworkView> view;
};
} // namespace

TEST_F (Https, AnUpdateFromATrustedHostWorks)
{
    ReleaseHost host (releaseDir, "v0.9.0", certificates.trusted);
    const auto before = treeListing (root, Times::ignored);

    const auto updated = lookUpAndUpdate (host.url ("/latest"));

    ASSERT_TRUE (updated.wasOk()) << updated.getErrorMessage();
    EXPECT_NE (treeListing (root, Times::ignored), before);
    EXPECT_TRUE (root.getChildFile ("lib").isDirectory()) << "the release's own folder came in";
    EXPECT_EQ (host.downloads(), juce::StringArray (archiveName));
}

// The plain host would serve another program with a size (and digest) that
// fit it: not one request reaches it, and nothing is installed.
TEST_F (Https, NothingThatStartsOnHttpsGoesOnOverHttp)
{
    ReleaseHost secure (certificates.trusted);
    ReleaseHost plain;
    plain.script ("{\"/latest\":{\"body\":" + replyNaming (plain.url ("/swapped"), swapped, digestOf (swapped)) + "},"
                  "\"/swapped\":{\"body_file\":" + juce::JSON::toString (swapped.getFullPathName()) + "}}");

    const juce::String lookupRefused { "GitHub sent the lookup to an address that isn't secure, so it was not used." };
    const juce::String downloadRefused { "The download was sent to an address that isn't secure, so it was not used." };
    const auto genuine = releaseDir.getChildFile (archiveName);

    struct Row { const char* what; juce::String latest; juce::String expected; };
    const Row rows[] {
        { "the lookup redirected to http", "{\"redirect\":" + juce::JSON::toString (plain.url ("/latest")) + "}", lookupRefused },
        { "the reply names an http download", "{\"body\":" + replyNaming (plain.url ("/swapped"), swapped, {}) + "}", downloadRefused },
        { "the download redirected to http, with a digest",
          "{\"body\":" + replyNaming (secure.url ("/asset"), genuine, digestOf (genuine)) + "}", downloadRefused },
        { "the download redirected to http, without a digest (the swapped size)",
          "{\"body\":" + replyNaming (secure.url ("/asset"), swapped, {}) + "}", downloadRefused },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        secure.script ("{\"/latest\":" + row.latest + ",\"/asset\":{\"redirect\":" + juce::JSON::toString (plain.url ("/swapped")) + "}}");
        const auto before = treeListing (root, Times::shown);

        EXPECT_EQ (lookUpAndUpdate (secure.url ("/latest")).getErrorMessage(), row.expected);
        EXPECT_EQ (treeListing (root, Times::shown), before);
        EXPECT_TRUE (plain.requests().isEmpty());
    }

    // A delta named at an http address is left out; the archive's https one stays.
    auto reply = releaseReply ("v0.9.0", "Notes.", archiveName, genuine.getSize(), digestOf (genuine), "/asset");
    auto* delta = new juce::DynamicObject();
    delta->setProperty ("name", "Kelvo-0.8.0-to-0.9.0-Linux.delta");
    delta->setProperty ("browser_download_url", plain.url ("/delta"));
    delta->setProperty ("size", 10);
    reply["assets"].getArray()->add (juce::var (delta));
    secure.script ("{\"/latest\":{\"body\":" + juce::JSON::toString (juce::JSON::toString (reply, true)) + "}}");
    ::setenv ("KELVO_UPDATE_URL", secure.url ("/latest").toRawUTF8(), 1);

    Release latest;
    ASSERT_TRUE (fetchLatest (latest, repo).wasOk());
    EXPECT_EQ (latest.downloadUrl, secure.url ("/asset"));
    EXPECT_TRUE (latest.deltas.empty());

    // The same delta at an https address is kept.
    delta->setProperty ("browser_download_url", secure.url ("/delta"));
    secure.script ("{\"/latest\":{\"body\":" + juce::JSON::toString (juce::JSON::toString (reply, true)) + "}}");
    ASSERT_TRUE (fetchLatest (latest, repo).wasOk());
    EXPECT_EQ (latest.deltas.size(), 1u);
}

TEST_F (Https, ADownloadHostThatCantBeReachedIsNamedWithWhy)
{
    ReleaseHost secure (certificates.trusted);
    ReleaseHost selfSigned (certificates.selfSigned);
    const auto genuine = releaseDir.getChildFile (archiveName);

    struct Row { const char* what; juce::String address; juce::String expected; };
    const Row rows[] {
        { "a closed port", "https://127.0.0.1:" + juce::String (closedPort()) + "/a",
          "Couldn't reach 127.0.0.1 to download Kelvo 0.9.0: the connection was refused." },
        { "a certificate that signed itself", selfSigned.url ("/a"),
          "Couldn't reach 127.0.0.1 to download Kelvo 0.9.0: its certificate isn't trusted." },
        { "an unknown name", "https://objects.kelvo.invalid:" + juce::String (selfSigned.port()) + "/a",
          "Couldn't reach objects.kelvo.invalid to download Kelvo 0.9.0: the name isn't known." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        secure.script ("{\"/latest\":{\"body\":" + replyNaming (secure.url ("/asset"), genuine, digestOf (genuine)) + "},"
                       "\"/asset\":{\"redirect\":" + juce::JSON::toString (row.address) + "}}");
        const auto before = treeListing (root, Times::shown);

        EXPECT_EQ (lookUpAndUpdate (secure.url ("/latest")).getErrorMessage(), row.expected);
        EXPECT_EQ (treeListing (root, Times::shown), before);
    }

    EXPECT_TRUE (selfSigned.requests().isEmpty()) << "nothing is sent to a host whose certificate isn't trusted";
}

// The release list and a release by its tag, asked for beside an https
// lookup, follow no redirect to http either: the list counts as none (the
// offered notes alone) and going back says why it stopped.
TEST_F (Https, TheListAndATagStayOnHttpsToo)
{
    ReleaseHost secure (certificates.trusted);
    ReleaseHost plain;
    const juce::String api { "/repos/quenbury/kelvo/releases" };
    const auto genuine = releaseDir.getChildFile (archiveName);
    const auto toPlain = "{\"redirect\":" + juce::JSON::toString (plain.url ("/elsewhere")) + "}";
    secure.script ("{\"" + api + "/latest\":{\"body\":" + replyNaming (secure.url ("/asset"), genuine, digestOf (genuine)) + "},"
                   "\"" + api + "\":" + toPlain + ",\"" + api + "/tags/v0.7.0\":" + toPlain + "}");
    ::setenv ("KELVO_UPDATE_URL", secure.url (api + "/latest").toRawUTF8(), 1);

    Release latest;
    ASSERT_TRUE (fetchLatest (latest, repo).wasOk());
    const auto since = fetchNotesSince (latest, "0.8.0", repo);
    EXPECT_EQ (since.coverage, NotesCoverage::unavailable);

    Release older;
    EXPECT_EQ (fetchReleaseOf ("0.7.0", repo, older).getErrorMessage(),
               "GitHub sent the lookup to an address that isn't secure, so it was not used.");
    EXPECT_TRUE (plain.requests().isEmpty());
}
