#pragma once

// The notes of every release between the installed version and the one
// offered, from the release host's list. Part of the update engine's
// interface, as Updater.h is; it shows nothing, and fails by giving the
// offered release's notes alone.
//
// The list is asked for beside the latest release: when its address ends in
// "/releases/latest" (GitHub's, or KELVO_UPDATE_URL's), at
// "<that>/releases?per_page=30". Another address has none.

#include "Updater.h"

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

/** "<…>/releases" of the latest release's address (latestReleaseAddress,
    HostRequests.h) when it ends in "/releases/latest", a query or fragment
    after it dropped: the list is asked for there, and a release by its tag
    below it. Empty for any other address. */
juce::String releasesAddress (const juce::String& repo);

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

} // namespace kelvo::updater
