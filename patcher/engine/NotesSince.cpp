/*
 * Builds the release notes shown between the installed version and the offered release.
 * fetchNotesSince turns the latest-release address into the release list address, asks for one
 * page, and passes the body through parseReleaseList to notesSince. notesSince keeps the non-draft
 * releases newer than the installed version and no newer than the offered one, leaving out
 * prereleases, and sorts them newest first. The offered release is always in the result, alone
 * with coverage unavailable when no list could be read.
 */
#include "NotesSince.h"
#include "HostRequests.h"
#include "WellFormedText.h"

#include <algorithm>

namespace kelvo::updater
{

namespace
{
    const juce::String latestSuffix { "/releases/latest" };

    bool isTrue (const juce::var& value)
    {
        return value.isBool() && static_cast<bool> (value);
    }

    juce::String textOf (const juce::var& value)
    {
        return value.isString() ? wellFormed (value.toString()) : juce::String();
    }

    juce::String versionOf (const juce::var& release)
    {
        return versionOfTag (textOf (release["tag_name"]));
    }

    // "YYYY-MM-DD" of an ISO 8601 time as GitHub gives it; empty for anything else.
    juce::String dateOf (const juce::var& release)
    {
        const auto day = textOf (release["published_at"]).substring (0, 10);
        const auto digitsAt = [&day] (int from, int count) { return day.substring (from, from + count).containsOnly ("0123456789"); };
        // Each of the ten characters is checked: four digits, dash, two digits, dash, two digits;
        // anything shorter or shaped otherwise gives empty text.
        const bool shaped = day.length() == 10 && digitsAt (0, 4) && day[4] == '-' && digitsAt (5, 2) && day[7] == '-' && digitsAt (8, 2);
        return shaped ? day : juce::String();
    }

    NotesSince offeredAlone (const Release& offered)
    {
        // No date is known without the list.
        return { { { offered.version, {}, offered.notes } }, NotesCoverage::unavailable };
    }
}

juce::String releasesAddress (const juce::String& repo)
{
    // Query and fragment are cut first, so the suffix test sees the end of the path.
    const auto latest = latestReleaseAddress (repo).upToFirstOccurrenceOf ("?", false, false)
                                                   .upToFirstOccurrenceOf ("#", false, false);

    if (! latest.endsWith (latestSuffix))
        return {};

    // Only "/latest" is dropped, leaving the path ending in "/releases".
    return latest.dropLastCharacters (juce::String ("/latest").length());
}

//==============================================================================
// Notes since the installed version

NotesSince notesSince (const juce::var& list, const juce::String& installedVersion, const Release& offered)
{
    const auto* releases = list.getArray();

    if (releases == nullptr)
        return offeredAlone (offered);

    NotesSince since;
    const auto count = std::min (releases->size(), maxListedReleases);
    // A page shorter than the count asked for holds the whole history, so it reaches back past the
    // installed version.
    bool reachesBack = releases->size() < maxListedReleases;

    for (int i = 0; i < count; ++i)
    {
        const auto& release = releases->getReference (i);

        if (! release.isObject() || ! release.hasProperty ("tag_name") || isTrue (release["draft"]))
            continue;

        const auto version = versionOf (release);

        // Any release at or below the installed version shows that the list reaches back far
        // enough; it is not listed itself.
        if (compareVersions (version, installedVersion) <= 0)
        {
            reachesBack = true;
            continue;
        }

        if (isTrue (release["prerelease"]) || compareVersions (version, offered.version) > 0)
            continue;

        since.releases.push_back ({ version, dateOf (release), textOf (release["body"]).trim() });
    }

    // Newest first; releases whose versions compare equal keep the host's order.
    std::stable_sort (since.releases.begin(), since.releases.end(), [] (const VersionNotes& a, const VersionNotes& b)
    {
        return compareVersions (a.version, b.version) > 0;
    });

    const auto offeredListed = std::any_of (since.releases.begin(), since.releases.end(),
                                            [&offered] (const VersionNotes& r) { return versionOfTag (r.version) == versionOfTag (offered.version); });

    if (! offeredListed)
    {
        since.releases.insert (since.releases.begin(), { offered.version, {}, offered.notes });
        // The list did not hold the offered release, so it cannot be shown to cover every version
        // up to it.
        reachesBack = false;
    }

    since.coverage = reachesBack ? NotesCoverage::whole : NotesCoverage::partial;
    return since;
}

NotesSince parseReleaseList (const void* data, size_t size, const juce::String& installedVersion, const Release& offered)
{
    return notesSince (parseHostReply (data, size, maxReleaseListBytes), installedVersion, offered);
}

NotesSince fetchNotesSince (const Release& offered, const juce::String& installedVersion, const juce::String& repo)
{
    const auto address = releasesAddress (repo);

    if (address.isEmpty())
        return offeredAlone (offered);

    const auto reply = askReleaseHost (address + "?per_page=" + juce::String (maxListedReleases), maxReleaseListBytes, {},
                                       releaseListTimeLimitMs);

    // A failed or oversized reply gives the offered release alone instead of an error.
    if (reply.result.failed() || reply.tooLong)
        return offeredAlone (offered);

    return parseReleaseList (reply.body.getData(), reply.body.getSize(), installedVersion, offered);
}

} // namespace kelvo::updater
