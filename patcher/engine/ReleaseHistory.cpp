/*
 * Gathers release notes from the host's release list for the versions between the installed one
 * and the offered one, and keeps a small record beside the installation of the last upgrade so
 * that it can be undone. notesSince filters, sorts and rates how completely a fetched list covers
 * that range, and fetchNotesSince derives the list's address from the latest-release address.
 * rememberVersionChange writes "had", "installed" and "added" lines, and readVersionChange reads
 * them back, dropping the whole record or single names that fail the same checks. wayBackFor,
 * entriesToRemoveGoingBack and removeEntries act on that record, while goBackTo fetches the older
 * release by tag and hands it to updateInstallation.
 */
#include "ReleaseHistory.h"
#include "HostRequests.h"
#include "WellFormedText.h"
#include "SystemCalls.h"
#include "Names.h"
#include "EntryOwner.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace kelvo::updater
{

namespace
{
    // Only addresses ending in exactly this text have a releases list derived from them.
    const juce::String latestSuffix { "/releases/latest" };

    // "<…>/releases" of a latest-release address that ends in
    // "/releases/latest" (a query or fragment after it dropped); empty for
    // any other address.
    juce::String releasesAddress (const juce::String& repo)
    {
        // For example, "…/releases/latest?page=2#top" is cut to "…/releases/latest", and dropping
        // the seven characters of "/latest" leaves "…/releases".
        const auto latest = latestReleaseAddress (repo).upToFirstOccurrenceOf ("?", false, false)
                                                       .upToFirstOccurrenceOf ("#", false, false);

        if (! latest.endsWith (latestSuffix))
            return {};

        return latest.dropLastCharacters (juce::String ("/latest").length());
    }

    bool isTrue (const juce::var& value)
    {
        // Only a JSON boolean counts, so a string "true" or the number 1 is read as false.
        return value.isBool() && static_cast<bool> (value);
    }

    juce::String textOf (const juce::var& value)
    {
        // A field that is missing or not a string gives empty text.
        return value.isString() ? wellFormed (value.toString()) : juce::String();
    }

    juce::String versionOf (const juce::var& release)
    {
        return versionOfTag (textOf (release["tag_name"]));
    }

    // "YYYY-MM-DD" of an ISO 8601 time as GitHub gives it; empty for anything else.
    juce::String dateOf (const juce::var& release)
    {
        // The first ten characters must be four digits, a dash, two digits, a dash and two digits,
        // or the date is left empty.
        const auto day = textOf (release["published_at"]).substring (0, 10);
        const auto digitsAt = [&day] (int from, int count) { return day.substring (from, from + count).containsOnly ("0123456789"); };
        const bool shaped = day.length() == 10 && digitsAt (0, 4) && day[4] == '-' && digitsAt (5, 2) && day[7] == '-' && digitsAt (8, 2);
        return shaped ? day : juce::String();
    }

    NotesSince offeredAlone (const Release& offered)
    {
        // The offered release's own notes with no date, marked unavailable because no list backs
        // them.
        return { { { offered.version, {}, offered.notes } }, NotesCoverage::unavailable };
    }

    bool sameVersion (const juce::String& a, const juce::String& b)
    {
        // Both tags pass through versionOfTag first, so any two spellings it maps to one version
        // count as equal.
        return versionOfTag (a) == versionOfTag (b);
    }

    // A version of the record: short, and only characters that stand for
    // themselves in an address.
    bool isRecordableVersion (const juce::String& version)
    {
        // At most 64 characters with no space or line end, so a version fits on one "key value"
        // line of the record and in a "/tags/" address unescaped.
        return version.isNotEmpty() && version.length() <= 64
            && version.containsOnly ("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+_");
    }

    // Caps both the bytes read from the record and the text written to it.
    constexpr size_t maxRecordBytes = 4096;

    // A name of one level that this program may have written into the record.
    bool isEntryName (const juce::String& name)
    {
        // A name must stay one level below the root when given to childNamed and must not break a
        // record line, so ".", "..", slashes, control characters (newline included) and names over
        // 255 UTF-8 bytes are refused.
        if (name.isEmpty() || name == "." || name == ".." || name.containsChar ('/') || name.getNumBytesAsUTF8() > 255)
            return false;

        for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p < 0x20 || *p == 0x7f)
                return false;

        return true;
    }

    // A release object is a few kilobytes and its notes at most 125,000 characters.
    constexpr size_t maxReleaseReplyBytes = 4 * 1024 * 1024;
}

//==============================================================================
// Notes since the installed version

NotesSince notesSince (const juce::var& list, const juce::String& installedVersion, const Release& offered)
{
    // A reply that is not a JSON array falls back to the offered release alone.
    const auto* releases = list.getArray();

    if (releases == nullptr)
        return offeredAlone (offered);

    NotesSince since;
    // At most maxListedReleases entries are looked at. A list shorter than that cap is the host's
    // whole list, so it already reaches back; otherwise it does so only once an entry at or below
    // the installed version turns up.
    const auto count = std::min (releases->size(), maxListedReleases);
    bool reachesBack = releases->size() < maxListedReleases;

    for (int i = 0; i < count; ++i)
    {
        const auto& release = releases->getReference (i);

        // Non-objects, entries without a tag and drafts are skipped.
        if (! release.isObject() || ! release.hasProperty ("tag_name") || isTrue (release["draft"]))
            continue;

        const auto version = versionOf (release);

        // An entry at or below the installed version is not listed, but it proves the list goes
        // back far enough.
        if (compareVersions (version, installedVersion) <= 0)
        {
            reachesBack = true;
            continue;
        }

        // Prereleases and anything newer than the offered release are left out.
        if (isTrue (release["prerelease"]) || compareVersions (version, offered.version) > 0)
            continue;

        since.releases.push_back ({ version, dateOf (release), textOf (release["body"]).trim() });
    }

    // Newest first; the stable sort keeps the host's order among entries whose versions compare
    // equal.
    std::stable_sort (since.releases.begin(), since.releases.end(), [] (const VersionNotes& a, const VersionNotes& b)
    {
        return compareVersions (a.version, b.version) > 0;
    });

    const auto offeredListed = std::any_of (since.releases.begin(), since.releases.end(),
                                            [&offered] (const VersionNotes& r) { return sameVersion (r.version, offered.version); });

    // If the list lacks the offered release, its own notes go first. Coverage then drops to
    // partial, because the list evidently does not match what was offered.
    if (! offeredListed)
    {
        since.releases.insert (since.releases.begin(), { offered.version, {}, offered.notes });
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

    // per_page asks for one page of the same size that notesSince caps its look at.
    const auto reply = askReleaseHost (address + "?per_page=" + juce::String (maxListedReleases), maxReleaseListBytes, {},
                                       releaseListTimeLimitMs);

    // A failed or overlong reply gives the offered notes alone rather than a partial list.
    if (reply.result.failed() || reply.tooLong)
        return offeredAlone (offered);

    return parseReleaseList (reply.body.getData(), reply.body.getSize(), installedVersion, offered);
}

//==============================================================================
// The way back

juce::File versionChangeFileFor (const juce::File& installRoot, Layout layout)
{
    // For a bundle the record is a hidden sibling, so "Kelvo.app" gets ".Kelvo.app.previous"
    // outside the bundle. For a folder it is ".kelvo-previous" inside the root.
    return layout == Layout::macBundle ? siblingNamed (installRoot, "." + installRoot.getFileName() + ".previous")
                                       : childNamed (installRoot, ".kelvo-previous");
}

std::optional<VersionChange> readVersionChange (const juce::File& installRoot, Layout layout)
{
    // Anything unreadable or larger than maxRecordBytes means there is no record.
    const auto bytes = readUntrustedFile (versionChangeFileFor (installRoot, layout), maxRecordBytes);

    if (! bytes.has_value() || bytes->size() > maxRecordBytes)
        return std::nullopt;

    VersionChange change;
    const auto text = wellFormed (juce::String::fromUTF8 (bytes->data(), static_cast<int> (bytes->size())));

    // Each line is split at its first space. Unknown keys are ignored, a later "had" or
    // "installed" line overrides an earlier one, and "added" names are kept once each, and only if
    // isEntryName accepts them.
    for (const auto& line : juce::StringArray::fromLines (text))
    {
        const auto key = line.upToFirstOccurrenceOf (" ", false, false);
        const auto value = line.fromFirstOccurrenceOf (" ", false, false);

        if (key == "had")
            change.had = value;
        else if (key == "installed")
            change.installed = value;
        else if (key == "added" && isEntryName (value))
            change.added.addIfNotAlreadyThere (value);
    }

    // Without two usable versions the whole record counts as absent.
    if (! isRecordableVersion (change.had) || ! isRecordableVersion (change.installed))
        return std::nullopt;

    return change;
}

void rememberVersionChange (const juce::File& installRoot, Layout layout, const VersionChange& change)
{
    const auto record = versionChangeFileFor (installRoot, layout);
    const auto temporary = siblingNamed (record, record.getFileName() + ".tmp");

    // Only an upgrade with usable versions is recorded; anything else deletes an older record, so
    // that no stale way back remains.
    if (compareVersions (change.installed, change.had) <= 0
        || ! isRecordableVersion (change.had) || ! isRecordableVersion (change.installed))
    {
        record.deleteFile();
        return;
    }

    auto text = "had " + change.had + "\ninstalled " + change.installed + "\n";

    for (const auto& name : change.added)
    {
        const auto line = "added " + name + "\n";

        // Invalid names are skipped, and names that would push the text past maxRecordBytes are
        // dropped, so the record stays readable by readVersionChange.
        if (isEntryName (name) && text.getNumBytesAsUTF8() + line.getNumBytesAsUTF8() <= maxRecordBytes)
            text += line;
    }

    // Written to a temporary sibling and renamed over the record. If that fails, any earlier
    // record is left as it was.
    if (! writeNewThenRename (temporary, record, text.toRawUTF8(), text.getNumBytesAsUTF8(), 0644))
        return;

    // Run by root, the record belongs to the installation's owner, as every
    // entry beside it does; lchown never follows a link put in its place.
    if (geteuid() == 0)
    {
        const auto owner = releaseEntryOwner (installRoot);
        (void) lchown (record.getFullPathName().toRawUTF8(), owner.user, owner.group);
    }
}

juce::StringArray entryNamesIn (const juce::File& folder)
{
    juce::StringArray names;

    // Links are listed as themselves and not followed; sort (false) orders the names
    // case-sensitively.
    for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                    juce::File::FollowSymlinks::no))
        names.add (entry.getFileName());

    names.sort (false);
    return names;
}

juce::StringArray entriesToRemoveGoingBack (const juce::File& installRoot, Layout layout, const juce::String& installedVersion,
                                            const juce::String& releaseVersion, const juce::File& releaseRoot)
{
    const auto change = readVersionChange (installRoot, layout);

    // This applies only to a folder install whose record says it went from exactly
    // `releaseVersion` to exactly the installed version; otherwise nothing is removed.
    if (layout != Layout::folder || ! change.has_value() || ! sameVersion (change->installed, installedVersion)
        || ! sameVersion (change->had, releaseVersion))
        return {};

    juce::StringArray leftBehind;

    for (const auto& name : change->added)
    {
        const auto inRelease = childNamed (releaseRoot, name);

        // A name the older release lacks was added by the upgrade and must go. isSymbolicLink also
        // catches a dangling link, for which exists() is false.
        if (! (inRelease.exists() || inRelease.isSymbolicLink()))
            leftBehind.add (name);
    }

    return leftBehind;
}

void removeEntries (const juce::File& installRoot, const juce::StringArray& names)
{
    for (const auto& name : names)
    {
        const auto entry = childNamed (installRoot, name);
        const auto aside = childNamed (installRoot, name + ".old");

        // A name whose ".old" sibling already exists in any form (a dangling link included) is
        // skipped, so nothing there is overwritten.
        if (entry == juce::File() || aside == juce::File() || aside.exists() || aside.isSymbolicLink())
            continue;

        // The entry is first renamed aside and only then deleted. If the rename fails, the entry
        // stays where it is and nothing is deleted.
        if (std::rename (entry.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8()) == 0)
            aside.deleteRecursively (false);
    }
}

std::optional<juce::String> wayBackFor (const juce::File& installRoot, Layout layout, const juce::String& installedVersion)
{
    // A folder whose "Kelvo" is gone has nothing to go back from.
    if (! isInstall (installRoot, layout))
        return std::nullopt;

    const auto change = readVersionChange (installRoot, layout);

    // A way back is offered only when the record describes the installed version and what it had
    // is older.
    if (! change.has_value() || ! sameVersion (change->installed, installedVersion)
        || compareVersions (change->had, change->installed) >= 0)
        return std::nullopt;

    return versionOfTag (change->had);
}

juce::Result fetchReleaseOf (const juce::String& version, const juce::String& repo, Release& release)
{
    const auto releases = releasesAddress (repo);
    // This text is also passed to askReleaseHost as its third argument. A failure carrying exactly
    // this text is treated as "no such tag", and the next spelling is tried.
    const juce::String gone ("Kelvo " + version + " is no longer published.");

    if (releases.isEmpty() || ! isRecordableVersion (version))
        return juce::Result::fail (gone);

    // "v" + version is tried first, then the bare version.
    for (const auto& tag : { "v" + version, version })
    {
        const auto address = releases + "/tags/" + tag;
        const auto reply = askReleaseHost (address, maxReleaseReplyBytes, gone);

        if (reply.result.failed() && reply.result.getErrorMessage() == gone)
            continue;

        if (reply.result.failed())
            return reply.result;

        if (reply.tooLong)
            return parseRelease (juce::var(), platformTag(), release);

        auto result = parseReply (reply.body.getData(), reply.body.getSize(), platformTag(), release);

        // The host answers for the version asked for, or not at all.
        if (! sameVersion (release.version, version))
        {
            release = Release();
            return juce::Result::fail ("GitHub sent something unexpected.");
        }

        // A release that parsed is passed through keepToHttps against the address it came from.
        return result.failed() ? result : keepToHttps (address, release);
    }

    return juce::Result::fail (gone);
}

juce::Result goBackTo (const juce::String& version, const juce::String& installedVersion, const juce::String& repo,
                       const juce::File& installRoot, Layout layout,
                       const UpdateProgress& progress)
{
    // A cancel before the request returns without contacting the host.
    if (progress && ! progress ("Asking GitHub for Kelvo " + version + "...", TransferProgress { 0.0 }))
        return juce::Result::fail ("Cancelled.");

    Release release;

    if (const auto found = fetchReleaseOf (version, repo, release); found.failed())
        return found;

    return updateInstallation (release, installedVersion, installRoot, layout, progress).result;
}

} // namespace kelvo::updater
