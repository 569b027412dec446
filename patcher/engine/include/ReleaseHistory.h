#pragma once

// The releases around the installed one: the notes of every release between
// the installed version and the one offered, and the way back to the version
// an installation had before its last update. Part of the update engine, as
// Updater.h is; it shows nothing, and every failure is a juce::Result
// carrying a sentence for the user.
//
// The release list and a release by its tag are asked for beside the latest
// release: when its address ends in "/releases/latest" (GitHub's, or
// KELVO_UPDATE_URL's), at "<that>/releases?per_page=30" and
// "<that>/releases/tags/<tag>". Another address has neither.

#include "Updater.h"

#include <optional>
#include <vector>

namespace kelvo::updater
{

//==============================================================================
// Notes since the installed version

/** One release's notes, as the release list gives them. */
struct VersionNotes
{
    juce::String version;  // normalised as Release::version
    juce::String date;     // the day it was published, "YYYY-MM-DD"; empty when unknown
    juce::String notes;    // trimmed
};

/** Whether a NotesSince holds every release between. */
enum class NotesCoverage
{
    whole,      // every release after the installed version up to the offered one
    partial,    // the list reaches back less far than the installed version, or lacks the offered release
    unavailable // no list could be had: the offered release's notes alone
};

/** The notes of the releases after the installed version up to the offered one, newest first. */
struct NotesSince
{
    std::vector<VersionNotes> releases;
    NotesCoverage coverage = NotesCoverage::unavailable;
};

/** Releases read from one reply of the list; the list asks for as many. */
constexpr int maxListedReleases = 30;

/** Most bytes of the list's reply that are read; one past it counts as no list. */
constexpr size_t maxReleaseListBytes = 4 * 1024 * 1024;

/** The most the list's request may take, however its bytes come; past it
    counts as no list. */
constexpr long releaseListTimeLimitMs = 30000;

/** Picks from a release list (GitHub's "/releases" reply: an array of release
    objects, newest first) the releases whose version is newer than
    `installedVersion` and not newer than `offered`'s, drafts and
    pre-releases left out, newest first by compareVersions (those of one
    version in the list's order). Only the first maxListedReleases elements
    are read. The coverage is whole when the list holds fewer, or one of
    those read (no draft) is not newer than the installed version, so that the list
    reaches back past it; else partial. When the offered release is not
    among them, its notes (from `offered`, without a date) come first and the
    coverage is partial. Anything that is no array gives the offered
    release's notes alone, unavailable. Pure. */
NotesSince notesSince (const juce::var& list, const juce::String& installedVersion, const Release& offered);

/** notesSince on a reply's bytes, read as parseReply reads them (valid UTF-8,
    safe JSON, at most maxReleaseListBytes): other bytes count as no list. Pure. */
NotesSince parseReleaseList (const void* data, size_t size, const juce::String& installedVersion, const Release& offered);

/** Asks the release host for its list (see above) and picks from it as
    notesSince does. Whatever goes wrong (no list address, no reply, an error
    status, a reply of more than maxReleaseListBytes (decoded, when it came
    compressed), one that isn't a list, one not over within
    releaseListTimeLimitMs)
    gives the offered release's notes alone, unavailable. Never fails otherwise,
    and never changes `offered`. Blocks: call it from a worker thread. */
NotesSince fetchNotesSince (const Release& offered, const juce::String& installedVersion, const juce::String& repo);

//==============================================================================
// The way back

/** What an installation remembers of its last update: the version it had
    before and the version that update installed. */
struct VersionChange
{
    juce::String had;
    juce::String installed;
    juce::StringArray added; // entries the update put directly into the installation where none stood
};

/** Where an installation remembers its last update: ".kelvo-previous" inside
    a folder installation (beside the record of swaps), ".<name>.previous"
    beside a bundle. Only names it. */
juce::File versionChangeFileFor (const juce::File& installRoot, Layout layout);

/** Reads the record as anyone may have written it: not through a link,
    without waiting on a FIFO, a regular file of at most 4 KiB, its lines
    "had <version>" and "installed <version>" (each version 1 to 64
    characters of letters, digits, ".", "-", "+" and "_"), and any number of
    lines "added <name>" (a name of one level, not "." or "..", without
    control characters); other lines are ignored. Empty when there is no
    such record. Any thread. */
std::optional<VersionChange> readVersionChange (const juce::File& installRoot, Layout layout);

/** Notes, after a successful installation of `installed` over `had`, the
    change in the installation: the record is written (a new file renamed
    into place, its "added" lines as far as the record stays within 4 KiB)
    when `installed` is newer than `had`, and removed otherwise,
    so that going back leaves no way "back" to a newer version. Whether it
    worked is not reported: the record only ever offers a way back. */
void rememberVersionChange (const juce::File& installRoot, Layout layout, const VersionChange& change);

/** The names of the entries directly inside `folder` (links themselves),
    sorted. Any thread. */
juce::StringArray entryNamesIn (const juce::File& folder);

/** When installing the release of `releaseVersion` over `installedVersion`
    is the way back that the record offers (its "installed" and "had"), the
    entries the update added (its "added") that the release in `releaseRoot`
    does not have: once the older release is in place they go, so that the
    installation is that release's again. Empty otherwise. Any thread. */
juce::StringArray entriesToRemoveGoingBack (const juce::File& installRoot, Layout layout, const juce::String& installedVersion,
                                            const juce::String& releaseVersion, const juce::File& releaseRoot);

/** Removes those entries from the installation: each is renamed to
    "<name>.old" (which cleanUpOldFiles deletes at the next start should this
    be cut short) and then deleted, links themselves, never their targets.
    Failures are not reported. */
void removeEntries (const juce::File& installRoot, const juce::StringArray& names);

/** The version to offer going back to: the record's "had", when
    `installRoot` is an installation (isInstall), the record names
    `installedVersion` as what it installed (compareVersions equal and as text
    once normalised) and "had" is older. Empty otherwise. Any thread. */
std::optional<juce::String> wayBackFor (const juce::File& installRoot, Layout layout, const juce::String& installedVersion);

/** Asks the release host for the release of `version` by its tag, "v" +
    version first and, when that is not found, `version` itself, and fills
    `release` as fetchLatest does. Fails as fetchLatest does, with "Kelvo
    <version> is no longer published." when neither tag is found or there
    is no address for it, and with "GitHub sent something unexpected." (the
    record emptied) when the release found names another version, and as
    keepToHttps (HostRequests.h) when its addresses leave https. Blocks:
    call it from a worker thread. */
juce::Result fetchReleaseOf (const juce::String& version, const juce::String& repo, Release& release);

/** Installs the release of `version` (see fetchReleaseOf) over the
    installation of `installedVersion`, through updateInstallation: the same
    checks (size, digest and, with a key pinned, a signature whose trusted
    comment names `version` and the file), the same wait for a running Kelvo,
    progress, cancel and crash safety, the same failures, and the record
    removed once it succeeded. The lookup reports "Asking GitHub for Kelvo
    <version>..." at 0 first. Nothing else installs an older version. Blocks:
    call it from a worker thread. */
juce::Result goBackTo (const juce::String& version, const juce::String& installedVersion, const juce::String& repo,
                       const juce::File& installRoot, Layout layout,
                       const UpdateProgress& progress);

} // namespace kelvo::updater
