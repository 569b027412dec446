/*
 * Works out the way back from an update, using the version change record that readVersionChange
 * reads. addedByUpdateUndone gives the recorded change's added files when an update reverses that
 * change. wayBackFor offers the older version the installation came from. fetchReleaseOf asks the
 * release host for one version by its tag, and goBackTo runs that release through
 * updateInstallation.
 */
#include "WayBack.h"
#include "NotesSince.h"
#include "HostRequests.h"
#include "Installation.h"

namespace kelvo::updater
{

namespace
{
    // Goes by versionOfTag, so "v1.2" and "1.2" count as the same version.
    bool sameVersion (const juce::String& a, const juce::String& b)
    {
        return versionOfTag (a) == versionOfTag (b);
    }

    // A release object is a few kilobytes and its notes at most 125,000 characters.
    constexpr size_t maxReleaseReplyBytes = 4 * 1024 * 1024;
}

//==============================================================================
// The way back

juce::StringArray addedByUpdateUndone (const juce::File& installRoot, Layout layout, const juce::String& installedVersion,
                                       const juce::String& releaseVersion)
{
    const auto change = readVersionChange (installRoot, layout);

    // Only an update that reverses the recorded change gets its added files. With had 1.1 and
    // installed 1.2 on record, updating 1.2 to 1.1 gets them; any other pair gets none.
    if (! change.has_value() || ! sameVersion (change->installed, installedVersion) || ! sameVersion (change->had, releaseVersion))
        return {};

    return change->added;
}

std::optional<juce::String> wayBackFor (const juce::File& installRoot, Layout layout, const juce::String& installedVersion)
{
    // A folder whose "Kelvo" is gone has nothing to go back from.
    if (! isInstall (installRoot, layout))
        return std::nullopt;

    const auto change = readVersionChange (installRoot, layout);

    // A record whose earlier version is not older, such as one left by going back, offers no way
    // back.
    if (! change.has_value() || ! sameVersion (change->installed, installedVersion)
        || compareVersions (change->had, change->installed) >= 0)
        return std::nullopt;

    return versionOfTag (change->had);
}

juce::Result fetchReleaseOf (const juce::String& version, const juce::String& repo, Release& release)
{
    const auto releases = releasesAddress (repo);
    const juce::String gone ("Kelvo " + version + " is no longer published.");

    if (releases.isEmpty() || ! isRecordableVersion (version))
        return juce::Result::fail (gone);

    // Tries "v1.2" before "1.2". A not-found reply, recognised by the `gone` text, moves on to the
    // next tag; any other failure ends the search.
    for (const auto& tag : { "v" + version, version })
    {
        const auto address = releases + "/tags/" + tag;
        const auto reply = askReleaseHost (address, maxReleaseReplyBytes, gone);

        if (reply.result.failed() && reply.result.getErrorMessage() == gone)
            continue;

        if (reply.result.failed())
            return reply.result;

        // A body cut off at the limit is not parsed; parseRelease gets an empty var instead.
        if (reply.tooLong)
            return parseRelease (juce::var(), platformTag(), release);

        auto result = parseReply (reply.body.getData(), reply.body.getSize(), platformTag(), release);

        // The host answers for the version asked for, or not at all.
        if (! sameVersion (release.version, version))
        {
            // The record is emptied, so a reply naming another version is never installed.
            release = Release();
            return juce::Result::fail ("GitHub sent something unexpected.");
        }

        return result.failed() ? result : keepToHttps (address, release);
    }

    return juce::Result::fail (gone);
}

juce::Result goBackTo (const juce::String& version, const juce::String& installedVersion, const juce::String& repo,
                       const juce::File& installRoot, Layout layout,
                       const UpdateProgress& progress)
{
    // A progress callback that returns false cancels before any request is made.
    if (progress && ! progress ("Asking GitHub for Kelvo " + version + "...", TransferProgress { 0.0 }))
        return juce::Result::fail ("Cancelled.");

    Release release;

    if (const auto found = fetchReleaseOf (version, repo, release); found.failed())
        return found;

    // The way back in the outcome is dropped here; only the result is passed on.
    return updateInstallation (release, installedVersion, installRoot, layout, progress).result;
}

} // namespace kelvo::updater
