/*
 * Tests for the updater engine's version ordering and release parsing. compareVersions is checked
 * against a table in both argument orders. parseRelease gets JSON replies of many shapes, and its
 * Result and filled Release are compared with records built through releaseRecord(). deltaFor is
 * checked on which delta it picks for an installed version. Each parse starts from a record whose
 * fields all hold stale values, which shows that parsing resets the whole record, and also what a
 * failed parse still leaves in it.
 */
#include "ReleaseRecord.h"

#include <Updater.h>

#include <gtest/gtest.h>

#include <vector>

using namespace kelvo::updater;

// The rows show these rules. Leading spaces and any run of v or V are dropped. Missing or empty
// parts count as zero, so "1.2" equals "1.2.0.0.0" and "1..2" equals "1.0.2". Letters after a
// part's digits, as in "-beta" or "rc1", are ignored, while a digit suffix such as "-2" ranks
// above the bare version. A part that starts with a non-digit, like "x1", reads as zero. A number
// past the 32-bit range is held at the largest value.
TEST (VersionOrder, ComparesPartsAsNumbers)
{
    // `expected` is exactly -1, 0 or 1, so these rows also pin compareVersions to return just the
    // sign and not a distance.
    struct Case { const char* a; const char* b; int expected; };
    const Case cases[] = {
        { "1.10", "1.9", 1 },
        { "2", "10", -1 },
        { "2024.1", "9.9", 1 },
        { "1.2", "1.2.0", 0 },
        { "1.2.0.0.0", "1.2", 0 },
        { "v1.2", "1.2", 0 },
        { "V1.2", "1.2", 0 },
        { "vV1.2", "1.2", 0 },
        { " 1.2 ", "1.2", 0 },
        { " v1.3", "1.2", 1 },
        { "1.2.0-beta", "1.2.0", 0 },
        { "1.2.0-rc2", "1.2.0", 0 },
        { "1.2.0-2", "1.2.0", 1 },
        { "1.2.0-2", "1.2.0-1", 1 },
        { "1.2.3rc1", "1.2.3", 0 },
        { "1..2", "1.0.2", 0 },
        { "1.2.", "1.2", 0 },
        { "", "", 0 },
        { "", "0.0", 0 },
        { "", "0.1", -1 },
        { "x1.2", "0.2", 0 },
        { "x1.2", "1.2", -1 },
        { "1. 7", "1.7", 0 },
        { "1.+7", "1.7", 0 },
        { "1.++7", "1.7", -1 },       // only one sign is skipped
        { "1.7 ", "1.7", 0 },
        { "0.9.1", "0.10", -1 },
        { "1.2.3", "1.2.4", -1 },
        { "3", "2.99.99", 1 },
        { "99999999999", "2147483647", 0 },  // past the 32-bit range: held at the largest value
        { "99999999999", "1", 1 },
    };

    // Each row is checked twice, once as written and once swapped with the sign negated, so one
    // row also tests that the order is antisymmetric.
    for (const auto& c : cases)
    {
        EXPECT_EQ (compareVersions (c.a, c.b), c.expected) << "\"" << c.a << "\" vs \"" << c.b << "\"";
        EXPECT_EQ (compareVersions (c.b, c.a), -c.expected) << "\"" << c.b << "\" vs \"" << c.a << "\"";
    }
}

// A failure returns a Result whose message is the sentence shown to the user. The record then
// keeps whatever was read before the failure, with every other field emptied.
TEST (ParseRelease, FillsTheRecordOrFailsWithTheSentence)
{
    struct Case
    {
        const char* what;
        const char* json;
        // A message is checked both as text and by wasOk(), so a failure with an empty message
        // would still fail the row.
        const char* message; // empty for success
        // Compared with operator== against what parseRelease leaves in the record, deltas
        // included.
        Release expected;
    };

    // Its digest "sha256:abcdef" is read as sha256 "abcdef", and its size 1234 is read as the
    // archive size.
    const auto linuxAsset = R"({"name":"Kelvo-1.4.0-Linux.zip","browser_download_url":"https://h/a.zip","size":1234,"digest":"sha256:abcdef"})";
    const auto withAssets = [] (const juce::String& tag, const juce::String& assets)
    {
        // The tag is spliced in raw, so callers pass their own quotes, which lets a row send a
        // number or null as the tag. The body " Notes \n" is read trimmed as "Notes", and html_url
        // becomes the page.
        return R"({"tag_name":)" + tag + R"(,"body":" Notes \n","html_url":"https://h/r","assets":[)" + assets + "]}";
    };

    // What the lookup makes of withAssets (tag, linuxAsset).
    const auto linuxRelease = [] (const juce::String& version, const juce::String& tag) -> Release
    {
        return releaseRecord().version (version).tag (tag).notes ("Notes").page ("https://h/r").asset ("Kelvo-1.4.0-Linux.zip").url ("https://h/a.zip").size (1234).sha256 ("abcdef");
    };

    // Kept alive for the table's const char* members.
    juce::StringArray texts;
    // The table stores const char*, and a temporary juce::String would end with its expression.
    // Adding each text to `texts` keeps it alive for the whole test.
    const auto keep = [&texts] (const juce::String& s) { texts.add (s); return texts[texts.size() - 1].toRawUTF8(); };

    // In the tag rows, version drops spaces and v's while tag keeps the text as sent, so " V2.0 "
    // gives version "2.0". Malformed replies give the unexpected-reply sentence. A reply with no
    // archive gives "Kelvo <version> has no Linux build.", and an empty version leaves two spaces.
    // An archive name must start with "Kelvo-" in any case, have "-Linux" after that, and end in
    // .zip, .tgz or .tar.gz. The first such archive is taken even when it lacks an address, and
    // that case fails. A digest counts only as sha256, and it is lowercased but not trimmed.
    const Case cases[] = {
        { "v prefix", keep (withAssets ("\"v1.4.0\"", linuxAsset)), "", linuxRelease ("1.4.0", "v1.4.0") },
        { "spaces and capital V", keep (withAssets ("\" V2.0 \"", linuxAsset)), "", linuxRelease ("2.0", " V2.0 ") },
        { "several v", keep (withAssets ("\"vv3\"", linuxAsset)), "", linuxRelease ("3", "vv3") },
        { "vV", keep (withAssets ("\"vV2.0\"", linuxAsset)), "", linuxRelease ("2.0", "vV2.0") },
        { "no v", keep (withAssets ("\"2026.3\"", linuxAsset)), "", linuxRelease ("2026.3", "2026.3") },
        { "numeric tag", keep (withAssets ("7", linuxAsset)), "", linuxRelease ("7", "7") },

        { "top-level array", "[{\"tag_name\":\"v1\"}]", "GitHub sent something unexpected.", {} },
        { "string", "\"v1.0\"", "GitHub sent something unexpected.", {} },
        { "no tag_name", R"({"name":"v1","assets":[]})", "GitHub sent something unexpected.", {} },
        { "not JSON at all", "<html>", "GitHub sent something unexpected.", {} },

        { "empty tag, no archive", R"({"tag_name":"","assets":[]})", "Kelvo  has no Linux build.", {} },
        { "null tag, assets missing", R"({"tag_name":null,"html_url":"p"})", "Kelvo  has no Linux build.",
          releaseRecord().page ("p") },
        { "assets not an array", R"({"tag_name":"v1.4.0","assets":{"name":"Kelvo-Linux.zip"}})",
          "Kelvo 1.4.0 has no Linux build.", releaseRecord().version ("1.4.0").tag ("v1.4.0") },

        { "case ignored in name",
          keep (withAssets ("\"v1\"", R"({"name":"KELVO-linux.ZIP","browser_download_url":"u"})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("KELVO-linux.ZIP").url ("u") },
        { "bare Kelvo-Linux.tgz",
          keep (withAssets ("\"v1\"", R"({"name":"Kelvo-Linux.tgz","browser_download_url":"u"})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-Linux.tgz").url ("u") },
        { "tag followed by more letters",
          keep (withAssets ("\"v1\"", R"({"name":"Kelvo-LinuxARM.tar.gz","browser_download_url":"u"})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-LinuxARM.tar.gz").url ("u") },
        { "wrong ending, platform, prefix",
          keep (withAssets ("\"v1.4.0\"", R"({"name":"Kelvo-Linux.exe","browser_download_url":"u1"},
                                          {"name":"Kelvo-macOS.zip","browser_download_url":"u2"},
                                          {"name":"Source-Linux.zip","browser_download_url":"u3"},
                                          {"name":"Kelvo-Linux.zip.sig","browser_download_url":"u4"},
                                          {"name":"KelvoLinux.zip","browser_download_url":"u5"})")),
          "Kelvo 1.4.0 has no Linux build.", releaseRecord().version ("1.4.0").tag ("v1.4.0").notes ("Notes").page ("https://h/r") },
        { "first of two archives",
          keep (withAssets ("\"v1\"", R"({"name":"Kelvo-1-Linux-x64.tar.gz","browser_download_url":"first","size":5},
                                      {"name":"Kelvo-1-Linux.zip","browser_download_url":"second","size":6})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-1-Linux-x64.tar.gz").url ("first").size (5) },
        { "first archive lacks an address",
          keep (withAssets ("\"v1.4.0\"", R"({"name":"Kelvo-Linux.zip","size":9,"digest":"sha256:AA"},
                                          {"name":"Kelvo-Linux.tgz","browser_download_url":"later"})")),
          "Kelvo 1.4.0 has no Linux build.",
          releaseRecord().version ("1.4.0").tag ("v1.4.0").notes ("Notes").page ("https://h/r").asset ("Kelvo-Linux.zip").size (9).sha256 ("aa") },
        { "non-matching names are skipped, not stopped at",
          keep (withAssets ("\"v1\"", R"({"name":"checksums.txt","browser_download_url":"c"},
                                      {"name":"Kelvo-Linux.zip","browser_download_url":"z"})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-Linux.zip").url ("z") },

        { "digest in capitals",
          keep (withAssets ("\"v1\"", R"({"name":"Kelvo-Linux.zip","browser_download_url":"u","digest":"SHA256:ABCDEF0123"})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-Linux.zip").url ("u").sha256 ("abcdef0123") },
        { "digest of another kind",
          keep (withAssets ("\"v1\"", R"({"name":"Kelvo-Linux.zip","browser_download_url":"u","digest":"sha512:abc","size":77})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-Linux.zip").url ("u").size (77) },
        { "digest kept untrimmed",
          keep (withAssets ("\"v1\"", R"({"name":"Kelvo-Linux.zip","browser_download_url":"u","digest":"sha256:ab "})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-Linux.zip").url ("u").sha256 ("ab ") },
        { "size as text, large",
          keep (withAssets ("\"v1\"", R"({"name":"Kelvo-Linux.zip","browser_download_url":"u","size":"5000000000"})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-Linux.zip").url ("u").size (5000000000LL) },
        { "size as a number past 32 bits",
          keep (withAssets ("\"v1\"", R"({"name":"Kelvo-Linux.zip","browser_download_url":"u","size":6000000000})")), "",
          releaseRecord().version ("1").tag ("v1").notes ("Notes").page ("https://h/r").asset ("Kelvo-Linux.zip").url ("u").size (6000000000LL) },
        { "empty and missing body",
          R"({"tag_name":"v1","body":"   ","assets":[{"name":"Kelvo-Linux.zip","browser_download_url":"u"}]})", "",
          releaseRecord().version ("1").tag ("v1").asset ("Kelvo-Linux.zip").url ("u") },
        { "address that is not text",
          R"({"tag_name":"v1","assets":[{"name":"Kelvo-Linux.zip","browser_download_url":{"href":"x"}}]})",
          "Kelvo 1 has no Linux build.", releaseRecord().version ("1").tag ("v1").asset ("Kelvo-Linux.zip") },
    };

    for (const auto& c : cases)
    {
        // No expected record holds "stale", so every field, size and sha256 included, must be
        // overwritten on success and on failure alike.
        Release release = releaseRecord().version ("stale").tag ("stale").notes ("stale").page ("stale").asset ("stale").url ("stale").size (99).sha256 ("stale");
        // Text that is not JSON parses to a void var, which gets the same sentence as a reply of
        // the wrong shape.
        const auto result = parseRelease (juce::JSON::parse (c.json), "Linux", release);

        EXPECT_EQ (result.getErrorMessage().toStdString(), std::string (c.message)) << c.what;
        EXPECT_EQ (result.wasOk(), std::string (c.message).empty()) << c.what;
        EXPECT_EQ (release, c.expected) << c.what;
        // A download address is left only on success, even when the chosen archive was found and
        // its name, size and digest were recorded.
        EXPECT_EQ (release.downloadUrl.isNotEmpty(), result.wasOk()) << c.what;
    }
}

// The platform word comes from the argument alone. One reply yields the macOS asset for "macOS"
// and no build for "Windows", while platformTag() on this build answers "Linux".
TEST (ParseRelease, PlatformComesFromTheCaller)
{
    const auto json = juce::JSON::parse (R"({"tag_name":"v2","assets":[
        {"name":"Kelvo-2-Linux.zip","browser_download_url":"l"},
        {"name":"Kelvo-2-macOS.zip","browser_download_url":"m"}]})");

    Release release;
    EXPECT_TRUE (parseRelease (json, "macOS", release).wasOk());
    EXPECT_EQ (release.downloadUrl, "m");

    // The record reused from the macOS parse is not checked here, only the sentence naming the
    // missing platform.
    const auto result = parseRelease (json, "Windows", release);
    EXPECT_EQ (result.getErrorMessage(), "Kelvo 2 has no Windows build.");
    EXPECT_EQ (platformTag(), "Linux");
}

// A latest-release reply shaped like the real service's, with every member it
// usually carries; the engine must pick out its few and ignore the rest.
TEST (ParseRelease, PicksItsMembersOutOfARealisticReply)
{
    // A raw string with its own delimiter holds the quotes and escapes as written. The macOS asset
    // comes first, and the Linux .zip comes after the .tar.gz with size 1 and a null digest. The
    // Linux .tar.gz is the one expected.
    const auto reply = R"JSON({
  "url": "https://api.example/repos/quenbury/kelvo/releases/201",
  "assets_url": "https://api.example/repos/quenbury/kelvo/releases/201/assets",
  "upload_url": "https://uploads.example/repos/quenbury/kelvo/releases/201/assets{?name,label}",
  "html_url": "https://example.org/quenbury/kelvo/releases/tag/v0.9.2",
  "id": 201,
  "author": { "login": "quenbury", "id": 17, "node_id": "MDQ6", "type": "User", "site_admin": false,
              "html_url": "https://example.org/quenbury", "name": null },
  "node_id": "RE_kwDOK",
  "tag_name": "v0.9.2",
  "target_commitish": "main",
  "name": "Kelvo 0.9.2 \"Pine\"",
  "draft": false,
  "immutable": true,
  "prerelease": false,
  "created_at": "2026-11-30T09:12:44Z",
  "updated_at": "2026-11-30T09:20:01Z",
  "published_at": "2026-11-30T09:20:01Z",
  "assets": [
    { "url": "https://api.example/assets/1", "id": 1, "node_id": "RA_1", "name": "Kelvo-0.9.2-macOS.zip",
      "label": "", "uploader": { "login": "ci-bot", "id": 5 }, "content_type": "application/zip",
      "state": "uploaded", "size": 81234567, "digest": "sha256:1111111111111111111111111111111111111111111111111111111111111111",
      "download_count": 912, "created_at": "2026-11-30T09:15:00Z", "updated_at": "2026-11-30T09:15:30Z",
      "browser_download_url": "https://example.org/quenbury/kelvo/releases/download/v0.9.2/Kelvo-0.9.2-macOS.zip" },
    { "url": "https://api.example/assets/2", "id": 2, "node_id": "RA_2", "name": "Kelvo-0.9.2-Linux-x86_64.tar.gz",
      "label": null, "uploader": { "login": "ci-bot", "id": 5 }, "content_type": "application/gzip",
      "state": "uploaded", "size": 73400320, "digest": "sha256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
      "download_count": 388, "created_at": "2026-11-30T09:16:00Z", "updated_at": "2026-11-30T09:16:20Z",
      "browser_download_url": "https://example.org/quenbury/kelvo/releases/download/v0.9.2/Kelvo-0.9.2-Linux-x86_64.tar.gz" },
    { "url": "https://api.example/assets/3", "id": 3, "node_id": "RA_3", "name": "Kelvo-0.9.2-Linux-x86_64.zip",
      "label": null, "uploader": null, "content_type": "application/zip", "state": "uploaded", "size": 1,
      "digest": null, "download_count": 2, "created_at": "2026-11-30T09:17:00Z", "updated_at": "2026-11-30T09:17:00Z",
      "browser_download_url": "https://example.org/other" }
  ],
  "tarball_url": "https://api.example/repos/quenbury/kelvo/tarball/v0.9.2",
  "zipball_url": "https://api.example/repos/quenbury/kelvo/zipball/v0.9.2",
  "body": "\r\n## What's new\r\n- Faster mixer\r\n- Fixed the \u00e9 in track names\r\n\r\n",
  "reactions": { "url": "https://api.example/reactions", "total_count": 3, "+1": 3, "heart": 0 },
  "mentions_count": 1
})JSON";

    Release release;
    const auto result = parseRelease (juce::JSON::parse (juce::String::fromUTF8 (reply)), platformTag(), release);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (release.version, "0.9.2");
    EXPECT_EQ (release.tag, "v0.9.2");
    // Only the outer blank lines of the body are trimmed; the inner "\r\n" pairs are kept. The
    // escape in the reply and the UTF-8 bytes here are the same character.
    EXPECT_EQ (release.notes, juce::String::fromUTF8 ("## What's new\r\n- Faster mixer\r\n- Fixed the \xc3\xa9 in track names"));
    EXPECT_EQ (release.pageUrl, "https://example.org/quenbury/kelvo/releases/tag/v0.9.2");
    EXPECT_EQ (release.assetName, "Kelvo-0.9.2-Linux-x86_64.tar.gz");
    EXPECT_EQ (release.downloadUrl, "https://example.org/quenbury/kelvo/releases/download/v0.9.2/Kelvo-0.9.2-Linux-x86_64.tar.gz");
    EXPECT_EQ (release.size, 73400320);
    // The digest is sent in capitals and read lowercased.
    EXPECT_EQ (release.sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
}

// A release's deltas: named "Kelvo-<from>-to-<to>-<platform>.delta", read with
// their address, size, digest and signature, and picked for the installed
// version only.
TEST (ParseRelease, ReadsThisPlatformsDeltasAndPicksTheOneForTheInstalledVersion)
{
    // Builds a delta with only its name, versions and address, so size, sha256 and signatureUrl
    // stay at their defaults.
    const auto delta = [] (const juce::String& name, const juce::String& from, const juce::String& to, const juce::String& url)
    {
        DeltaAsset d;
        d.name = name;
        d.fromVersion = from;
        d.toVersion = to;
        d.downloadUrl = url;
        return d;
    };

    // The signature is the address of the asset named like the delta plus ".minisig". The digest
    // "SHA256:ABCDEF" is read as "abcdef".
    auto full = delta ("Kelvo-0.8.0-to-0.9.0-Linux.delta", "0.8.0", "0.9.0", "d1");
    full.size = 3100000;
    full.sha256 = "abcdef";
    full.signatureUrl = "s1";

    struct Case { const char* what; const char* assets; std::vector<DeltaAsset> deltas; };
    // The from and to versions are the texts on either side of "-to-". A leading v is dropped, and
    // "-beta" or "-rc1" are kept as text. A delta is read even when its to-version is not the
    // release's, since picking filters that later. The rejected names show a wrong platform, a
    // missing "-to-", an empty version on either side, the .minisig itself, and a name not
    // starting with "Kelvo-".
    const Case cases[] = {
        { "one, with size, digest and signature",
          R"({"name":"Kelvo-0.8.0-to-0.9.0-Linux.delta","browser_download_url":"d1","size":3100000,"digest":"SHA256:ABCDEF"},
             {"name":"Kelvo-0.8.0-to-0.9.0-Linux.delta.minisig","browser_download_url":"s1"})", { full } },
        { "several, in order; v and case as for the archive",
          R"({"name":"kelvo-v0.7-to-v0.9.0-LINUX.DELTA","browser_download_url":"d2"},
             {"name":"Kelvo-1.0-beta-to-0.9.0-rc1-Linux.delta","browser_download_url":"d3"})",
          { delta ("kelvo-v0.7-to-v0.9.0-LINUX.DELTA", "0.7", "0.9.0", "d2"),
            delta ("Kelvo-1.0-beta-to-0.9.0-rc1-Linux.delta", "1.0-beta", "0.9.0-rc1", "d3") } },
        { "not deltas of this platform, or not of that form",
          R"({"name":"Kelvo-0.8.0-to-0.9.0-macOS.delta","browser_download_url":"x1"},
             {"name":"Kelvo-0.8.0-0.9.0-Linux.delta","browser_download_url":"x2"},
             {"name":"Kelvo--to-0.9.0-Linux.delta","browser_download_url":"x3"},
             {"name":"Kelvo-0.8.0-to--Linux.delta","browser_download_url":"x4"},
             {"name":"Kelvo-0.8.0-to-0.9.0-Linux.delta.minisig","browser_download_url":"x5"},
             {"name":"Other-0.8.0-to-0.9.0-Linux.delta","browser_download_url":"x6"})", {} },
    };

    for (const auto& c : cases)
    {
        Release release;
        // The archive is put first in every case, so the parse succeeds and only the deltas
        // differ.
        const auto json = juce::JSON::parse (juce::String (R"({"tag_name":"v0.9.0","assets":[{"name":"Kelvo-Linux.tar.gz","browser_download_url":"a"},)")
                                             + c.assets + "]}");
        ASSERT_TRUE (parseRelease (json, "Linux", release).wasOk()) << c.what;
        Release expected = releaseRecord().version ("0.9.0").tag ("v0.9.0").asset ("Kelvo-Linux.tar.gz").url ("a");
        expected.deltas = c.deltas;
        EXPECT_EQ (release, expected) << c.what;
    }

    // At most 64 are read; without an archive, none.
    juce::String many;
    // Seventy deltas from "0.0" to "0.69", each followed by a comma. The archive closes the list
    // in the first parse, and in the second the last comma is dropped instead.
    for (int i = 0; i < 70; ++i)
        many << R"({"name":"Kelvo-0.)" << i << R"(-to-0.9.0-Linux.delta","browser_download_url":"d"},)";

    Release release;
    parseRelease (juce::JSON::parse (R"({"tag_name":"v0.9.0","assets":[)" + many + R"({"name":"Kelvo-Linux.zip","browser_download_url":"a"}]})"),
                  "Linux", release);
    ASSERT_EQ (release.deltas.size(), 64u);
    // The cap keeps the first 64 in reply order, so the last one read is "0.63" and the later ones
    // are dropped.
    EXPECT_EQ (release.deltas.back().fromVersion, "0.63");

    // The same record is reused. With no archive the parse fails, and the 64 deltas it held are
    // cleared.
    parseRelease (juce::JSON::parse (R"({"tag_name":"v0.9.0","assets":[)" + many.dropLastCharacters (1) + "]}"), "Linux", release);
    EXPECT_TRUE (release.deltas.empty());

    // The first that leads from the installed version to this release and,
    // when both sizes are known, is smaller than the archive; this build pins
    // no key, so an unsigned one counts.
    const auto sized = [&delta] (const juce::String& name, const juce::String& from, juce::int64 size)
    {
        auto d = delta (name, from, "0.9.0", name + "1");
        d.size = size;
        return d;
    };

    // The release is "0.9.0" with an archive of 1000 bytes. A leads to 0.9.1, so it is never
    // picked. B and C both start at 0.8.0, and the first one, B, wins. E has no address. F's 1000
    // bytes are not smaller than the archive, but G's 999 are. H's 5000 bytes lose to the archive.
    // D has no size, so the size check does not apply to it.
    Release offered = releaseRecord().version ("0.9.0").url ("a").size (1000)
                          .delta (delta ("A", "0.8.0", "0.9.1", "a1")).delta (delta ("B", "0.8.0", "0.9.0", "b1"))
                          .delta (delta ("C", "0.8.0", "0.9.0", "c1")).delta (delta ("D", "0.7.0", "0.9.0", "d1"))
                          .delta (delta ("E", "0.6.0", "0.9.0", ""))
                          .delta (sized ("F", "0.5.0", 1000)).delta (sized ("G", "0.5.0", 999))
                          .delta (sized ("H", "0.4.0", 5000));

    struct Pick { const char* installed; const char* name; };
    // "v0.7.0" still finds D, but "0.8" does not find B, even though compareVersions calls "0.8"
    // and "0.8.0" equal.
    for (const auto& pick : { Pick { "0.8.0", "B" }, Pick { "v0.7.0", "D" }, Pick { "0.6.0", "" }, Pick { "0.8", "" },
                              Pick { "0.5.0", "G" }, Pick { "0.4.0", "" } })
    {
        const auto picked = deltaFor (offered, pick.installed);
        EXPECT_EQ (picked ? picked->name : juce::String(), pick.name) << pick.installed;
    }

    // An archive of unknown size takes a delta of any size.
    offered.size = 0;
    // With the archive size at 0, nothing is compared, and H's 5000 bytes are taken.
    const auto unknown = deltaFor (offered, "0.4.0");
    EXPECT_EQ (unknown ? unknown->name : juce::String(), "H");
}

// Archives and deltas for another architecture are never chosen; one for
// this machine's is preferred to one that names none. Words count whole,
// split at "-", "_" and ".", in any case.
TEST (ParseRelease, TakesOnlyTheArchiveAndDeltaForThisMachine)
{
#if ! defined (__x86_64__)
    // GTEST_SKIP returns from the test body, so nothing below runs on other machines.
    GTEST_SKIP() << "the names below are chosen for an x86_64 machine";
#endif
    struct Case { const char* what; std::vector<const char*> names; const char* chosen; };
    // x86_64, amd64, x64 and x86-64 count as this machine, and x86-64 counts even though "-"
    // splits it. arm64, aarch64, armhf, armel, i386, i686, ppc64el, riscv64, s390x, mips and a
    // lone x86 count as other machines. A name with both kinds is rejected. "LinuxARM" and
    // "armadillo" name no machine, so the first of them is taken.
    const Case cases[] = {
        { "arm64 listed before x86_64", { "Kelvo-1.0-Linux-arm64.tar.gz", "Kelvo-1.0-Linux-x86_64.tar.gz" }, "Kelvo-1.0-Linux-x86_64.tar.gz" },
        { "this machine's before one that names none",
          { "Kelvo-1.0-Linux.tar.gz", "Kelvo-1.0-Linux-amd64.zip" }, "Kelvo-1.0-Linux-amd64.zip" },
        { "others skipped, then one that names none",
          { "Kelvo-1.0-Linux-aarch64.tgz", "Kelvo-1.0-Linux-armhf.zip", "Kelvo-1.0-Linux-armel.zip", "Kelvo-1.0-Linux-i386.zip",
            "Kelvo-1.0-Linux-i686.zip", "Kelvo-1.0-Linux-ppc64el.zip", "Kelvo-1.0-Linux-riscv64.zip", "Kelvo-1.0-Linux-s390x.zip",
            "Kelvo-1.0-Linux-mips.zip", "Kelvo-1.0-Linux.zip" }, "Kelvo-1.0-Linux.zip" },
        { "x86 as a word of its own", { "Kelvo-1.0-Linux-x86.zip", "Kelvo-1.0-Linux.zip" }, "Kelvo-1.0-Linux.zip" },
        { "x86-64 and x64 are this machine", { "Kelvo-1.0-Linux.zip", "Kelvo-1.0-Linux-x86-64.zip" }, "Kelvo-1.0-Linux-x86-64.zip" },
        { "x64", { "Kelvo-1.0-Linux.zip", "Kelvo-1.0-Linux.x64.zip" }, "Kelvo-1.0-Linux.x64.zip" },
        { "letter case and separators", { "KELVO-1.0-LINUX.AARCH64.ZIP", "kelvo-1.0-linux_AMD64.tgz" }, "kelvo-1.0-linux_AMD64.tgz" },
        { "naming two, one of them another", { "Kelvo-1.0-Linux-x86_64-arm64.zip", "Kelvo-1.0-Linux.zip" }, "Kelvo-1.0-Linux.zip" },
        { "words inside words count for nothing", { "Kelvo-1.0-LinuxARM.tar.gz", "Kelvo-1.0-Linux-armadillo.zip" }, "Kelvo-1.0-LinuxARM.tar.gz" },
        { "only other machines", { "Kelvo-1.0-Linux-arm64.tar.gz", "Kelvo-1.0-Linux-i386.tar.gz" }, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Built from objects instead of text, so each name reaches parseRelease exactly as
        // written. The juce::var values hold the reference-counted objects.
        auto* reply = new juce::DynamicObject();
        juce::Array<juce::var> list;

        for (const auto* name : c.names)
        {
            auto* asset = new juce::DynamicObject();
            asset->setProperty ("name", name);
            asset->setProperty ("browser_download_url", juce::String ("https://h/") + name);
            list.add (juce::var (asset));
        }

        reply->setProperty ("tag_name", "v1.0");
        reply->setProperty ("assets", list);

        Release release;
        const auto result = parseRelease (juce::var (reply), "Linux", release);
        EXPECT_EQ (release.assetName, c.chosen);
        // An empty `chosen` means no archive fits, so the sentence is expected and no address is
        // left.
        EXPECT_EQ (result.getErrorMessage(), *c.chosen == 0 ? "Kelvo 1.0 has no Linux build." : "");
        EXPECT_EQ (release.downloadUrl, *c.chosen == 0 ? juce::String() : "https://h/" + juce::String (c.chosen));
    }

    // Deltas: another machine's is not read; this machine's is preferred.
    Release release;
    // The arm64 delta is not read, and "-Linux-other.delta" is not taken as a delta at all. The
    // two that remain keep reply order, the unmarked one first.
    ASSERT_TRUE (parseRelease (juce::JSON::parse (R"({"tag_name":"v0.9.0","assets":[
        {"name":"Kelvo-0.9.0-Linux-x86_64.tar.gz","browser_download_url":"a"},
        {"name":"Kelvo-0.8.0-to-0.9.0-Linux-arm64.delta","browser_download_url":"arm"},
        {"name":"Kelvo-0.8.0-to-0.9.0-Linux.delta","browser_download_url":"any"},
        {"name":"Kelvo-0.8.0-to-0.9.0-Linux-x86_64.delta","browser_download_url":"this"},
        {"name":"Kelvo-0.8.0-to-0.9.0-Linux-other.delta","browser_download_url":"not a delta"}]})"),
                               "Linux", release).wasOk());
    juce::StringArray names;
    for (const auto& delta : release.deltas)
        names.add (delta.name + " " + delta.fromVersion + " " + delta.toVersion);
    EXPECT_EQ (names, juce::StringArray ({ "Kelvo-0.8.0-to-0.9.0-Linux.delta 0.8.0 0.9.0",
                                           "Kelvo-0.8.0-to-0.9.0-Linux-x86_64.delta 0.8.0 0.9.0" }));

    // The x86_64 delta is picked over the unmarked one listed before it, so this machine's is
    // preferred and not simply the first.
    const auto picked = deltaFor (release, "0.8.0");
    EXPECT_EQ (picked ? picked->downloadUrl : juce::String(), "this");

    // With this machine's delta removed, the one that names no machine is the one picked for
    // 0.8.0.
    release.deltas.erase (release.deltas.begin() + 1);
    const auto other = deltaFor (release, "0.8.0");
    EXPECT_EQ (other ? other->downloadUrl : juce::String(), "any");
}
