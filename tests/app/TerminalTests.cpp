// The real KelvoPatcher without its window: --check, --update and --go-back
// against the local release host, with DISPLAY unset unless a test says
// otherwise, each with a private HOME (and so a per-user lock of its own).
// What is checked: the exit status, standard output and standard error, and
// the installation on disk.

#include "KelvoVersion.h"
#include "OrdinaryUser.h"
#include "PatcherHarness.h"
#include "Process.h"
#include "ReleaseLists.h"
#include "Trees.h"
#include "Waiting.h"

#if KELVO_SIGNED_TESTS
 #include "Minisign.h"
#endif

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <set>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace
{
using namespace kelvo::test;

// Builds the file name a release archive has on the host. For example, version "1.2.3" gives
// "Kelvo-1.2.3-Linux.tar.gz". Rows compare this name with what the host saw downloaded, so it must
// match the names the fixtures publish.
juce::String archiveName (const juce::String& version) { return "Kelvo-" + version + "-Linux.tar.gz"; }
// The source version is joined in at compile time by literal concatenation, so every delta named
// here starts from the build's own version and only the target varies. For example, a target of
// "1.3.0" gives "Kelvo-<build version>-to-1.3.0-Linux.delta".
juce::String deltaName (const juce::String& to)        { return "Kelvo-" KELVO_VERSION "-to-" + to + "-Linux.delta"; }

// A release of the GitHub-shaped host: its tag, notes and day, and its files' folder (none: notes only).
juce::var listed (const juce::String& version, const juce::String& notes, const juce::String& day, const juce::File& dir = {})
{
    // The tag is the version with "v" in front, so "1.2.3" is listed as "v1.2.3". The same prefix
    // is used where a host is built from a folder and a tag, and in the delta row's expected
    // download path "v<version>/<delta>".
    return listedRelease ("v" + version, notes, day, dir);
}

// Rows are matched against this exact string to decide which host's downloads to inspect, so it
// must give the same URL each time it is called for a given host.
juce::String githubLatest (const ReleaseHost& host) { return host.url ("/repos/quenbury/kelvo/releases/latest"); }

// What "GitHub's limit" says for a reset at `reset`, in local time (today's, as the host's reset is).
juce::String limitSentence (std::time_t reset)
{
    // Sixteen bytes hold "HH:MM" and its terminator with room to spare.
    char clock[16];
    std::tm resetTime {};
    // The reset time is turned into the local time of the machine running the tests. The expected
    // sentence therefore follows that machine's time zone.
    localtime_r (&reset, &resetTime);
    // Seconds are dropped: a reset at 14:05:30 local time reads "14:05".
    std::strftime (clock, sizeof clock, "%H:%M", &resetTime);
    return "GitHub's limit for anonymous requests was reached. Try again after " + juce::String (clock) + ".";
}

const juce::String kelvoRunning { "Kelvo is running, so nothing was installed. Quit Kelvo and try again, or add --wait to wait for it to quit.\n" };
// The first standard-error line of every non-quiet --update, and it is absent from --check. The
// rows build their expected error text by prefixing this line.
const juce::String asking { "Asking GitHub for the latest Kelvo...\n" };

// Who runs the patcher, and which patcher.
enum class As { self, nobody };
// plain runs KELVO_PATCHER. signedVariant runs whatever signedPatcher() gives, which is empty when
// no key-pinned build is configured; rows of that kind are then skipped.
enum class Program { plain, signedVariant };

// Each test gets its own TempFolder and therefore its own HOME and installation. No lock,
// configuration or installed file carries over between tests.
class Terminal : public ::testing::Test
{
protected:
    // The permissions are opened on the temporary folder before anything is created in it. This
    // lets the ordinary user of the read-only rows walk down to the home and installation below.
    void SetUp() override
    {
        // Other users (nobody) must reach what lies below.
        temp.dir.setExecutePermission (true);
        ::chmod (temp.dir.getFullPathName().toRawUTF8(), 0755);
        // The home starts empty, and the patcher's per-user files are created under it during the
        // run.
        home.createDirectory();
        // Every test starts from an installation of the build's own version, so the available and
        // up-to-date outcomes depend only on what each host lists.
        makeInstallation (installRoot, KELVO_VERSION);
    }

    // The patcher run through `env` with `environment` (DISPLAY unset by
    // default) and the lookup at `lookup`.
    Command patcher (const juce::StringArray& arguments, const juce::String& lookup,
                     const juce::StringArray& environment = { "-u", "DISPLAY" }, Program program = Program::plain) const
    {
        // Removing XDG_CONFIG_HOME keeps an inherited setting from pointing outside the private
        // HOME. The lock test expects the lock under HOME/.config.
        juce::StringArray command { "env", "-u", "XDG_CONFIG_HOME" };
        // The extra environment words come before the URL and the program, so env reads them as
        // further unsets or assignments. The default only removes DISPLAY; callers that pass their
        // own list must unset DISPLAY themselves.
        command.addArray (environment);
        // Points the patcher's release lookup at the local host instead of the real service.
        command.add ("KELVO_UPDATE_URL=" + lookup);
        // If signedVariant is asked for without a configured path, this adds an empty argument.
        // The row loop checks signedPatcher() and skips such rows before reaching here.
        command.add (program == Program::plain ? KELVO_PATCHER : signedPatcher());
        command.addArray (arguments);
        // Each run gets a 60 s limit, so a patcher that hangs fails its test instead of stalling
        // the suite.
        return Command (command).withHome (home).withTimeLimit (60000);
    }

    // The path is fixed at compile time. An empty result is the only signal the row loop uses to
    // skip key-pinned rows.
    static juce::String signedPatcher()
    {
#ifdef KELVO_SIGNED_PATCHER
        return KELVO_SIGNED_PATCHER;
#else
        return {};
#endif
    }

    // The installation's files, without the record an update leaves and the
    // staging folder (each test looks at that on its own).
    std::map<std::string, std::string> installed (const juce::File& root) const
    {
        // The listing maps each relative path to what treeListing records for it, with times
        // ignored and the staging folder left out. Two snapshots taken before and after a run can
        // then be compared as whole maps.
        auto listing = treeListing (root, Times::ignored, ".kelvo-update");
        // The record an update leaves is removed too. A failed or refused run can then be checked
        // against the pre-run snapshot, while staging is checked separately.
        listing.erase (".kelvo-previous");
        return listing;
    }

    // The staging folder lives inside the installation root. Every test expects it to be gone once
    // the patcher has exited, whether the run succeeded, failed or was cancelled.
    juce::File staging (const juce::File& root) const { return root.getChildFile (".kelvo-update"); }

    // Declared first so it is constructed before home and installRoot, whose initialisers read
    // temp.dir. Members are initialised in declaration order.
    TempFolder temp;
    juce::File home { temp.dir.getChildFile ("home") };
    juce::File installRoot { temp.dir.getChildFile ("Kelvo") };
};

//==============================================================================
// Every command line against the release host it names, from a fresh
// installation of the build's version each time.
TEST_F (Terminal, EveryCommandLineGivesItsStatusOutputAndErrors)
{
    // The releases since the installed one, newest first: the latest with its
    // archive and a delta from the installed version, two with notes only,
    // then the installed version itself.
    const auto newest = laterVersion (3);
    // Only the newest release has a folder of files. The two releases between it and the installed
    // one carry notes alone.
    const auto newestDir = temp / "published-newest";
    // The installed version's own archive serves two purposes. It is the source the delta is built
    // from, and it is listed on the hosts with its folder so --go-back and the up-to-date host can
    // refer to it.
    const auto oldArchive = (temp / "old").getChildFile (archiveName (KELVO_VERSION));
    ASSERT_TRUE (makeReleaseArchive (oldArchive, KELVO_VERSION));
    ASSERT_TRUE (makeReleaseArchive (newestDir.getChildFile (archiveName (newest)), newest));
    // The delta rebuilds the newest archive from the installed version's archive. Its name comes
    // from deltaName(newest), so it starts from the build's version.
    ASSERT_TRUE (makeReleaseDelta (oldArchive, newestDir.getChildFile (archiveName (newest)), newestDir.getChildFile (deltaName (newest))));
    const auto newestArchiveSize = newestDir.getChildFile (archiveName (newest)).getSize();
    const auto deltaSize = newestDir.getChildFile (deltaName (newest)).getSize();
    // The delta rows expect the delta to be the one file fetched and its size to be quoted beside
    // the archive's. The test stops here if the fixture ever yields a delta no smaller than the
    // archive.
    ASSERT_LT (deltaSize, newestArchiveSize);

    // The list is newest first and ends with the installed version, which has its archive folder.
    // The "delta available" row's sizes come from the newest entry.
    ReleaseHost withDelta (releaseList ({
        listed (newest, "Third.", "2026-03-03", newestDir), listed (laterVersion (2), "Second.", "2026-02-02"),
        listed (laterVersion (1), "First.", "2026-01-01"), listed (KELVO_VERSION, "Installed.", "2025-12-01", oldArchive.getParentDirectory()) }));

    // The next release as an archive alone, under the plain /latest address.
    const auto archiveDir = temp / "published-next";
    // The archive-only host publishes one release, KELVO_NEXT_VERSION, with no delta. Its archive
    // size is quoted alone in the "available" sentence.
    ASSERT_TRUE (makeReleaseArchive (archiveDir.getChildFile (archiveName (KELVO_NEXT_VERSION)), KELVO_NEXT_VERSION));
    const auto nextArchiveSize = archiveDir.getChildFile (archiveName (KELVO_NEXT_VERSION)).getSize();
    ReleaseHost archiveOnly (archiveDir, "v" KELVO_NEXT_VERSION);

    // The only release listed is the installed version, so every lookup against this host finds
    // nothing newer.
    ReleaseHost current (releaseList ({ listed (KELVO_VERSION, "Installed.", "2025-12-01", oldArchive.getParentDirectory()) }));

    // The reset lies one minute ahead, and the same value feeds both the host's header and
    // limitSentence. The expected minute is therefore computed from exactly what the patcher
    // receives.
    const auto reset = std::time (nullptr) + 60;
    ReleaseHost failing;
    // The failing host answers the two paths with scripted responses. /none returns a 404 with a
    // "Not Found" message body. /limit returns a 403 whose rate headers report zero remaining and
    // the chosen reset time.
    failing.script (jsonObject ({ { "/none", jsonObject ({ { "status", 404 }, { "body", "{\"message\": \"Not Found\"}" } }) },
                              { "/limit", jsonObject ({ { "status", 403 },
                                                    { "headers", jsonObject ({ { "X-RateLimit-Reset", juce::String ((juce::int64) reset) },
                                                                           { "X-RateLimit-Remaining", "0" } }) } }) } }));
    // A URL on a port taken from closedPort(). The three "no host" rows expect the
    // unreachable-host sentence from it.
    const auto nowhere = "http://127.0.0.1:" + juce::String (closedPort()) + "/latest";

#if KELVO_SIGNED_TESTS
    // The next release signed with the pinned key, and again with a key of nobody's.
    const auto goodDir = temp / "signed-good";
    const auto badDir = temp / "signed-bad";
    // Both folders get a copy of the same next-release archive, so the two signed hosts differ
    // only in which key signed it. The && copies only after the folder was made.
    for (const auto& dir : { goodDir, badDir })
        ASSERT_TRUE (dir.createDirectory().wasOk() && archiveDir.getChildFile (archiveName (KELVO_NEXT_VERSION)).copyFileTo (dir.getChildFile (archiveName (KELVO_NEXT_VERSION))));
    // The signature sits beside the archive under the archive's name plus ".minisig".
    const auto signature = [] (const juce::File& dir) { return dir.getChildFile (archiveName (KELVO_NEXT_VERSION) + ".minisig"); };
    // Signed with the pinned key pair. The "signed" row expects this download to install.
    ASSERT_TRUE (sign (pinnedKeyPair(), goodDir.getChildFile (archiveName (KELVO_NEXT_VERSION)), signature (goodDir), Signing::prehashed));
    // Signed with a fresh key pair made in the test's own folder. The "foreign signature" row
    // expects it downloaded but refused.
    ASSERT_TRUE (sign (makeKeyPair (temp / "foreign-key"), badDir.getChildFile (archiveName (KELVO_NEXT_VERSION)), signature (badDir), Signing::prehashed));
    ReleaseHost signedGood (goodDir, "v" KELVO_NEXT_VERSION);
    ReleaseHost signedBad (badDir, "v" KELVO_NEXT_VERSION);
    const auto goodLookup = signedGood.url ("/latest");
    const auto badLookup = signedBad.url ("/latest");
    // The archive-only host publishes no .minisig, which is what the "no signature published" row
    // checks.
    const auto unsignedLookup = archiveOnly.url ("/latest");
#else
    // With signed tests off, the three lookups are empty strings. Only the signedVariant rows use
    // them.
    const juce::String goodLookup, badLookup, unsignedLookup;
#endif

    // Sizes are described with the same JUCE helper the expectations are built from. The
    // comparisons hold for whatever wording that helper produces.
    const auto size = [] (juce::int64 bytes) { return juce::File::descriptionOfSizeInBytes (bytes); };
    // The {root} placeholder is replaced with each row's own installation path before comparing.
    const juce::String readOnly { "Kelvo is installed in {root}, which your account can't change. "
                                  "Update it from the account that owns it, or ask your administrator.\n" };
    const juce::String unchanged { "Your current Kelvo is unchanged.\n" };
    // Gives the shared start of standard error for an update that downloads, then adds `last`. For
    // example, steps(v, "Unpacking...\nInstalling...\n") is the archive path, while the delta row
    // passes the rebuilding line.
    const auto steps = [] (const juce::String& version, const juce::String& last)
    {
        return "Asking GitHub for the latest Kelvo...\nUpdating to Kelvo " + version + "\nDownloading...\nChecking the download...\n" + last;
    };

    struct Row
    {
        const char* what;
        juce::StringArray arguments;
        juce::String lookup;
        // The exit statuses the rows expect: 0 when installed or already up to date, 100 when a
        // --check finds a newer release, and 1 on any failure.
        int status;
        juce::String out, err;      // "{root}" stands for the installation's path
        juce::String downloaded;    // the one file fetched from the host; empty: nothing
        juce::String versionAfter;  // the version installed afterwards; empty: the installation unchanged
        // Rows run as nobody need root, both to hand the home over and to take it back afterwards.
        // Without root they are skipped.
        As as = As::self;
        Program program = Program::plain;
    };

    // Each row is checked against a new installation, so the order of the rows doesn't matter
    // except for the shared host download counters.
    const Row rows[] {
        { "up to date", { "--check" }, githubLatest (current), 0, "Kelvo " KELVO_VERSION " is up to date.\n", "", "", "" },
        { "up to date, update", { "--update" }, githubLatest (current), 0, "Kelvo " KELVO_VERSION " is up to date.\n", asking, "", "" },
        { "up to date, quiet", { "--update", "--quiet" }, githubLatest (current), 0, "", "", "", "" },
        { "delta available", { "--check" }, githubLatest (withDelta), 100,
          "Kelvo " + newest + " is available (you have " KELVO_VERSION "): " + size (newestArchiveSize) + ", or " + size (deltaSize) + " as a delta.\n",
          "", "", "" },
        { "archive available", { "--check" }, archiveOnly.url ("/latest"), 100,
          "Kelvo " KELVO_NEXT_VERSION " is available (you have " KELVO_VERSION "): " + size (nextArchiveSize) + ".\n", "", "", "" },
        { "available, quiet", { "--check", "--quiet" }, archiveOnly.url ("/latest"), 100, "", "", "", "" },
        { "update from the delta", { "--update" }, githubLatest (withDelta), 0, "Kelvo " + newest + " is installed.\n",
          steps (newest, "Rebuilding Kelvo " + newest + " from the installed files...\nInstalling...\n"), "v" + newest + "/" + deltaName (newest), newest },
        { "update from the archive", { "--update" }, archiveOnly.url ("/latest"), 0, "Kelvo " KELVO_NEXT_VERSION " is installed.\n",
          steps (KELVO_NEXT_VERSION, "Unpacking...\nInstalling...\n"), archiveName (KELVO_NEXT_VERSION), KELVO_NEXT_VERSION },
        { "update, quiet", { "--quiet", "--update" }, archiveOnly.url ("/latest"), 0, "", "", archiveName (KELVO_NEXT_VERSION), KELVO_NEXT_VERSION },
        { "no host", { "--check" }, nowhere, 1, "", "Couldn't reach GitHub. Check your internet connection.\n", "", "" },
        { "no host, update", { "--update" }, nowhere, 1, "", asking + "Couldn't reach GitHub. Check your internet connection.\n", "", "" },
        { "no host, quiet", { "--update", "--quiet" }, nowhere, 1, "", "Couldn't reach GitHub. Check your internet connection.\n", "", "" },
        { "404", { "--check" }, failing.url ("/none"), 1, "", "No published release yet.\n", "", "" },
        { "GitHub's limit", { "--check" }, failing.url ("/limit"), 1, "", limitSentence (reset) + "\n", "", "" },
        { "read-only, check", { "--check" }, archiveOnly.url ("/latest"), 100,
          "Kelvo " KELVO_NEXT_VERSION " is available (you have " KELVO_VERSION "): " + size (nextArchiveSize) + ".\n", readOnly, "", "", As::nobody },
        { "read-only, update", { "--update" }, archiveOnly.url ("/latest"), 1, "", asking + readOnly, "", "", As::nobody },
        { "nothing to go back to", { "--go-back" }, githubLatest (withDelta), 1, "", "There is no earlier version to go back to.\n", "", "" },
        { "no installation", { "--check", "--install", "{root}/lib" }, archiveOnly.url ("/latest"), 1, "",
          "The patcher couldn't find a Kelvo installation to update in {root}/lib.\n", "", "" },
        { "signed", { "--update" }, goodLookup, 0, "Kelvo " KELVO_NEXT_VERSION " is installed.\n",
          steps (KELVO_NEXT_VERSION, "Unpacking...\nInstalling...\n"), archiveName (KELVO_NEXT_VERSION), KELVO_NEXT_VERSION, As::self, Program::signedVariant },
        { "foreign signature", { "--update" }, badLookup, 1, "",
          steps (KELVO_NEXT_VERSION, "This download isn't signed by Kelvo's developers, so it was not installed.\n" + unchanged),
          archiveName (KELVO_NEXT_VERSION), "", As::self, Program::signedVariant },
        { "no signature published", { "--check" }, unsignedLookup, 100,
          "Kelvo " KELVO_NEXT_VERSION " is available (you have " KELVO_VERSION "): " + size (nextArchiveSize) + ".\n",
          "This download isn't signed by Kelvo's developers, so it was not installed.\n", "", "", As::self, Program::signedVariant },
    };

    // The rows share the hosts and the private HOME, but each one gets its own installation root.
    for (const auto& row : rows)
    {
        // Labels any failure below with the row's description, since all rows run inside one test.
        SCOPED_TRACE (row.what);

        // The key-pinned rows are reported on standard output and skipped, and the test still
        // passes. This happens when no signed patcher path was built in.
        if (row.program == Program::signedVariant && signedPatcher().isEmpty())
        {
            std::cout << "[  SKIPPED ] " << row.what << ": the key-pinned variant is not configured\n";
            continue;
        }

        // Rows for the ordinary user are skipped when the tests don't run as root, because
        // handToOrdinaryUser and the chown back both need it.
        if (row.as == As::nobody && ::geteuid() != 0)
            continue;

        // The row's index is taken from its address in the array, so each row gets a root of its
        // own. For example, the fourth row uses "install-3".
        const auto root = temp.dir.getChildFile (juce::String ("install-") + juce::String (&row - rows));
        makeInstallation (root, KELVO_VERSION);
        // Taken before the run, so a row with no versionAfter can require the installation to be
        // exactly as it was.
        const auto before = installed (root);
        const auto path = root.getFullPathName();
        // Only the two hosts that serve plain rows are counted. Failing and signed hosts are never
        // checked for downloads.
        const auto hostsDownloads = [&] { return withDelta.downloads().size() + archiveOnly.downloads().size(); };
        const auto downloadsBefore = hostsDownloads();

        auto arguments = row.arguments;
        // Every row points the patcher at its own root unless it names one itself, as the "no
        // installation" row does with "{root}/lib".
        if (! arguments.contains ("--install"))
            arguments.addArray ({ "--install", path });
        // Replaces the placeholder in every argument, including one a row supplied itself.
        for (auto& argument : arguments)
            argument = argument.replace ("{root}", path);

        auto command = patcher (arguments, row.lookup, { "-u", "DISPLAY" }, row.program);
        if (row.as == As::nobody)
        {
            // Gives the private home to the ordinary user so that account can write its lock
            // there. The installation root stays owned by root, which makes it read-only to the
            // patcher in these rows.
            ASSERT_TRUE (handToOrdinaryUser (home));
            command = asOrdinaryUser (command);
        }

        const auto outcome = run (command);
        EXPECT_TRUE (outcome.exited);
        EXPECT_EQ (outcome.status, row.status);
        EXPECT_EQ (outcome.outText(), row.out.replace ("{root}", path));
        // Standard error is compared byte for byte after decoding it as UTF-8.
        EXPECT_EQ (juce::String::fromUTF8 (outcome.err.data(), (int) outcome.err.size()), row.err.replace ("{root}", path));

        // An empty versionAfter means the run must leave every installed file as it was, apart
        // from staging and the previous-version record.
        if (row.versionAfter.isEmpty())
        {
            EXPECT_EQ (installed (root), before);
        }
        else
        {
            // The release's engine file names its version, so it shows which release is now
            // installed.
            EXPECT_EQ (root.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " + row.versionAfter);
            // notes.txt is not part of any release; the go-back test adds it to the expected tree
            // by hand. Its content must survive the update untouched.
            EXPECT_EQ (root.getChildFile ("notes.txt").loadFileAsString(), "my own notes");
        }

        // Checked for every row, including failures and refusals: no run may leave a staging
        // folder behind.
        EXPECT_FALSE (staging (root).exists());

        // Download counts are checked only for plain rows, because the signed rows use hosts that
        // hostsDownloads doesn't count.
        if (row.downloaded.isNotEmpty() && row.program == Program::plain)
        {
            // Exactly one file was fetched across both hosts. This rules out an archive being
            // fetched as well as a delta, or a second attempt.
            EXPECT_EQ (hostsDownloads(), downloadsBefore + 1);
            // The host is chosen by comparing the row's lookup with the delta host's latest URL;
            // every other plain download row uses the archive-only host.
            const auto& host = row.lookup == githubLatest (withDelta) ? withDelta : archiveOnly;
            EXPECT_EQ (host.downloads()[host.downloads().size() - 1], row.downloaded);
        }
        else if (row.program == Program::plain)
        {
            // Plain rows with nothing to fetch must not download at all. This covers every
            // --check, every failure and the up-to-date --update.
            EXPECT_EQ (hostsDownloads(), downloadsBefore);
        }

        // The home is given back to root after an ordinary-user row. Later rows run as the test's
        // own user can then still lock and write there.
        if (row.as == As::nobody)
            ASSERT_TRUE (run (Command ({ "chown", "-R", "root:root", home.getFullPathName() })).succeeded());
    }
}

//==============================================================================
// The JSON a program reads: one object, nothing else on standard output, the
// members in their documented order, checked one by one.
TEST_F (Terminal, JsonHasEveryMemberInOrder)
{
    // Three releases newer than the installed one, so the notes array has three entries to check
    // in order.
    const auto newest = laterVersion (3);
    const auto dir = temp / "published";
    const auto oldArchive = (temp / "old").getChildFile (archiveName (KELVO_VERSION));
    ASSERT_TRUE (makeReleaseArchive (oldArchive, KELVO_VERSION));
    ASSERT_TRUE (makeReleaseArchive (dir.getChildFile (archiveName (newest)), newest));
    ASSERT_TRUE (makeReleaseDelta (oldArchive, dir.getChildFile (archiveName (newest)), dir.getChildFile (deltaName (newest))));

    // The newest notes hold Markdown with a heading and emphasis. The JSON must carry them
    // verbatim, newlines and asterisks included.
    ReleaseHost host (releaseList ({
        listed (newest, "## Third\n\nThe *newest*.", "2026-03-03", dir), listed (laterVersion (2), "Second.", "2026-02-02"),
        listed (laterVersion (1), "First.", "2026-01-01"), listed (KELVO_VERSION, "Installed.", "2025-12-01") }));

    // The members in the order the JSON is expected to list them. names() reads properties in the
    // order the parser stored them, so comparing the arrays checks order as well as presence.
    const juce::StringArray order { "installed", "latest", "update_available", "archive_size", "delta_size",
                                    "release_page", "notes", "can_install", "error" };
    // Gives an empty list for anything that isn't an object, which makes the comparison with
    // `order` fail.
    const auto names = [] (const juce::var& json)
    {
        juce::StringArray found;
        if (auto* o = json.getDynamicObject())
            for (const auto& property : o->getProperties())
                found.add (property.name.toString());
        return found;
    };

    const auto available = run (patcher ({ "--check", "--json", "--install", installRoot.getFullPathName() }, githubLatest (host)));
    EXPECT_EQ (available.status, 100);
    // In --json mode a successful check writes nothing to standard error.
    EXPECT_EQ (juce::String (available.err), "");
    // This is an ASSERT, so the parsing below is never attempted on output that doesn't end in a
    // closed object and a newline.
    ASSERT_TRUE (available.outText().endsWith ("}\n")) << available.outText();
    // After trimming the final newline there is a single line, so a script can read the object as
    // one line.
    EXPECT_EQ (juce::StringArray::fromLines (available.outText().trimEnd()).size(), 1);

    const auto json = juce::JSON::parse (available.outText());
    EXPECT_EQ (names (json), order);
    EXPECT_EQ (json["installed"], juce::var (KELVO_VERSION));
    EXPECT_EQ (json["latest"], juce::var (newest));
    EXPECT_EQ (json["update_available"], juce::var (true));
    // Numbers are cast to int64 so they compare with File::getSize without a var comparison.
    EXPECT_EQ ((juce::int64) json["archive_size"], dir.getChildFile (archiveName (newest)).getSize());
    EXPECT_EQ ((juce::int64) json["delta_size"], dir.getChildFile (deltaName (newest)).getSize());
    EXPECT_EQ (json["release_page"], juce::var (host.url ("/release")));
    EXPECT_EQ (json["can_install"], juce::var (true));
    // JUCE parses a JSON null as a void var. Together with the names check, this means "error" is
    // present and null.
    EXPECT_TRUE (json["error"].isVoid());

    // Notes cover the releases newer than the installed one, newest first. The installed version's
    // own entry is not included.
    const auto* notes = json["notes"].getArray();
    ASSERT_NE (notes, nullptr);
    ASSERT_EQ (notes->size(), 3);
    const juce::StringArray versions { newest, laterVersion (2), laterVersion (1) };
    const juce::StringArray dates { "2026-03-03", "2026-02-02", "2026-01-01" };
    const juce::StringArray texts { "## Third\n\nThe *newest*.", "Second.", "First." };
    for (int i = 0; i < 3; ++i)
    {
        // Each note object also has its members in a fixed order.
        EXPECT_EQ (names ((*notes)[i]), juce::StringArray ({ "version", "date", "notes" }));
        EXPECT_EQ ((*notes)[i]["version"], juce::var (versions[i]));
        EXPECT_EQ ((*notes)[i]["date"], juce::var (dates[i]));
        EXPECT_EQ ((*notes)[i]["notes"], juce::var (texts[i]));
    }

    // A failed lookup: the same members, the sentence in "error", the same status as without --json.
    const auto failed = run (patcher ({ "--json", "--check", "--install", installRoot.getFullPathName() },
                                      "http://127.0.0.1:" + juce::String (closedPort()) + "/latest"));
    // The status matches the one the plain "no host" row expects, 1.
    EXPECT_EQ (failed.status, 1);
    EXPECT_EQ (juce::String (failed.err), "");
    const auto failure = juce::JSON::parse (failed.outText());
    EXPECT_EQ (names (failure), order);
    EXPECT_EQ (failure["installed"], juce::var (KELVO_VERSION));
    EXPECT_EQ (failure["update_available"], juce::var (false));
    // With no release known, these members are present but null.
    for (const auto* none : { "latest", "archive_size", "delta_size", "release_page" })
        EXPECT_TRUE (failure[none].isVoid()) << none;
    EXPECT_EQ (failure["notes"].size(), 0);
    // The error text is the sentence printed without --json, without its newline.
    EXPECT_EQ (failure["error"], juce::var ("Couldn't reach GitHub. Check your internet connection."));

    // Up to date: no notes, no delta.
    ReleaseHost current (releaseList ({ listed (KELVO_VERSION, "Installed.", "2025-12-01", oldArchive.getParentDirectory()) }));
    const auto upToDate = run (patcher ({ "--check", "--json", "--install", installRoot.getFullPathName() }, githubLatest (current)));
    // Up to date gives status 0 in JSON as it does in plain text.
    EXPECT_EQ (upToDate.status, 0);
    const auto same = juce::JSON::parse (upToDate.outText());
    EXPECT_EQ (same["update_available"], juce::var (false));
    EXPECT_EQ (same["latest"], juce::var (KELVO_VERSION));
    EXPECT_TRUE (same["delta_size"].isVoid());
    EXPECT_EQ (same["notes"].size(), 0);
    EXPECT_TRUE (same["error"].isVoid());
}

//==============================================================================
// An update published slowly, so that a signal finds it mid-way.
class SlowUpdate : public Terminal
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the installation exists before the snapshot at the end.
        Terminal::SetUp();

        // The next release with 1 MiB of sample data more, so that its
        // unpacking, which begins with the first 64 KiB, lasts while it arrives.
        const auto tree = temp / "next-tree";
        // The release tree is an installation of the next version under Kelvo-Linux, the top
        // folder the archive must contain.
        makeInstallation (tree.getChildFile ("Kelvo-Linux"), KELVO_NEXT_VERSION);
        // The user's notes file is removed so the release doesn't carry it. The update must then
        // leave the installed notes.txt alone.
        tree.getChildFile ("Kelvo-Linux/notes.txt").deleteFile();
        juce::MemoryBlock sample (1024 * 1024);
        // Seeded random bytes don't compress, so the gzip archive stays about 1 MiB. That gives
        // the slow download something to stretch over, and the seed keeps the archive the same on
        // every run.
        juce::Random (77).fillBitsRandomly (sample.getData(), sample.getSize());
        ASSERT_TRUE (tree.getChildFile ("Kelvo-Linux/samples/big.wav").replaceWithData (sample.getData(), sample.getSize()));
        ASSERT_TRUE (releaseDir.createDirectory().wasOk());
        // Packed with tar directly because the tree holds the extra sample file.
        ASSERT_TRUE (run (Command ({ "tar", "czf", releaseDir.getChildFile (archiveName (KELVO_NEXT_VERSION)).getFullPathName(),
                                     "-C", tree.getFullPathName(), "Kelvo-Linux" })).succeeded());
        // Created only once the archive is in place, because the host serves releaseDir under the
        // next version's tag.
        host = std::make_unique<ReleaseHost> (releaseDir, "v" KELVO_NEXT_VERSION);
        // Snapshot of the untouched installation that the cancelled and refused runs are compared
        // with.
        before = installed (installRoot);
    }

    // The archive sent 16 KiB at a time, 50 ms apart (about 3 s).
    void sendSlowly() const
    {
        // About 1 MiB in 16 KiB chunks is roughly 64 chunks; at 50 ms each that is about 3.2 s.
        // The script covers only the archive's download path, and each signal row clears it
        // afterwards.
        host->script (jsonObject ({ { "/download/" + archiveName (KELVO_NEXT_VERSION),
                                  jsonObject ({ { "body_file", releaseDir.getChildFile (archiveName (KELVO_NEXT_VERSION)).getFullPathName() },
                                            { "chunk_size", 16384 }, { "chunk_delay", 0.05 } }) } }));
    }

    // The installation's program replaced by the stand-in DAW, started from there.
    std::unique_ptr<Child> startKelvo()
    {
        const auto kelvo = installRoot.getChildFile ("Kelvo");
        EXPECT_TRUE (juce::File (KELVO_STANDIN).copyFileTo (kelvo));
        kelvo.setExecutePermission (true);
        // The snapshot is retaken because the copied program is now part of the installation, and
        // the later comparisons must include it.
        before = installed (installRoot);

        EXPECT_TRUE ((temp / "daw-home").createDirectory().wasOk());
        auto daw = std::make_unique<Child> (Command ({ kelvo.getFullPathName(), "--lifetime", "60" }).withHome (temp / "daw-home"));
        const auto exe = "/proc/" + juce::String (daw->pid()) + "/exe";
        // Waits up to 5 s, checking every 20 ms, until /proc shows the process running the copied
        // file. The patcher is started only then, so it finds Kelvo running from the installation.
        EXPECT_TRUE (waitUntil ([&] { return juce::File (exe).getLinkedTarget() == kelvo; }, 5000, 20));
        return daw;
    }

    juce::String lookup() const { return host->url ("/latest"); }

    juce::File releaseDir { temp.dir.getChildFile ("release") };
    // Held by pointer because it can only be built in SetUp, once the archive exists.
    std::unique_ptr<ReleaseHost> host;
    std::map<std::string, std::string> before;
};

// SIGINT, SIGTERM and SIGHUP cancel through the engine: the old release stays
// whole, nothing is staged, and the status is 128 + the signal.
TEST_F (SlowUpdate, ASignalCancelsDuringTheDownloadTheUnpackingAndTheWaitForKelvo)
{
    // Where the archive's top folder appears inside staging while unpacking. Its first entry shows
    // that unpacking has begun.
    const auto unpacked = staging (installRoot).getChildFile ("unpacked/Kelvo-Linux");
    enum class During { download, unpacking, waitForKelvo };
    struct Row { const char* what; During during; int signal; };
    const Row rows[] {
        { "download, SIGINT", During::download, SIGINT },
        { "unpacking, SIGINT", During::unpacking, SIGINT },
        { "unpacking, SIGTERM", During::unpacking, SIGTERM },
        { "unpacking, SIGHUP", During::unpacking, SIGHUP },
        { "the wait for Kelvo, SIGINT", During::waitForKelvo, SIGINT },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        std::unique_ptr<Child> daw;

        if (row.during == During::waitForKelvo)
            daw = startKelvo();
        else
            sendSlowly();

        // Standard error is merged into standard output, so readLine sees the progress lines and
        // the cancellation sentence in one stream.
        Child update (patcher ({ "--update", "--wait", "--install", installRoot.getFullPathName() }, lookup())
                          .withErrorInOutput(), Child::Streams::pipes);

        switch (row.during)
        {
            case During::download:
                // Both a download request and the staging folder must be seen, so the signal comes
                // after staging has been created.
                ASSERT_TRUE (waitUntil ([&] { return host->downloads().size() > 0 && staging (installRoot).exists(); }, 10000));
                break;
            case During::unpacking:
                // The signal comes once anything appears under the unpacked folder, while the rest
                // of the archive is still arriving slowly.
                ASSERT_TRUE (waitUntil ([&] { return unpacked.getNumberOfChildFiles (juce::File::findFilesAndDirectories) > 0; }, 10000));
                break;
            case During::waitForKelvo:
                // Lines are read until the waiting sentence appears. Any empty line fails the
                // assertion and ends the test.
                for (std::string line; line != "Kelvo is running. Save your work and quit Kelvo to finish the update.";)
                    ASSERT_NE (line = update.readLine (10000), "");
                break;
        }

        // Checked first: if the patcher had already exited, the signal would find nothing to
        // cancel and the expected status couldn't hold.
        EXPECT_TRUE (update.isRunning());
        update.signal (row.signal);
        const auto outcome = update.finish();
        EXPECT_TRUE (outcome.exited);
        // The status is 128 plus the signal number: on Linux, SIGINT 2 gives 130, SIGTERM 15 gives
        // 143 and SIGHUP 1 gives 129.
        EXPECT_EQ (outcome.status, 128 + row.signal);
        EXPECT_TRUE (outcome.outText().endsWith ("Update cancelled. Nothing was changed.\n")) << outcome.outText();
        EXPECT_EQ (installed (installRoot), before);
        EXPECT_FALSE (staging (installRoot).exists());
        // The slow-download script is cleared, so the next row starts from the host's default
        // serving before it scripts again if needed.
        host->script ("{}");
    }
}

// A running Kelvo: a script is told to come back laterVersion (75) before anything
// is downloaded; with --wait the update finishes once Kelvo has quit.
TEST_F (SlowUpdate, ARunningKelvoEndsWith75OrIsWaitedFor)
{
    auto daw = startKelvo();

    // Without --wait the patcher returns 75 while Kelvo runs from the installation.
    const auto refused = run (patcher ({ "--update", "--install", installRoot.getFullPathName() }, lookup()));
    EXPECT_EQ (refused.status, 75);
    EXPECT_EQ (refused.outText(), "");
    EXPECT_EQ (juce::String (refused.err), asking + kelvoRunning);
    // No download was made, so the refusal happens before anything is fetched.
    EXPECT_EQ (host->downloads().size(), 0);
    EXPECT_EQ (installed (installRoot), before);

    Child waiting (patcher ({ "--update", "--wait", "--install", installRoot.getFullPathName() }, lookup()).withErrorInOutput(),
                   Child::Streams::pipes);
    // With --wait the patcher announces that it is waiting and keeps running.
    for (std::string line; line != "Kelvo is running. Save your work and quit Kelvo to finish the update.";)
        ASSERT_NE (line = waiting.readLine (10000), "");

    // Nothing is installed while Kelvo still runs.
    EXPECT_EQ (installed (installRoot), before);
    daw->signal (SIGTERM);
    ASSERT_TRUE (daw->waitForExit (5000));

    // The next line after Kelvo quits is the install step itself.
    ASSERT_EQ (waiting.readLine (10000), "Installing...");
    ASSERT_EQ (waiting.readLine (10000), "Kelvo " KELVO_NEXT_VERSION " is installed.");
    const auto outcome = waiting.finish();
    EXPECT_EQ (outcome.status, 0);
    EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_NEXT_VERSION);
    EXPECT_FALSE (staging (installRoot).exists());
}

// One patcher per user: a window or another command holding the lock stops
// every command at once, with nothing changed and nothing asked of the host.
TEST_F (SlowUpdate, AnotherPatcherOfTheUserStopsEveryCommand)
{
    // The lock sits in the private HOME's configuration folder. patcher() unsets XDG_CONFIG_HOME,
    // so this is the only location the test sets up.
    const auto lockFile = home.getChildFile (".config/Kelvo/patcher.lock");
    ASSERT_TRUE (lockFile.create().wasOk());

    // A patcher of this user holds it: a child that keeps it locked until its input closes.
    Child holder (Command ({ "python3", "-c", "import fcntl, sys\nf = open(sys.argv[1], 'r+')\nfcntl.lockf(f, fcntl.LOCK_EX)\n"
                                              "print('held', flush=True)\nsys.stdin.read()\n",
                             lockFile.getFullPathName() }), Child::Streams::pipes);
    // Waiting for "held" makes sure the lock is taken before any patcher starts; otherwise a
    // patcher could win it.
    ASSERT_EQ (holder.readLine (10000), "held");

    // Update, go-back and check must each stop on the lock, with status 1, nothing on standard
    // output and one sentence on standard error.
    for (const auto& arguments : { juce::StringArray { "--update" }, juce::StringArray { "--go-back" }, juce::StringArray { "--check" } })
    {
        auto withRoot = arguments;
        withRoot.addArray ({ "--install", installRoot.getFullPathName() });
        const auto outcome = run (patcher (withRoot, lookup()));
        EXPECT_EQ (outcome.status, 1) << arguments[0];
        EXPECT_EQ (outcome.outText(), "") << arguments[0];
        EXPECT_EQ (juce::String (outcome.err), "Kelvo Patcher is already running.\n") << arguments[0];
    }

    // In JSON mode the same refusal appears in "error" without its newline, still with status 1.
    const auto json = run (patcher ({ "--check", "--json", "--install", installRoot.getFullPathName() }, lookup()));
    EXPECT_EQ (json.status, 1);
    EXPECT_EQ (juce::JSON::parse (json.outText())["error"], juce::var ("Kelvo Patcher is already running."));

    // The host received no request at all, so the lock is checked before any lookup.
    EXPECT_EQ (host->requests().size(), 0);
    EXPECT_EQ (installed (installRoot), before);
    holder.finish();
}

//==============================================================================
// --update, then --go-back: the installation is the old release's again,
// exactly, and remembers no way back.
TEST_F (Terminal, UpdateThenGoBackLeavesTheOldRelease)
{
    const auto oldDir = temp / "published-old";
    const auto newDir = temp / "published-new";
    ASSERT_TRUE (makeReleaseArchive (oldDir.getChildFile (archiveName (KELVO_VERSION)), KELVO_VERSION));
    ASSERT_TRUE (makeReleaseArchive (newDir.getChildFile (archiveName (KELVO_NEXT_VERSION)), KELVO_NEXT_VERSION));
    // Both releases have files, so --go-back can fetch the installed version's archive from the
    // host.
    ReleaseHost host (releaseList ({ listed (KELVO_NEXT_VERSION, "Next.", "2026-01-01", newDir),
                                                          listed (KELVO_VERSION, "Installed.", "2025-12-01", oldDir) }));

    // The old archive as unpacking it gives, and the user's own file beside it.
    const auto unpackedOld = temp / "unpacked-old";
    ASSERT_TRUE (unpackedOld.createDirectory().wasOk());
    ASSERT_TRUE (run (Command ({ "tar", "xzf", oldDir.getChildFile (archiveName (KELVO_VERSION)).getFullPathName(),
                                 "-C", unpackedOld.getFullPathName() })).succeeded());
    // The expected end state is the old archive as tar unpacks it, compared with times ignored.
    auto expected = treeListing (unpackedOld.getChildFile ("Kelvo-Linux"), Times::ignored);
    // The user's own notes.txt is added to the expected tree with its current content, because the
    // update and go-back must keep it.
    expected["notes.txt"] = installed (installRoot)["notes.txt"];

    const auto root = installRoot.getFullPathName();
    const auto updated = run (patcher ({ "--update", "--install", root }, githubLatest (host)));
    ASSERT_EQ (updated.status, 0) << updated.err;
    EXPECT_EQ (updated.outText(), "Kelvo " KELVO_NEXT_VERSION " is installed.\n");

    // A later check from this patcher (outside the installation) reads the version installed.
    const auto checked = run (patcher ({ "--check", "--install", root }, githubLatest (host)));
    EXPECT_EQ (checked.status, 0);
    EXPECT_EQ (checked.outText(), "Kelvo " KELVO_NEXT_VERSION " is up to date.\n");

    const auto back = run (patcher ({ "--go-back", "--install", root }, githubLatest (host)));
    EXPECT_EQ (back.status, 0);
    EXPECT_EQ (back.outText(), "Kelvo " KELVO_VERSION " is installed.\n");
    // The sequence shows that going back asks the host for the earlier version and downloads and
    // unpacks it like a normal update.
    EXPECT_EQ (juce::String (back.err), "Going back to Kelvo " KELVO_VERSION "\nAsking GitHub for Kelvo " KELVO_VERSION "...\n"
                                        "Downloading...\nChecking the download...\nUnpacking...\nInstalling...\n");
    // The whole root is listed with no exclusions. Equality therefore also proves that no staging
    // folder and no previous-version record are left.
    EXPECT_EQ (treeListing (installRoot, Times::ignored), expected);

    // After going back there is no record to return to, so a second --go-back fails.
    const auto again = run (patcher ({ "--go-back", "--install", root }, githubLatest (host)));
    EXPECT_EQ (again.status, 1);
    EXPECT_EQ (juce::String (again.err), "There is no earlier version to go back to.\n");
}

//==============================================================================
// The syncs of an update, logged in the real program by the fault shim, from
// the delta and from the archive: when the install's syncfs runs, the last
// before anything of the installation moves, the staging folder holds every
// file of the release at its full size and nothing else (the download and its
// signature are gone), and no fsync ever names the download: the update's
// syncs write out only what it keeps, and the release before the first move.
namespace
{
    // "NAME SIZE" of every file below `folder`, NAME relative to it.
    std::set<std::string> filesWithSizes (const juce::File& folder)
    {
        // Each entry reads "relative/path size", so the set records both which files exist and how
        // large they are.
        std::set<std::string> files;
        const std::filesystem::path top (folder.getFullPathName().toStdString());

        // is_regular_file follows symlinks, so the second test leaves out links to files. Only
        // real files are counted.
        for (const auto& entry : std::filesystem::recursive_directory_iterator (top))
            if (entry.is_regular_file() && ! entry.is_symlink())
                files.insert (entry.path().lexically_relative (top).string() + " " + std::to_string (entry.file_size()));

        return files;
    }

    // What the shim logged up to the first rename of an entry of the
    // installation (outside its staging folder): every fsync line, and what
    // the staging folder held at the last syncfs.
    struct BeforeTheFirstMove
    {
        // True once a rename in the installation root, outside staging, was read. A false value
        // means the log never reached a move.
        bool moved = false;
        // The number of syncfs lines read before the first move.
        int syncfsCalls = 0;
        // The "has" lines after the latest syncfs: what staging held when that call ran.
        std::set<std::string> stagedAtSyncfs;
        // The path parts of every fsync and fdatasync line read before the first move.
        juce::StringArray fsyncs;
    };

    BeforeTheFirstMove readSyncLog (const juce::File& log, const juce::File& root, const juce::File& staging)
    {
        BeforeTheFirstMove seen;
        juce::StringArray lines;
        // Each log line is a word, a space, then the rest of the entry.
        lines.addLines (log.loadFileAsString());

        for (const auto& line : lines)
        {
            const auto rest = line.fromFirstOccurrenceOf (" ", false, false);

            // Only renames whose first path lies under the root but not under staging count as
            // moving the installation. Renames inside staging are preparation.
            if (line.startsWith ("rename ") && rest.startsWith (root.getFullPathName() + "/")
                && ! rest.startsWith (staging.getFullPathName() + "/"))
            {
                seen.moved = true;
                // Reading stops at the first move, so nothing logged afterwards affects the
                // counts.
                break;
            }

            if (line.startsWith ("syncfs "))
            {
                ++seen.syncfsCalls;
                // Each syncfs starts a new set, so the "has" lines kept are those of the last
                // syncfs. For example, "syncfs", then "has unpacked/lib/engine.txt 12", then a
                // move gives one call and that single entry.
                seen.stagedAtSyncfs.clear();
            }
            else if (line.startsWith ("has "))
            {
                seen.stagedAtSyncfs.insert (rest.toStdString());
            }
            else if (line.startsWith ("fsync ") || line.startsWith ("fdatasync "))
            {
                seen.fsyncs.add (rest);
            }
        }

        return seen;
    }
}

TEST_F (Terminal, UpdateSyncsTheWholeReleaseBeforeAnyMoveAndNeverItsDownload)
{
    // Turns the macro into a String so it can be concatenated with + below.
    const auto next = juce::String (KELVO_NEXT_VERSION);
    const auto oldArchive = (temp / "old").getChildFile (archiveName (KELVO_VERSION));
    const auto published = temp / "published";
    const auto newArchive = published.getChildFile (archiveName (next));
    ASSERT_TRUE (makeReleaseArchive (oldArchive, KELVO_VERSION));
    ASSERT_TRUE (makeReleaseArchive (newArchive, next));
    // The delta case needs a delta from the installed version to the next one.
    ASSERT_TRUE (makeReleaseDelta (oldArchive, newArchive, published.getChildFile (deltaName (next))));
    ReleaseHost withDelta (releaseList ({ listed (next, "Next.", "2026-01-01", published),
                                          listed (KELVO_VERSION, "Installed.", "2025-12-01", oldArchive.getParentDirectory()) }));
    const auto archiveDir = temp / "published-archive";
    ASSERT_TRUE (archiveDir.createDirectory().wasOk());
    // The archive-only host serves a copy of the same archive, so both cases install an identical
    // release.
    ASSERT_TRUE (newArchive.copyFileTo (archiveDir.getChildFile (archiveName (next))));
    ReleaseHost archiveOnly (archiveDir, "v" + next);

    // The release as tar unpacks it, below the staging folder's "unpacked".
    const auto whole = temp / "whole";
    ASSERT_TRUE (whole.createDirectory().wasOk());
    ASSERT_TRUE (run (Command ({ "tar", "xzf", newArchive.getFullPathName(), "-C", whole.getFullPathName() })).succeeded());
    // The expected staged files are the unpacked release with sizes, prefixed with "unpacked/" as
    // the staged paths are.
    std::set<std::string> release;
    for (const auto& file : filesWithSizes (whole))
        release.insert ("unpacked/" + file);

    // `download` is the fetched file's name, which no fsync may name. `rebuilt` is a word that
    // must appear on standard error to show which path the update took.
    struct Case { const char* name; juce::String lookup, download, rebuilt; };
    const Case cases[] = {
        { "delta", githubLatest (withDelta), deltaName (next), "Rebuilding" },
        { "archive", archiveOnly.url ("/latest"), archiveName (next), "Unpacking" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case updates a separate installation, so the second case starts from the build's
        // version too.
        const auto root = temp / (juce::String ("Kelvo-") + c.name);
        makeInstallation (root, KELVO_VERSION);
        const auto log = temp / (juce::String ("syncs-") + c.name);

        // The shim is preloaded into the patcher. It logs syncs to `log` and reports what the
        // watched staging folder holds.
        const auto updated = run (patcher ({ "--update", "--install", root.getFullPathName() }, c.lookup,
                                           { "-u", "DISPLAY", "LD_PRELOAD=" KELVO_FAULT_SHIM,
                                             "KELVO_SYNC_LOG=" + log.getFullPathName(),
                                             "KELVO_SYNC_WATCH=" + staging (root).getFullPathName() }));
        ASSERT_EQ (updated.status, 0) << updated.err;
        // Confirms that the delta case really rebuilt and the archive case really unpacked.
        EXPECT_TRUE (juce::String (updated.err).contains (c.rebuilt)) << updated.err;

        const auto seen = readSyncLog (log, root, staging (root));
        EXPECT_TRUE (seen.moved);
        // Exactly one syncfs must come before the first move.
        EXPECT_EQ (seen.syncfsCalls, 1);
        // At that syncfs, staging must hold the release's files at full size and nothing else, so
        // the download and its signature are already gone.
        EXPECT_EQ (seen.stagedAtSyncfs, release);

        // No fsync or fdatasync may name the downloaded file, whichever path the update took.
        for (const auto& synced : seen.fsyncs)
            EXPECT_FALSE (synced.contains (c.download)) << synced;

        EXPECT_FALSE (staging (root).exists());
    }
}

//==============================================================================
// With DISPLAY unset, naming a display without a server, and naming the
// tests' own live X server: every command works, and strace sees no attempt
// to reach an X server (its socket, or its TCP port).
TEST_F (Terminal, NoCommandTouchesAnXServer)
{
    const auto newDir = temp / "published-new";
    const auto oldDir = temp / "published-old";
    ASSERT_TRUE (makeReleaseArchive (oldDir.getChildFile (archiveName (KELVO_VERSION)), KELVO_VERSION));
    ASSERT_TRUE (makeReleaseArchive (newDir.getChildFile (archiveName (KELVO_NEXT_VERSION)), KELVO_NEXT_VERSION));
    ReleaseHost host (releaseList ({ listed (KELVO_NEXT_VERSION, "Next.", "2026-01-01", newDir),
                                                          listed (KELVO_VERSION, "Installed.", "2025-12-01", oldDir) }));

    // The tests run with a DISPLAY of their own, used here as a live server.
    const auto* live = std::getenv ("DISPLAY");
    ASSERT_NE (live, nullptr) << "the test program's private X server";
    const juce::String dead { ":99" };
    // No socket exists for display 99, so ":99" names a display without a server.
    ASSERT_FALSE (juce::File ("/tmp/.X11-unix/X99").exists());

    const auto trace = temp / "connect.trace";
    struct Step { const char* argument; int status; };
    // The steps run in this order for each environment. --go-back brings the installation back to
    // the build's version, so the next environment's check again finds an update and returns 100.
    const Step steps[] { { "--check", 100 }, { "--update", 0 }, { "--go-back", 0 } };

    for (const auto& environment : { juce::StringArray { "-u", "DISPLAY" }, juce::StringArray { "DISPLAY=" + dead },
                                     juce::StringArray { "DISPLAY=" + juce::String (live) } })
    {
        for (const auto& step : steps)
        {
            SCOPED_TRACE (environment.joinIntoString (" ") + " " + step.argument);
            // LeakSanitizer can't work in a traced process (the sanitizer build's):
            // the traced patcher runs without it.
            auto withoutLeakChecks = environment;
            // Any existing sanitizer options are kept, and leak detection is switched off for the
            // traced run.
            withoutLeakChecks.add ("ASAN_OPTIONS=" + juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {}) + ":detect_leaks=0");
            auto command = patcher ({ step.argument, "--install", installRoot.getFullPathName() }, githubLatest (host), withoutLeakChecks);
            // strace follows forked children with -f and records only connect calls, writing them
            // to the trace file.
            juce::StringArray traced { "strace", "-f", "-qq", "-e", "trace=connect", "-o", trace.getFullPathName() };
            traced.addArray (command.arguments);
            // strace goes in front of env, so it traces env and the patcher that env runs.
            command.arguments = traced;

            const auto outcome = run (command);
            EXPECT_EQ (outcome.status, step.status) << outcome.err;

            const auto connects = trace.loadFileAsString();
            // A connect to the local host must appear, which shows the trace really captured the
            // lookup.
            EXPECT_TRUE (connects.contains ("127.0.0.1")) << "strace saw the lookup";
            // No connect may name the X servers' Unix socket folder.
            EXPECT_FALSE (connects.contains ("X11-unix")) << connects;
            // X servers listen on TCP port 6000 plus the display number. The pattern catches ports
            // 6000 to 6069 in strace's htons form.
            EXPECT_FALSE (std::regex_search (connects.toStdString(), std::regex (R"(htons\(60[0-6][0-9]\))"))) << connects;
        }
    }
}

//==============================================================================
// The README's example script, taken from the README itself, run as written
// on three installations: each is checked, and updated since the status says so.
TEST_F (Terminal, TheReadmesExampleScriptRunsAsWritten)
{
    const auto readme = juce::File (KELVO_README).loadFileAsString();
    // The script is taken from under this heading in the README itself.
    const auto heading = readme.indexOf ("### Updating several installations from a script");
    ASSERT_GE (heading, 0);
    // The first shell block after the heading. The assertion makes sure one was found after it.
    const auto start = readme.indexOf (heading, "```sh\n");
    ASSERT_GT (start, heading);
    // The 6 skipped characters are the fence "```sh\n" itself. If the fence starts at 500, the
    // script starts at 506 and ends at the next ```.
    const auto script = readme.substring (start + 6, readme.indexOf (start + 6, "```"));
    // A sanity check that the block found is the script that calls the patcher.
    ASSERT_TRUE (script.contains ("KelvoPatcher --check")) << script;

    const auto dir = temp / "published";
    ASSERT_TRUE (makeReleaseArchive (dir.getChildFile (archiveName (KELVO_NEXT_VERSION)), KELVO_NEXT_VERSION));
    ReleaseHost host (dir, "v" KELVO_NEXT_VERSION);

    // PATH puts the built patcher's folder first, so the script's KelvoPatcher is this build.
    // "example" becomes $0 and the roots added below become the positional arguments.
    juce::StringArray command { "env", "-u", "DISPLAY", "-u", "XDG_CONFIG_HOME", "KELVO_UPDATE_URL=" + host.url ("/latest"),
                                "PATH=" + juce::File (KELVO_PATCHER).getParentDirectory().getFullPathName() + ":/usr/bin:/bin",
                                "sh", "-c", script, "example" };
    juce::StringArray expectedOut;
    for (const auto* name : { "studio-a", "studio-b", "studio-c" })
    {
        makeInstallation (temp / name, KELVO_VERSION);
        command.add ((temp / name).getFullPathName());
        // The expected output is one "<path>: updated" line per installation, in argument order.
        expectedOut.add ((temp / name).getFullPathName() + ": updated");
    }

    // Run with the same private HOME, unset DISPLAY and 60 s limit as the patcher() runs.
    const auto outcome = run (Command (command).withHome (home).withTimeLimit (60000));
    EXPECT_EQ (outcome.status, 0) << outcome.err;
    EXPECT_EQ (outcome.outText(), expectedOut.joinIntoString ("\n") + "\n");

    // Each installation must now hold the next release's engine file.
    for (const auto* name : { "studio-a", "studio-b", "studio-c" })
        EXPECT_EQ ((temp / name).getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_NEXT_VERSION) << name;
}

} // namespace
