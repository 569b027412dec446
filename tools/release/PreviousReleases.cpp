/*
 * Finds older release archives to make deltas from, either by listing a local folder for names
 * that archiveNameFor rebuilds exactly, or by asking the release host for its list through the
 * updater's request, parse, download and verify code. Both paths sort newest first with
 * updater::compareVersions, and the stable sort keeps equal versions in the order they were found.
 * The host path also refuses a new version that isn't newer than every published stable release.
 * It then downloads and checks only the newest `count` usable releases into the given folder.
 */
#include "PreviousReleases.h"

#include <HostRequests.h>
#include <Installation.h>
#include <Updater.h>

#include <algorithm>
#include <regex>

namespace kelvo::release
{

namespace
{
    // The cap on the release list's reply; a reply the request flags as tooLong is refused as
    // unexpected below.
    constexpr size_t maxListBytes = 16u << 20;

    void newestFirst (std::vector<PreviousRelease>& releases)
    {
        std::stable_sort (releases.begin(), releases.end(), [] (const auto& a, const auto& b)
                          { return updater::compareVersions (a.version, b.version) > 0; });
    }
}

bool isReleaseVersion (const juce::String& text)
{
    // regex_match needs the whole string to match: "1.2.0" and "2.0.0-beta.1" pass, while "1",
    // "v1.2.0" and "1.2.3.4.5" fail. Each number is at most nine digits and the suffix at most 40
    // characters.
    static const std::regex version ("[0-9]{1,9}(\\.[0-9]{1,9}){1,3}(-[0-9A-Za-z.]{1,40})?");
    return std::regex_match (text.toStdString(), version);
}

juce::String archiveNameFor (const juce::String& version, const juce::String& architecture)
{
    return "Kelvo-" + version + "-Linux" + (architecture.isEmpty() ? juce::String() : "-" + architecture) + ".tar.gz";
}

juce::Result previousFromFolder (const juce::File& folder, const juce::String& architecture,
                                 std::vector<PreviousRelease>& found)
{
    found.clear();

    if (! folder.isDirectory())
        return juce::Result::fail ("The folder of previous releases " + folder.getFullPathName() + " doesn't exist.");

    const auto ending = "-Linux" + (architecture.isEmpty() ? juce::String() : "-" + architecture) + ".tar.gz";

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "Kelvo-*" + ending))
    {
        const auto name = file.getFileName();
        // The version is what lies between "Kelvo-" and the ending: with no architecture,
        // "Kelvo-1.2.0-Linux.tar.gz" gives "1.2.0". The comparison with the rebuilt name then
        // keeps only files whose whole name is exactly archiveNameFor of that version.
        const auto version = name.fromFirstOccurrenceOf ("Kelvo-", false, false).dropLastCharacters (ending.length());

        if (isReleaseVersion (version) && name == archiveNameFor (version, architecture))
            found.push_back ({ version, file });
    }

    newestFirst (found);
    return juce::Result::ok();
}

juce::Result previousFromHost (const juce::String& api, const juce::String& repo, const juce::String& newVersion,
                               int count, const juce::File& folder, std::vector<PreviousRelease>& found,
                               juce::StringArray& notes)
{
    found.clear();
    // Only one page of at most 100 releases is asked for.
    const auto listAddress = api + "/repos/" + repo + "/releases?per_page=100";
    const auto reply = updater::askReleaseHost (listAddress, maxListBytes, "The release host has no repository " + repo + ".");

    if (reply.result.failed())
        return juce::Result::fail ("Couldn't list the releases of " + repo + ": " + reply.result.getErrorMessage());

    const auto list = updater::parseHostReply (reply.body.getData(), reply.body.getSize(), maxListBytes);

    if (reply.tooLong || ! list.isArray())
        return juce::Result::fail ("Couldn't list the releases of " + repo + ": the release host sent something unexpected.");

    std::vector<updater::Release> published;

    for (const auto& entry : *list.getArray())
    {
        updater::Release release;

        if ((bool) entry.getProperty ("draft", false) || (bool) entry.getProperty ("prerelease", false)
            || updater::parseRelease (entry, updater::platformTag(), release).failed())
            continue;

        // This runs on every published stable release before the count limit applies. So one that
        // is not older than the new version fails the whole run, even if it would never be
        // downloaded.
        if (updater::compareVersions (newVersion, release.version) <= 0)
            return juce::Result::fail ("Kelvo " + newVersion + " is not newer than the published " + release.version + ".");

        published.push_back (release);
    }

    std::stable_sort (published.begin(), published.end(), [] (const auto& a, const auto& b)
                      { return updater::compareVersions (a.version, b.version) > 0; });

    for (const auto& release : published)
    {
        // `count` limits the archives taken, not the releases looked at, so releases skipped with
        // a note below don't use up a place. With a count of 0, nothing is downloaded.
        if ((int) found.size() >= count)
            break;

        if (! isReleaseVersion (release.version))
        {
            notes.add ("The release tagged " + release.tag.quoted() + " was left out: its tag names no version.");
            continue;
        }

        if (release.sha256.isEmpty() || release.size <= 0)
        {
            notes.add (release.assetName + " was left out: the release host publishes no digest for it.");
            continue;
        }

        // The local name is made of the checked version, never of the host's names.
        const auto zip = updater::archiveKindOf (release.assetName) == updater::ArchiveKind::zip;
        // The extension is .zip or .tar.gz, following updater::archiveKindOf of the host's asset
        // name, while the rest of the name comes from the checked version.
        const auto target = folder.getChildFile ("Kelvo-" + release.version + "-Linux" + (zip ? ".zip" : ".tar.gz"));
        auto result = updater::download (release, target, {});

        if (result.wasOk())
            result = updater::verify (release, target);

        if (result.failed())
        {
            // A partial or mismatched download is removed before failing, but archives already
            // taken stay in the folder. The updater's " Try again." is cut from its message.
            target.deleteFile();
            return juce::Result::fail ("Couldn't take the previous release " + release.assetName + " from the release host: "
                                       + result.getErrorMessage().replace (" Try again.", "").trim());
        }

        found.push_back ({ release.version, target });
    }

    return juce::Result::ok();
}

} // namespace kelvo::release
