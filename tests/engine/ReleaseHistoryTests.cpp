// The releases around the installed one: the notes of every release since
// it, read from the host's list, and the way back to the version an
// installation had, from the record an update leaves to the installation of
// that version again.

#include "PatcherHarness.h"
#include "Process.h"
#include "ReleaseLists.h"
#include "Trees.h"

#include <Installation.h>
#include <ReleaseHistory.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{

const juce::String repo { "quenbury/kelvo" };
const juce::String listPath { "/repos/quenbury/kelvo/releases" };

// Installed 0.8.0 and 1.1.0 the latest: a draft and a pre-release around it,
// and the releases in their order of publication, a fix of 0.9 last but one.
juce::var sixReleases (const juce::File& latestDir)
{
    return juce::Array<juce::var> {
        listedRelease ("v1.2.0", "Draft of what comes next.", "2026-04-01", {}, Listing::draft),
        listedRelease ("v1.1.0-rc.1", "Candidate.", "2026-03-20", {}, Listing::preRelease),
        listedRelease ("v1.1.0", "## Faster\n\nMixer is **faster**.", "2026-03-12", latestDir),
        listedRelease ("v0.9.0", "Fix of 0.9.", "2026-02-20"),
        listedRelease ("v1.0.0", "New project format.", "2026-02-01"),
        listedRelease ("v0.8.0", "What you have.", "2025-12-24"),
    };
}

Release latestAt (const ReleaseHost& host)
{
    lookUpReleasesAt (host);
    Release latest;
    EXPECT_TRUE (fetchLatest (latest, repo).wasOk());
    return latest;
}

juce::StringArray versionsOf (const NotesSince& since)
{
    juce::StringArray versions;

    for (const auto& release : since.releases)
        versions.add (release.version);

    return versions;
}

} // namespace

TEST (NotesSince, EveryReleaseAfterTheInstalledOneUpToTheOfferedNewestFirst)
{
    TempFolder temp;
    ASSERT_TRUE (makeReleaseArchive (temp / "latest/Kelvo-1.1.0-Linux.tar.gz", "1.1.0"));
    ReleaseHost host (sixReleases (temp / "latest"));
    const auto latest = latestAt (host);
    ASSERT_EQ (latest.version, "1.1.0");

    const auto since = fetchNotesSince (latest, "0.8.0", repo);

    EXPECT_EQ (versionsOf (since), juce::StringArray ("1.1.0", "1.0.0", "0.9.0"));
    EXPECT_EQ (since.coverage, NotesCoverage::whole);
    ASSERT_EQ (since.releases.size(), 3u);
    EXPECT_EQ (since.releases[0].notes, "## Faster\n\nMixer is **faster**.");
    EXPECT_EQ (since.releases[0].date, "2026-03-12");
    EXPECT_EQ (since.releases[1].notes, "New project format.");
    EXPECT_EQ (since.releases[2].date, "2026-02-20");

    // One request for the list, asking for as many as are read.
    juce::StringArray paths;
    for (const auto& request : host.requests())
        paths.add (request["path"].toString());

    EXPECT_TRUE (paths.contains (listPath + "?per_page=30")) << paths.joinIntoString (" ");
}

TEST (NotesSince, ListsThatCannotBeHadGiveTheOfferedNotesAlone)
{
    ReleaseHost host;
    const auto latestBody = juce::JSON::toString (releaseReply ("v1.1.0", "Latest notes.", "Kelvo-1.1.0-Linux.zip", 10, {}, "/download/x"));

    struct Row { const char* name; juce::var list; const char* latestPath; };
    const Row rows[] {
        { "error status", jsonObject ({ { "status", 500 } }), "/repos/quenbury/kelvo/releases/latest" },
        { "rate limit", jsonObject ({ { "status", 403 } }), "/repos/quenbury/kelvo/releases/latest" },
        { "no JSON", jsonObject ({ { "body", "<html>" } }), "/repos/quenbury/kelvo/releases/latest" },
        { "an object", jsonObject ({ { "body", "{\"message\":\"moved\"}" } }), "/repos/quenbury/kelvo/releases/latest" },
        { "too large", jsonObject ({ { "body_size", (juce::int64) maxReleaseListBytes + 1 }, { "fill", " " } }),
          "/repos/quenbury/kelvo/releases/latest" },
        { "connection dropped", jsonObject ({ { "hangup", true } }), "/repos/quenbury/kelvo/releases/latest" },
        { "no list beside this address", juce::var(), "/latest" },
    };

    for (const auto& row : rows)
    {
        host.script (jsonObject ({ { juce::String (row.latestPath), jsonObject ({ { "body", latestBody } }) }, { listPath, row.list } }));
        ::setenv ("KELVO_UPDATE_URL", host.url (row.latestPath).toRawUTF8(), 1);
        Release latest;
        ASSERT_TRUE (fetchLatest (latest, repo).wasOk()) << row.name;

        const auto since = fetchNotesSince (latest, "0.8.0", repo);

        EXPECT_EQ (since.coverage, NotesCoverage::unavailable) << row.name;
        ASSERT_EQ (since.releases.size(), 1u) << row.name;
        EXPECT_EQ (since.releases[0].version, "1.1.0") << row.name;
        EXPECT_EQ (since.releases[0].notes, "Latest notes.") << row.name;
    }

    // Only GitHub's shape of address has a list beside it: nothing else was asked.
    EXPECT_FALSE (host.requests().getLast()["path"].toString().startsWith (listPath));
}

TEST (NotesSince, AListThatDoesNotReachBackIsPartial)
{
    Release offered;
    offered.version = "2.0.0";
    offered.notes = "Offered.";

    const auto release = [] (const juce::String& tag) { return jsonObject ({ { "tag_name", tag }, { "body", "Notes of " + tag } }); };

    // More releases than are read, all newer than the installed one: the
    // 31st and what comes after it are never seen.
    juce::Array<juce::var> many;
    for (int minor = 30; minor >= 0; --minor)
        many.add (release ("v1." + juce::String (minor) + ".0"));

    auto since = notesSince (many, "0.9.0", offered);
    EXPECT_EQ (since.coverage, NotesCoverage::partial);
    ASSERT_EQ (since.releases.size(), 31u) << "the offered release first, then the 30 read";
    EXPECT_EQ (since.releases[0].notes, "Offered.");
    EXPECT_EQ (since.releases[1].version, "1.30.0");
    EXPECT_EQ (since.releases.back().version, "1.1.0");

    // Thirty read, the last of them the installed one: the list reaches back.
    many.set (29, release ("v0.9.0"));
    many.set (0, release ("v2.0.0"));
    since = notesSince (many, "0.9.0", offered);
    EXPECT_EQ (since.coverage, NotesCoverage::whole);
    EXPECT_EQ (since.releases.size(), 29u);

    // Entries that are no release are passed over; a list without the offered one is partial.
    since = notesSince (juce::Array<juce::var> { juce::var ("v1.5.0"), juce::var(), release ("v1.5.0"), release ("v0.1.0") },
                        "0.9.0", offered);
    EXPECT_EQ (versionsOf (since), juce::StringArray ("2.0.0", "1.5.0"));
    EXPECT_EQ (since.coverage, NotesCoverage::partial);
}

// A list that comes at 300 bytes a second, never slow enough to count as a
// stall, is given up at its deadline: the offer keeps the latest release's
// notes alone (and its page's link, the record's own), as for a failed list.
TEST (NotesSince, AListTrickledPastItsDeadlineGivesTheOfferedNotesAlone)
{
    ReleaseHost host;
    const auto latestBody = juce::JSON::toString (releaseReply ("v1.1.0", "Latest notes.", "Kelvo-1.1.0-Linux.zip", 10, {}, "/download/x"));
    const auto older = juce::JSON::toString (releaseReply ("v1.0.0", "Older notes.", "Kelvo-1.0.0-Linux.zip", 10, {}, "/download/y"));

    // 12,000 bytes of a list that parses: 40 s at this pace.
    const auto list = "[" + juce::String::repeatedString (" ", 12000 - older.length() - 2) + older + "]";
    host.script (jsonObject ({ { "/repos/quenbury/kelvo/releases/latest", jsonObject ({ { "body", latestBody } }) },
                           { listPath, jsonObject ({ { "body", list }, { "chunk_size", 30 }, { "chunk_delay", 0.1 } }) } }));
    const auto latest = latestAt (host);
    ASSERT_EQ (latest.version, "1.1.0");

    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto since = fetchNotesSince (latest, "0.8.0", repo);
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - started;

    EXPECT_EQ (since.coverage, NotesCoverage::unavailable);
    ASSERT_EQ (since.releases.size(), 1u);
    EXPECT_EQ (since.releases[0].notes, "Latest notes.");
    EXPECT_EQ (latest.pageUrl, host.url ("/release"));
    EXPECT_GE (tookMs, releaseListTimeLimitMs - 1000.0);
    EXPECT_LT (tookMs, releaseListTimeLimitMs + 5000.0);
}

//==============================================================================
TEST (GitHubLimit, TheSentenceSaysWhenToTryAgainInLocalTime)
{
    // The reset 25 minutes ahead, 20 s into its minute, so that a lookup made
    // a few seconds after `now` still names the same minute.
    const auto now = std::time (nullptr);
    const std::time_t reset = (now + 25 * 60) / 60 * 60 + 20;
    const auto resetText = juce::String ((juce::int64) reset);
    const auto secondsToReset = juce::String ((juce::int64) (reset - now));

    // What the user's clock shows at the reset, and its day when that is not today.
    char clock[16];
    std::tm resetTime {}, today {};
    localtime_r (&reset, &resetTime);
    localtime_r (&now, &today);
    std::strftime (clock, sizeof clock, "%H:%M", &resetTime);
    const auto sameDay = resetTime.tm_yday == today.tm_yday;
    const auto day = sameDay ? juce::String() : " on " + juce::String (resetTime.tm_mday) + " " + juce::Time::getMonthName (resetTime.tm_mon, false);
    const juce::String withTime { "GitHub's limit for anonymous requests was reached. Try again after " + juce::String (clock) + day + "." };
    const juce::String inAnHour { "GitHub's limit for anonymous requests was reached. Try again in an hour." };

    // Retry-After as an HTTP date: the reset's time in GMT.
    char httpDate[64];
    std::tm resetGmt {};
    gmtime_r (&reset, &resetGmt);
    std::strftime (httpDate, sizeof httpDate, "%a, %d %b %Y %H:%M:%S GMT", &resetGmt);
    const auto at = [now] (std::time_t secondsFromNow) { return juce::String ((juce::int64) (now + secondsFromNow)); };

    struct Row { int status; juce::String reset, retryAfter, expected; };
    const Row rows[] {
        { 403, resetText, {}, withTime },
        { 429, resetText, {}, withTime },
        { 403, {}, {}, inAnHour },
        { 403, "soon", {}, inAnHour },
        { 429, at (3 * 24 * 3600), {}, inAnHour },
        { 403, at (-3600), {}, inAnHour },
        // Retry-After, in seconds or as a date, alone or beside the reset: the later one counts.
        { 429, {}, secondsToReset, withTime },
        { 403, {}, httpDate, withTime },
        { 403, at (10 * 60), secondsToReset, withTime },
        { 429, resetText, "60", withTime },
        { 403, resetText, "later", withTime },
        // Hostile values count as none.
        { 429, {}, "-60", inAnHour },
        { 403, {}, "99999999999", inAnHour },
        { 429, {}, "1500.5", inAnHour },
        { 403, {}, "Wed, 21 Oct 2015 07:28:00 GMT", inAnHour },
        { 429, {}, juce::String::repeatedString ("9", 200), inAnHour },
        { 403, {}, "Mon, 99 Foo 2026 99:99:99 GMT", inAnHour },
    };

    ReleaseHost host;
    ::setenv ("KELVO_UPDATE_URL", host.url ("/latest").toRawUTF8(), 1);

    for (const auto& row : rows)
    {
        auto answer = jsonObject ({ { "status", row.status }, { "body", "{\"message\":\"API rate limit exceeded\"}" } });
        auto* headers = new juce::DynamicObject();

        if (row.reset.isNotEmpty())
            headers->setProperty ("X-RateLimit-Reset", row.reset);

        if (row.retryAfter.isNotEmpty())
            headers->setProperty ("Retry-After", row.retryAfter);

        answer.getDynamicObject()->setProperty ("headers", juce::var (headers));
        host.script (jsonObject ({ { "/latest", answer } }));
        Release release;
        EXPECT_EQ (fetchLatest (release, repo).getErrorMessage(), row.expected) << row.status << " " << row.reset << " " << row.retryAfter;
    }
}

//==============================================================================
TEST (VersionChange, TheRecordIsReadOnlyWhenItIsOneThisProgramWrites)
{
    TempFolder temp;
    const auto root = temp / "Kelvo";
    makeInstallation (root, "0.9.0");
    const auto record = versionChangeFileFor (root, Layout::folder);
    EXPECT_EQ (record, root.getChildFile (".kelvo-previous"));

    struct Row { const char* name; juce::String text; bool read; };
    const Row rows[] {
        { "as written", "had 0.8.0\ninstalled 0.9.0\n", true },
        { "other lines beside", "# kept\nhad 0.8.0\nnext 1.0\ninstalled 0.9.0", true },
        { "no had", "installed 0.9.0\n", false },
        { "a path for a version", "had ../../x\ninstalled 0.9.0\n", false },
        { "a query for a version", "had 0.8.0?x=1\ninstalled 0.9.0\n", false },
        { "too long a version", "had " + juce::String::repeatedString ("1", 65) + "\ninstalled 0.9.0\n", false },
        { "larger than 4 KiB", "had 0.8.0\ninstalled 0.9.0\n" + juce::String::repeatedString ("#", 4096), false },
    };

    for (const auto& row : rows)
    {
        ASSERT_TRUE (record.replaceWithText (row.text, false, false, "\n"));
        EXPECT_EQ (readVersionChange (root, Layout::folder).has_value(), row.read) << row.name;
    }

    // A link to a good record, and a FIFO (which would block a reader), are no record.
    const auto elsewhere = temp / "elsewhere";
    ASSERT_TRUE (elsewhere.replaceWithText ("had 0.8.0\ninstalled 0.9.0\n"));
    record.deleteFile();
    ASSERT_TRUE (elsewhere.createSymbolicLink (record, true));
    EXPECT_FALSE (readVersionChange (root, Layout::folder).has_value());
    record.deleteFile();
    ASSERT_EQ (::mkfifo (record.getFullPathName().toRawUTF8(), 0644), 0);
    EXPECT_FALSE (readVersionChange (root, Layout::folder).has_value());
    EXPECT_FALSE (wayBackFor (root, Layout::folder, "0.9.0").has_value());
    record.deleteFile();

    // Written after an update, it offers the way back from that version only;
    // a change to an older version removes it.
    rememberVersionChange (root, Layout::folder, { "0.8.0", "0.9.0" }, ChangeDirection::newer);
    EXPECT_EQ (record.loadFileAsString(), "had 0.8.0\ninstalled 0.9.0\n");
    EXPECT_EQ (wayBackFor (root, Layout::folder, "0.9.0"), std::optional<juce::String> ("0.8.0"));
    EXPECT_EQ (wayBackFor (root, Layout::folder, "v0.9.0"), std::optional<juce::String> ("0.8.0"));
    EXPECT_FALSE (wayBackFor (root, Layout::folder, "1.0.0").has_value());
    EXPECT_FALSE ((temp / "Kelvo/.kelvo-previous.tmp").exists());

    // Without its program the folder is no installation, and offers no way back.
    ASSERT_TRUE (root.getChildFile ("Kelvo").moveFileTo (temp / "Kelvo aside"));
    EXPECT_FALSE (wayBackFor (root, Layout::folder, "0.9.0").has_value());
    ASSERT_TRUE ((temp / "Kelvo aside").moveFileTo (root.getChildFile ("Kelvo")));

    rememberVersionChange (root, Layout::folder, { "0.9.0", "0.8.0" }, ChangeDirection::notNewer);
    EXPECT_FALSE (record.exists());
}

//==============================================================================
namespace
{
// 0.9.0 the latest with its archive, 0.8.0 before it with its own (or a
// host's answer of choice for its tag), and an installation of 0.8.0 with a
// file of the user's.
struct TwoReleases
{
    TwoReleases()
    {
        // 0.9.0 brings an entry that 0.8.0 does not have.
        TempFolder build;
        makeInstallation (build / "Kelvo-Linux", "0.9.0");
        (build / "Kelvo-Linux/notes.txt").deleteFile();
        EXPECT_TRUE ((build / "Kelvo-Linux/share/whats-new.txt").create().wasOk());
        (temp / "0.9.0").createDirectory();
        EXPECT_TRUE (run (Command ({ "tar", "czf", (temp / "0.9.0/Kelvo-0.9.0-Linux.tar.gz").getFullPathName(),
                                     "-C", build.dir.getFullPathName(), "Kelvo-Linux" })).succeeded());
        EXPECT_TRUE (makeReleaseArchive (oldArchive, "0.8.0"));
        makeInstallation (root, "0.8.0");
        EXPECT_TRUE (unpack (oldArchive, temp / "expected").wasOk());
        lookUpReleasesAt (host);
    }

    // The installation as it would be when unpacked from the 0.8.0 archive,
    // apart from the user's file.
    std::map<std::string, std::string> installedRelease() const
    {
        auto listing = treeListing (root, Times::ignored);
        listing.erase ("notes.txt");
        return listing;
    }

    TempFolder temp;
    juce::File root { temp / "Kelvo" };
    juce::File oldArchive { temp / "0.8.0/Kelvo-0.8.0-Linux.tar.gz" };
    ReleaseHost host { juce::var (juce::Array<juce::var> {
        jsonObject ({ { "tag", "v0.9.0" }, { "dir", (temp / "0.9.0").getFullPathName() } }),
        jsonObject ({ { "tag", "v0.8.0" }, { "dir", (temp / "0.8.0").getFullPathName() } }) }) };
};
} // namespace

TEST (WayBack, AnUpdateRemembersTheVersionAndGoingBackInstallsItAgainExactly)
{
    TwoReleases releases;
    const auto& root = releases.root;
    Release latest;
    ASSERT_TRUE (fetchLatest (latest, repo).wasOk());

    ASSERT_TRUE (updateInstallation (latest, "0.8.0", root, Layout::folder, {}).result.wasOk());
    EXPECT_EQ (root.getChildFile ("lib/engine.txt").loadFileAsString(), "engine 0.9.0");
    EXPECT_EQ (wayBackFor (root, Layout::folder, "0.9.0"), std::optional<juce::String> ("0.8.0"));
    EXPECT_EQ (readVersionChange (root, Layout::folder)->added, juce::StringArray ("share"));

    juce::StringArray statuses;
    const auto back = goBackTo ("0.8.0", "0.9.0", repo, root, Layout::folder, [&] (const juce::String& status, double)
    {
        if (status.isNotEmpty())
            statuses.add (status);

        return true;
    });

    ASSERT_TRUE (back.wasOk()) << back.getErrorMessage();
    EXPECT_EQ (releases.installedRelease(), treeListing (releases.temp / "expected/Kelvo-Linux", Times::ignored))
        << "what 0.9.0 added is gone";
    EXPECT_EQ (root.getChildFile ("notes.txt").loadFileAsString(), "my own notes");
    EXPECT_FALSE (versionChangeFileFor (root, Layout::folder).exists()) << "no way \"back\" to the newer version";
    EXPECT_EQ (statuses, juce::StringArray ("Asking GitHub for Kelvo 0.8.0...", "Checking the download...", "Unpacking...", "Installing..."));
    EXPECT_EQ (releases.host.requests().getLast()["path"].toString(), "/download/v0.8.0/Kelvo-0.8.0-Linux.tar.gz");
}

TEST (WayBack, TheVersionIsFetchedByItsTagAndMustBeTheOneAskedFor)
{
    TwoReleases releases;
    Release found;

    // A tag without "v" is asked for after the one with it.
    ASSERT_TRUE (fetchReleaseOf ("0.8.0", repo, found).wasOk());
    EXPECT_EQ (found.tag, "v0.8.0");
    EXPECT_EQ (found.assetName, "Kelvo-0.8.0-Linux.tar.gz");

    const auto gone = fetchReleaseOf ("0.7.0", repo, found);
    EXPECT_EQ (gone.getErrorMessage(), "Kelvo 0.7.0 is no longer published.");
    juce::StringArray asked;
    for (const auto& request : releases.host.requests())
        asked.add (request["path"].toString());
    EXPECT_TRUE (asked.contains ("/repos/quenbury/kelvo/releases/tags/v0.7.0"));
    EXPECT_TRUE (asked.contains ("/repos/quenbury/kelvo/releases/tags/0.7.0"));

    // A host that answers with another release is not believed, and nothing is installed.
    releases.host.script (jsonObject ({ { "/repos/quenbury/kelvo/releases/tags/v0.8.0",
                                      jsonObject ({ { "body", juce::JSON::toString (releaseReply ("v0.9.0", "", "Kelvo-0.9.0-Linux.tar.gz", 10, {},
                                                                                              "/download/Kelvo-0.9.0-Linux.tar.gz")) } }) } }));
    const auto before = treeListing (releases.root, Times::shown);
    EXPECT_EQ (goBackTo ("0.8.0", "0.9.0", repo, releases.root, Layout::folder, {}).getErrorMessage(),
               "GitHub sent something unexpected.");
    EXPECT_EQ (treeListing (releases.root, Times::shown), before);
}
