#include "ArchitectureWords.h"
#include "HostRequests.h"
#include "Installation.h"
#include "ReleaseKey.h"
#include "WellFormedText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kelvo::updater
{

//==============================================================================
// Release lookup

namespace
{
    // Strings as they are, numbers as their decimal text; null, missing and
    // anything else (objects, arrays, booleans) as empty text.
    juce::String textOf (const juce::var& value)
    {
        if (value.isString() || value.isInt() || value.isInt64() || value.isDouble())
            return value.toString();

        return {};
    }

    // Past this a double no longer holds every whole number, and no release
    // is anywhere near it.
    constexpr double largestExactSize = 9007199254740992.0; // 2^53

    // The published size: a whole number of bytes, given as a JSON number or
    // as decimal text; anything else (negative, fractional, huge, not a
    // number) is 0, unknown. JUCE's own conversions are not used on it, as
    // they overflow on numbers out of range.
    juce::int64 sizeOf (const juce::var& value)
    {
        if (value.isInt() || value.isInt64())
            return std::max<juce::int64> (0, static_cast<juce::int64> (value));

        if (value.isString())
        {
            const auto text = value.toString().trim();
            const bool digitsOnly = text.isNotEmpty() && text.length() <= 15 && text.containsOnly ("0123456789");
            return digitsOnly ? text.getLargeIntValue() : 0;
        }

        if (! value.isDouble())
            return 0;

        const auto number = static_cast<double> (value);
        const bool whole = number >= 0.0 && number <= largestExactSize && number == std::floor (number);
        return whole ? static_cast<juce::int64> (number) : 0;
    }

    bool isArchiveFor (const juce::String& name, const juce::String& platform)
    {
        return name.startsWithIgnoreCase ("Kelvo-")
            && archiveKindOf (name) != ArchiveKind::none
            && name.containsIgnoreCase ("-" + platform);
    }

    // A release lists at most a few deltas, one for each older release that
    // is updated cheaply; past this many the rest are not looked at.
    constexpr size_t maxDeltas = 64;

    // Reads "Kelvo-<from>-to-<to>-<platform>.delta", or one that names an
    // architecture after the platform ("...-<platform>-x86_64.delta"), into
    // `delta`; false when the name is not of that form.
    bool readDeltaName (const juce::String& name, const juce::String& platform, DeltaAsset& delta)
    {
        const juce::String prefix ("Kelvo-"), suffix (".delta"), tag ("-" + platform);

        if (! name.startsWithIgnoreCase (prefix) || ! name.endsWithIgnoreCase (suffix))
            return false;

        auto versions = name.substring (prefix.length(), name.length() - suffix.length());
        const auto architectureAt = versions.toLowerCase().lastIndexOf (tag.toLowerCase() + "-");

        if (versions.endsWithIgnoreCase (tag))
            versions = versions.dropLastCharacters (tag.length());
        else if (architectureAt >= 0 && machineNamedBy (versions.substring (architectureAt + tag.length() + 1).toLowerCase()) != nullptr)
            versions = versions.substring (0, architectureAt);
        else
            return false;

        const auto split = versions.indexOf ("-to-");

        if (split <= 0 || split + 4 >= versions.length())
            return false;

        delta.name = name;
        delta.fromVersion = versionOfTag (versions.substring (0, split));
        delta.toVersion = versionOfTag (versions.substring (split + 4));
        return true;
    }

    // "sha256:<hex>" in any case as lower-case hex; any other digest as empty.
    juce::String sha256DigestOf (const juce::var& asset)
    {
        const auto digest = textOf (asset["digest"]);
        return digest.startsWithIgnoreCase ("sha256:") ? digest.fromFirstOccurrenceOf (":", false, false).toLowerCase()
                                                       : juce::String();
    }

    // A listed asset: its name, address, size and digest as published.
    Asset assetOf (const juce::var& listed)
    {
        Asset asset;
        asset.name = textOf (listed["name"]);
        asset.downloadUrl = textOf (listed["browser_download_url"]);
        asset.size = sizeOf (listed["size"]);
        asset.sha256 = sha256DigestOf (listed);
        return asset;
    }

    // The signature of the file named `name`: the asset named like it with
    // ".minisig" appended, wherever it is listed; an empty one when none is.
    Asset signatureOf (const juce::Array<juce::var>& assets, const juce::String& name)
    {
        for (const auto& listed : assets)
            if (textOf (listed["name"]) == name + ".minisig")
                return assetOf (listed);

        return {};
    }

    std::vector<DeltaAsset> deltasIn (const juce::Array<juce::var>& assets, const juce::String& platform)
    {
        std::vector<DeltaAsset> deltas;

        for (const auto& listed : assets)
        {
            DeltaAsset delta;

            if (deltas.size() == maxDeltas || ! readDeltaName (textOf (listed["name"]), platform, delta)
                || fitOf (delta.name) == Fit::otherMachine)
                continue;

            static_cast<Asset&> (delta) = assetOf (listed);
            delta.signatureUrl = signatureOf (assets, delta.name).downloadUrl;
            deltas.push_back (delta);
        }

        return deltas;
    }

    // GitHub's replies are a few kilobytes.
    constexpr size_t replyLimitBytes = 16 * 1024 * 1024;
}

juce::String platformTag()
{
    return "Linux";
}

ReleaseAsset archiveOf (const Release& release)
{
    ReleaseAsset asset;
    asset.file.name = release.assetName;
    asset.file.downloadUrl = release.downloadUrl;
    asset.file.size = release.size;
    asset.file.sha256 = release.sha256;
    asset.signature.name = release.assetName + ".minisig";
    asset.signature.downloadUrl = release.signatureUrl;
    asset.version = release.version;
    return asset;
}

ReleaseAsset deltaOf (const Release& release, const DeltaAsset& delta)
{
    ReleaseAsset asset;
    asset.file = delta;
    asset.signature.name = delta.name + ".minisig";
    asset.signature.downloadUrl = delta.signatureUrl;
    asset.version = release.version;
    return asset;
}

juce::Result parseRelease (const juce::var& json, const juce::String& platform, Release& release)
{
    release = Release();

    if (! json.isObject() || ! json.hasProperty ("tag_name"))
        return juce::Result::fail ("GitHub sent something unexpected.");

    release.tag = textOf (json["tag_name"]);
    release.version = versionOfTag (release.tag);
    release.notes = textOf (json["body"]).trim();
    release.pageUrl = textOf (json["html_url"]);

    if (auto* assets = json["assets"].getArray())
    {
        std::vector<const juce::var*> archives;

        for (const auto& asset : *assets)
            if (isArchiveFor (textOf (asset["name"]), platform))
                archives.push_back (&asset);

        if (const auto* listed = bestFor (archives, [] (const juce::var& a) { return textOf (a["name"]); }))
        {
            const auto archive = assetOf (*listed);
            release.assetName = archive.name;
            release.downloadUrl = archive.downloadUrl;
            release.size = archive.size;
            release.sha256 = archive.sha256;
        }

        if (release.assetName.isNotEmpty())
        {
            release.signatureUrl = signatureOf (*assets, release.assetName).downloadUrl;
            release.deltas = deltasIn (*assets, platform);
        }
    }

    if (release.downloadUrl.isNotEmpty())
        return juce::Result::ok();

    return juce::Result::fail ("Kelvo " + release.version + " has no " + platform + " build.");
}

juce::Result parseReply (const void* data, size_t size, const juce::String& platform, Release& release)
{
    return parseRelease (parseHostReply (data, size, replyLimitBytes), platform, release);
}

juce::Result fetchLatest (Release& release, const juce::String& repo)
{
    const auto address = latestReleaseAddress (repo);
    const auto reply = askReleaseHost (address, replyLimitBytes, "No published release yet.");

    if (reply.result.failed())
        return reply.result;

    if (reply.tooLong)
        return parseRelease (juce::var(), platformTag(), release);

    const auto parsed = parseReply (reply.body.getData(), reply.body.getSize(), platformTag(), release);
    return parsed.failed() ? parsed : keepToHttps (address, release);
}

std::optional<DeltaAsset> deltaFor (const Release& release, const juce::String& installedVersion)
{
    const auto from = versionOfTag (installedVersion);
    const bool needsSignature = *pinnedReleaseKey() != 0;

    // A delta no smaller than the archive would only add the risk of a fallback.
    const auto smallerThanArchive = [&release] (const DeltaAsset& delta)
    {
        return release.size <= 0 || delta.size <= 0 || delta.size < release.size;
    };

    std::vector<const DeltaAsset*> fitting;

    for (const auto& delta : release.deltas)
        if (delta.fromVersion == from && delta.toVersion == release.version && delta.downloadUrl.isNotEmpty()
            && (! needsSignature || delta.signatureUrl.isNotEmpty()) && smallerThanArchive (delta))
            fitting.push_back (&delta);

    if (const auto* delta = bestFor (fitting, [] (const DeltaAsset& d) { return d.name; }))
        return *delta;

    return std::nullopt;
}

} // namespace kelvo::updater
