// KelvoRelease as the vendor runs it: make, publish to the local release
// host, and engines with the test key pinned updating from every older
// release; making twice, the refusals, a publish cut off and resumed, and the
// token kept out of everything but the Authorization header.

#include "PatcherHarness.h"
#include "ReleaseBuilds.h"
#include "ReleaseHost.h"
#include "Trees.h"

#include <Installation.h>
#include <Updater.h>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

using namespace kelvo::test;
using namespace kelvo::updater;

namespace
{

// The repository every test releases to. The scripted host serves its lists under /repos/ followed
// by this name.
const juce::String repo { "quenbury/kelvo" };

class ReleaseTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A random token for each test lets the checks below find it in any output or in the
        // request log. It is written with a trailing newline, yet the header check later expects
        // exactly "Bearer " plus the token.
        token = "kelvo-test-token-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
        ASSERT_TRUE (tokenFile.replaceWithText (token + "\n"));
    }

    // A host that takes releases from this test's token.
    std::unique_ptr<ReleaseHost> publishingHost (const juce::StringArray& more = {}) const
    {
        // The host accepts the token from the same file the tool is given, and keeps what is
        // published under this test's folder.
        juce::StringArray arguments { "--token-file", tokenFile.getFullPathName(),
                                      "--publish-dir", (temp / "published").getFullPathName() };
        arguments.addArray (more);
        return std::make_unique<ReleaseHost> (ReleaseHost::Options { arguments });
    }

    Outcome release (const juce::StringArray& arguments, const juce::StringArray& environment = {}) const
    {
        juce::StringArray command { KELVO_RELEASE_PROGRAM };
        command.addArray (arguments);
        // Each run may take up to two minutes. environment holds NAME=value strings for that one
        // run.
        return run (Command (command).withEnvironment (environment).withTimeLimit (120000));
    }

    juce::File build (const juce::String& version) const
    {
        const auto folder = temp / ("build-" + version);
        // A build folder is written once per version and reused afterwards, so repeated makes of
        // one version pack the same tree.
        return folder.isDirectory() ? folder : writeBuild (folder, version);
    }

    // `KelvoRelease make` of `version` into out-<version><suffix>, signed with the pinned key.
    juce::File make (const juce::String& version, const juce::StringArray& more = {}, const juce::String& suffix = {}) const
    {
        const auto notes = temp / "notes.md";
        // All makes share one notes file, rewritten each time so that its heading names the
        // version being made.
        notes.replaceWithText ("## Kelvo " + version + "\n\nBetter in every way.\n");
        const auto out = temp / ("out-" + version + suffix);
        juce::StringArray arguments { "make", "--version", version, "--build", build (version).getFullPathName(),
                                      "--notes", notes.getFullPathName(), "--key", pinnedKey.getFullPathName(),
                                      "--out", out.getFullPathName() };
        arguments.addArray (more);
        // A failed make fails the test but still returns the folder, so callers then see missing
        // files rather than stopping here.
        const auto made = release (arguments);
        EXPECT_TRUE (made.succeeded()) << made.out << made.err;
        return out;
    }

    Outcome publish (const juce::File& out, const ReleaseHost& host) const
    {
        // This passes the token by file; the resumed publish later gives it through GITHUB_TOKEN
        // instead. host.url("") is the host's base address.
        return release ({ "publish", out.getFullPathName(), "--repo", repo, "--api", host.url (""),
                          "--token-file", tokenFile.getFullPathName() });
    }

    // The assets release.json names, by name: size and SHA-256.
    static std::map<juce::String, juce::String> assetsOf (const juce::File& out)
    {
        std::map<juce::String, juce::String> assets;
        const auto json = juce::JSON::parse (out.getChildFile ("release.json").loadFileAsString());

        // Each value is "<size> <sha256>". The cut-off test builds the same form from the host's
        // listing, so that the two maps compare equal.
        for (const auto& asset : *json["assets"].getArray())
            assets[asset["name"].toString()] = asset["size"].toString() + " " + asset["sha256"].toString();

        return assets;
    }

    // The tree of the release in `archive`, as unpacking it leaves it.
    std::map<std::string, std::string> treeOf (const juce::File& archive, const juce::File& folder) const
    {
        EXPECT_TRUE (unpack (archive, folder).wasOk());
        // Times are ignored, so trees unpacked at different moments compare equal.
        return treeListing (findReleaseRoot (folder), Times::ignored);
    }

    TempFolder temp;
    juce::File tokenFile { temp / "token" };
    juce::String token;
    // The signing key is looked up beside the pinned public key file, under the name minisign.key.
    juce::File pinnedKey { juce::File (KELVO_PINNED_PUBLIC_KEY_FILE).getSiblingFile ("minisign.key") };
};

TEST_F (ReleaseTool, AKeyPinnedEngineUpdatesFromEachOlderReleaseThroughItsDeltaOrTheArchive)
{
    const auto host = publishingHost();
    const auto versions = releaseVersions();
    const auto newVersion = versions[versions.size() - 1];

    // Every version except the newest is made without deltas and published, so the host holds six
    // older releases.
    for (int i = 0; i < versions.size() - 1; ++i)
    {
        const auto published = publish (make (versions[i], { "--deltas", "0" }), *host);
        ASSERT_TRUE (published.succeeded()) << published.out << published.err;
    }

    // The new release takes its older ones from the host: the five newest get a delta.
    const auto out = make (newVersion, { "--previous-from", repo, "--api", host->url ("") });
    // 12 assets: the archive and five deltas, each with its signature. 0.1.0, the oldest of the
    // six older releases, gets no delta.
    const auto assets = assetsOf (out);
    EXPECT_EQ (assets.size(), 12u);
    EXPECT_EQ (assets.count ("Kelvo-0.1.0-to-1.0.0-Linux.delta"), 0u);
    const auto published = publish (out, *host);
    ASSERT_TRUE (published.succeeded()) << published.out << published.err;

    const auto newTree = treeOf (out.getChildFile ("Kelvo-1.0.0-Linux.tar.gz"), temp / "new-tree");
    lookUpReleasesAt (*host);

    for (int i = 0; i < versions.size() - 1; ++i)
    {
        const auto& version = versions[i];
        const auto installed = temp / ("install-" + version);
        // Each older release is installed from the archive that make wrote into out-<version>.
        ASSERT_TRUE (unpack (temp.dir.getChildFile ("out-" + version + "/Kelvo-" + version + "-Linux.tar.gz"), installed).wasOk());
        const auto root = findReleaseRoot (installed);

        Release latest;
        ASSERT_TRUE (fetchLatest (latest, repo).wasOk());
        ASSERT_EQ (latest.version, newVersion);
        // 0.1.0 has no delta, so its plan falls back to the full archive. Every other version
        // expects its own delta to 1.0.0.
        const auto expected = i == 0 ? juce::String ("Kelvo-1.0.0-Linux.tar.gz") : "Kelvo-" + version + "-to-1.0.0-Linux.delta";
        EXPECT_EQ (planUpdate (latest, version, root, Layout::folder).downloadName, expected) << version;

        const auto updated = updateInstallation (latest, version, root, Layout::folder, {}).result;
        ASSERT_TRUE (updated.wasOk()) << version << ": " << updated.getErrorMessage();
        // The host's download record shows which asset the update really fetched, not only what
        // was planned.
        EXPECT_TRUE (host->downloads().contains ("v1.0.0/" + expected)) << version;
        // The updated installation must list the same as a fresh unpack of the new archive, with
        // times ignored.
        EXPECT_EQ (treeListing (root, Times::ignored, ".kelvo"), newTree) << version;
    }
}

TEST_F (ReleaseTool, MakingTheSameReleaseTwiceGivesTheSameBytes)
{
    const auto previous = temp / "previous";
    previous.createDirectory();

    // Two older archives placed in a plain folder serve as the --previous input for both makes
    // below.
    for (const auto& older : { "0.5.0", "0.6.0" })
        ASSERT_TRUE (make (older, { "--deltas", "0" }).getChildFile (juce::String ("Kelvo-") + older + "-Linux.tar.gz")
                         .copyFileTo (previous.getChildFile (juce::String ("Kelvo-") + older + "-Linux.tar.gz")));

    // The two makes use the same build, notes and key and differ only in their output folders. Any
    // difference in bytes would therefore come from the tool itself.
    const auto first = make ("1.0.0", { "--previous", previous.getFullPathName() }, "-first");
    const auto second = make ("1.0.0", { "--previous", previous.getFullPathName() }, "-second");
    const auto files = first.findChildFiles (juce::File::findFiles, false);
    EXPECT_EQ (files.size(), 7); // the archive, two deltas, their signatures and release.json

    for (const auto& file : files)
        EXPECT_TRUE (file.hasIdenticalContentTo (second.getChildFile (file.getFileName()))) << file.getFileName();

    // Counting folders as well shows that the second output holds nothing extra that the loop over
    // the first would miss.
    EXPECT_EQ (second.getNumberOfChildFiles (juce::File::findFilesAndDirectories), files.size());
}

TEST_F (ReleaseTool, RefusesWithASentenceAndLeavesNothing)
{
    const auto notes = temp / "notes.md";
    notes.replaceWithText ("Notes.\n");
    // A folder with version.txt but no program named Kelvo, which the first row expects to be
    // refused.
    const auto notKelvo = temp / "not-kelvo";
    notKelvo.getChildFile ("version.txt").create();

    const auto withFifo = temp / "with-fifo";
    writeBuild (withFifo, "1.0.0");
    // A named pipe inside an otherwise complete build, for the row that refuses it.
    ASSERT_EQ (::mkfifo (withFifo.getChildFile ("share/pipe").getFullPathName().toRawUTF8(), 0644), 0);

    const auto newer = temp / "newer";
    newer.createDirectory();
    // An archive of 1.0.0 itself as the previous release, so making 1.0.0 again is not newer.
    ASSERT_TRUE (make ("1.0.0", { "--deltas", "0" }, "-older").getChildFile ("Kelvo-1.0.0-Linux.tar.gz")
                     .copyFileTo (newer.getChildFile ("Kelvo-1.0.0-Linux.tar.gz")));

    // A release host whose list names a digest that its archive doesn't have.
    const auto hostDir = temp / "host-release";
    hostDir.createDirectory();
    ASSERT_TRUE (make ("0.6.0", { "--deltas", "0" }).getChildFile ("Kelvo-0.6.0-Linux.tar.gz")
                     .copyFileTo (hostDir.getChildFile ("Kelvo-0.6.0-Linux.tar.gz")));
    // The host serves the real 0.6.0 archive, but the script's release list gives it a digest of
    // 64 zeros, which its bytes can't match. The same host also backs the row where 0.5.0 is older
    // than the published 0.6.0.
    ReleaseHost wrongDigest (hostDir, "v0.6.0");
    wrongDigest.script (R"({ "/repos/quenbury/kelvo/releases": { "body": "[{\"tag_name\": \"v0.6.0\", \"assets\": [{\"name\": \"Kelvo-0.6.0-Linux.tar.gz\", \"size\": )"
                        + juce::String (hostDir.getChildFile ("Kelvo-0.6.0-Linux.tar.gz").getSize())
                        + R"(, \"digest\": \"sha256:)" + juce::String::repeatedString ("0", 64)
                        + R"(\", \"browser_download_url\": \"{{base}}/download/Kelvo-0.6.0-Linux.tar.gz\"}]}]" } })");

    // A key of its own with a password, made by minisign reading it from its input.
    const auto passwordKey = temp / "password.key";
    // minisign -G asks for the password twice, and both copies are fed through standard input.
    const auto madeKey = run (Command ({ KELVO_MINISIGN, "-G", "-f", "-p", (temp / "password.pub").getFullPathName(),
                                        "-s", passwordKey.getFullPathName() }), "right password\nright password\n");
    ASSERT_TRUE (madeKey.succeeded()) << madeKey.err;

    struct Row { const char* name; juce::String version; juce::File buildDir; juce::StringArray more, environment; juce::String message; };
    const Row rows[] {
        { "not an installation", "1.0.0", notKelvo, {}, {},
          notKelvo.getFullPathName() + " is no Kelvo installation: it has no program \"Kelvo\"." },
        { "a FIFO in the build", "1.0.0", withFifo, {}, {},
          "The build folder holds share/pipe, which is neither a file, a folder nor a link (or can't be read): a release holds nothing else." },
        { "no version", "v1.0.0", build ("1.0.0"), {}, {}, "\"v1.0.0\" is no version: give one such as 1.2.0 (no \"v\")." },
        { "a version not newer", "1.0.0", build ("1.0.0"), { "--previous", newer.getFullPathName() }, {},
          "Kelvo 1.0.0 is not newer than the previous release 1.0.0 (Kelvo-1.0.0-Linux.tar.gz)." },
        { "not newer than the host's", "0.5.0", build ("0.5.0"), { "--previous-from", repo, "--api", wrongDigest.url ("") }, {},
          "Kelvo 0.5.0 is not newer than the published 0.6.0." },
        { "a previous archive whose digest doesn't match", "1.0.0", build ("1.0.0"),
          { "--previous-from", repo, "--api", wrongDigest.url ("") }, {},
          "Couldn't take the previous release Kelvo-0.6.0-Linux.tar.gz from the release host: The download doesn't match GitHub's checksum." },
        { "a wrong key password", "1.0.0", build ("1.0.0"), { "--key", passwordKey.getFullPathName() }, { "KELVO_KEY_PASSWORD=wrong password" },
          "The password of the key " + passwordKey.getFullPathName() + " is wrong: the key's checksum doesn't match." },
    };

    for (const auto& row : rows)
    {
        // Every row uses the same output folder, and each refusal must leave it absent.
        const auto out = temp / "refused";
        juce::StringArray arguments { "make", "--version", row.version, "--build", row.buildDir.getFullPathName(),
                                      "--notes", notes.getFullPathName(), "--out", out.getFullPathName() };
        arguments.addArray (row.more);
        const auto refused = release (arguments, row.environment);
        // The tool must exit with status 1 rather than end by a signal. Its whole stderr must be
        // the one prefixed sentence.
        EXPECT_TRUE (refused.exited && refused.status == 1) << row.name;
        EXPECT_EQ (refused.err, ("KelvoRelease: " + row.message + "\n").toStdString()) << row.name;
        EXPECT_FALSE (out.exists()) << row.name;
    }

    // A tag already published is never published again.
    const auto host = publishingHost();
    // The "-again" suffix keeps this output apart from the earlier make of 0.6.0 for the
    // host-release folder.
    const auto out = make ("0.6.0", { "--deltas", "0" }, "-again");
    ASSERT_TRUE (publish (out, *host).succeeded());
    const auto again = publish (out, *host);
    EXPECT_EQ (again.err, "KelvoRelease: Couldn't publish v0.6.0: it is already published on quenbury/kelvo.\n");
}

TEST_F (ReleaseTool, APasswordProtectedKeySignsWhatMinisignVerifiesWithThePasswordFromTheEnvironmentOrTheTerminal)
{
    const auto publicKey = temp / "password.pub";
    const auto key = temp / "password.key";
    ASSERT_TRUE (run (Command ({ KELVO_MINISIGN, "-G", "-f", "-p", publicKey.getFullPathName(), "-s", key.getFullPathName() }),
                      "right password\nright password\n").succeeded());
    const auto notes = temp / "notes.md";
    notes.replaceWithText ("Notes.\n");

    // Both signing runs share every argument except the output folder.
    const auto makeArguments = [&] (const juce::File& out)
    {
        return juce::StringArray { "make", "--version", "1.0.0", "--build", build ("1.0.0").getFullPathName(), "--notes",
                                   notes.getFullPathName(), "--key", key.getFullPathName(), "--out", out.getFullPathName() };
    };

    // From KELVO_KEY_PASSWORD; then typed at a terminal (a pty of script's), nothing in the environment.
    const auto fromEnvironment = release (makeArguments (temp / "out-environment"), { "KELVO_KEY_PASSWORD=right password" });
    ASSERT_TRUE (fromEnvironment.succeeded()) << fromEnvironment.err;

    juce::StringArray typed { KELVO_RELEASE_PROGRAM };
    typed.addArray (makeArguments (temp / "out-terminal"));
    // script runs the command under a pseudo-terminal, so the password on the input reaches the
    // tool as typed at a terminal. The command is one shell string with each argument in single
    // quotes.
    const auto fromTerminal = run (Command ({ "script", "-qec", "'" + typed.joinIntoString ("' '") + "'", "/dev/null" })
                                       .withTimeLimit (60000), "right password\n");
    ASSERT_TRUE (fromTerminal.succeeded()) << fromTerminal.out << fromTerminal.err;
    // The prompt appears on standard output because the pseudo-terminal merges the tool's output
    // streams.
    EXPECT_TRUE (fromTerminal.outText().contains ("Password of the key " + key.getFullPathName() + ": ")) << fromTerminal.out;

    for (const auto& out : { temp / "out-environment", temp / "out-terminal" })
    {
        // -V checks the archive against its signature file beside it, using the public key made
        // above.
        const auto verified = run (Command ({ KELVO_MINISIGN, "-V", "-p", publicKey.getFullPathName(), "-m",
                                              out.getChildFile ("Kelvo-1.0.0-Linux.tar.gz").getFullPathName() }));
        EXPECT_TRUE (verified.succeeded()) << verified.err;
        // The trusted comment ties the version and the file name into what the signature covers.
        EXPECT_TRUE (verified.outText().contains ("Trusted comment: version:1.0.0 file:Kelvo-1.0.0-Linux.tar.gz")) << verified.out;
    }
}

TEST_F (ReleaseTool, APublishCutOffStaysADraftUntilRunAgainAndTheTokenShowsOnlyInItsHeader)
{
    const auto previous = temp / "previous";
    previous.createDirectory();

    for (const auto& older : { "0.5.0", "0.6.0" })
        ASSERT_TRUE (make (older, { "--deltas", "0" }).getChildFile (juce::String ("Kelvo-") + older + "-Linux.tar.gz")
                         .copyFileTo (previous.getChildFile (juce::String ("Kelvo-") + older + "-Linux.tar.gz")));

    // Six uploads: the archive, two deltas and their signatures; the third is cut off.
    const auto out = make ("1.0.0", { "--previous", previous.getFullPathName() });
    // The host cuts off the third upload, which comes after the archive and its signature.
    const auto host = publishingHost ({ "--drop-upload", "3" });
    lookUpReleasesAt (*host);

    const auto cutOff = publish (out, *host);
    EXPECT_FALSE (cutOff.succeeded());
    // Uploads before the cut-off are still reported, up to the archive's signature.
    EXPECT_TRUE (cutOff.outText().contains ("Uploaded Kelvo-1.0.0-Linux.tar.gz.minisig")) << cutOff.out;
    EXPECT_TRUE (juce::String (cutOff.err).startsWith ("KelvoRelease: Couldn't upload Kelvo-0.6.0-to-1.0.0-Linux.delta: ")) << cutOff.err;

    // Patchers see no release at all while it is a draft: not the latest, not in the list.
    Release latest;
    // While the release is a draft, fetchLatest finds no published release at all.
    EXPECT_EQ (fetchLatest (latest, repo).getErrorMessage(), "No published release yet.");
    // curl sends no token, so this lists releases as an anonymous client, and the draft must not
    // appear.
    const auto anonymousList = juce::JSON::parse (run (Command ({ "curl", "-s", host->url ("/repos/quenbury/kelvo/releases") })).outText());
    EXPECT_TRUE (anonymousList.isArray() && anonymousList.size() == 0) << juce::JSON::toString (anonymousList);

    // The resumed run takes the token from GITHUB_TOKEN rather than a token file, so that path is
    // checked as well.
    const auto resumed = release ({ "publish", out.getFullPathName(), "--repo", repo, "--api", host->url ("") },
                                  { "GITHUB_TOKEN=" + token });
    ASSERT_TRUE (resumed.succeeded()) << resumed.out << resumed.err;
    EXPECT_TRUE (resumed.outText().contains ("Resuming the draft of v1.0.0.")) << resumed.out;
    // The archive that was already uploaded in full is kept, not sent again.
    EXPECT_TRUE (resumed.outText().contains ("Kept Kelvo-1.0.0-Linux.tar.gz: already uploaded whole.")) << resumed.out;
    EXPECT_TRUE (resumed.outText().contains ("Uploaded Kelvo-0.6.0-to-1.0.0-Linux.delta")) << resumed.out;

    // Published whole: every asset of release.json with its size and digest, no other.
    ASSERT_TRUE (fetchLatest (latest, repo).wasOk());
    EXPECT_EQ (latest.version, "1.0.0");
    const auto listed = juce::JSON::parse (run (Command ({ "curl", "-s", host->url ("/repos/quenbury/kelvo/releases/tags/v1.0.0") })).outText());
    std::map<juce::String, juce::String> seen;

    for (const auto& asset : *listed["assets"].getArray())
        if (asset["state"].toString() == "uploaded")
            seen[asset["name"].toString()] = asset["size"].toString() + " " + asset["digest"].toString().fromFirstOccurrenceOf ("sha256:", false, false);

    EXPECT_EQ (seen, assetsOf (out));
    // Six assets in all, so no leftover of the cut-off upload remains beside the uploaded ones.
    EXPECT_EQ (listed["assets"].size(), 6);

    // A wrong token is refused, and shown nowhere either.
    const auto wrongToken = juce::String ("kelvo-wrong-token-0123456789");
    const auto refused = release ({ "publish", out.getFullPathName(), "--repo", repo, "--api", host->url ("") },
                                  { "GITHUB_TOKEN=" + wrongToken });
    // The wrong token fails on the first call, listing the releases. The message carries the
    // host's status but not the token.
    EXPECT_EQ (refused.err, "KelvoRelease: Couldn't list the releases of quenbury/kelvo: the host answered 401 (Bad credentials).\n");

    for (const auto& outcome : { cutOff, resumed, refused })
        EXPECT_FALSE (juce::String (outcome.out + outcome.err).contains (token) || juce::String (outcome.out + outcome.err).contains (wrongToken));

    int authorized = 0;

    for (auto request : host->requests())
    {
        // Each logged request is searched for either token after its one Authorization header is
        // removed.
        auto* headers = request["headers"].getDynamicObject();
        const auto authorization = headers->getProperty ("Authorization").toString();
        // Counts only requests that carried this test's token in the expected bearer form.
        authorized += authorization == "Bearer " + token ? 1 : 0;
        headers->removeProperty ("Authorization");
        const auto rest = juce::JSON::toString (request);
        EXPECT_FALSE (rest.contains (token) || rest.contains (wrongToken)) << rest;
    }

    // More than ten authorized requests across the cut-off and resumed publishes show the token
    // was sent in the header throughout.
    EXPECT_GT (authorized, 10);
}

} // namespace
