#include "UpdaterInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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
            && (name.endsWithIgnoreCase (".zip") || name.endsWithIgnoreCase (".tar.gz") || name.endsWithIgnoreCase (".tgz"))
            && name.containsIgnoreCase ("-" + platform);
    }

    juce::String withoutLeadingVs (const juce::String& text)
    {
        return wellFormed (text).trim().trimCharactersAtStart ("vV");
    }

    // A release lists at most a few deltas, one for each older release that
    // is updated cheaply; past this many the rest are not looked at.
    constexpr size_t maxDeltas = 64;

    // Reads "Kelvo-<from>-to-<to>-<platform>.delta" into `delta`; false when
    // the name is not of that form.
    bool readDeltaName (const juce::String& name, const juce::String& platform, DeltaAsset& delta)
    {
        const juce::String prefix ("Kelvo-"), suffix ("-" + platform + ".delta");

        if (! name.startsWithIgnoreCase (prefix) || ! name.endsWithIgnoreCase (suffix)
            || name.length() <= prefix.length() + suffix.length())
            return false;

        const auto versions = name.substring (prefix.length(), name.length() - suffix.length());
        const auto split = versions.indexOf ("-to-");

        if (split <= 0 || split + 4 >= versions.length())
            return false;

        delta.name = name;
        delta.fromVersion = withoutLeadingVs (versions.substring (0, split));
        delta.toVersion = withoutLeadingVs (versions.substring (split + 4));
        return true;
    }

    // "sha256:<hex>" in any case as lower-case hex; any other digest as empty.
    juce::String sha256DigestOf (const juce::var& asset)
    {
        const auto digest = textOf (asset["digest"]);
        return digest.startsWithIgnoreCase ("sha256:") ? digest.fromFirstOccurrenceOf (":", false, false).toLowerCase()
                                                       : juce::String();
    }

    // The address of the asset named `name`, wherever it is listed; empty when none is.
    juce::String addressOf (const juce::Array<juce::var>& assets, const juce::String& name)
    {
        for (const auto& asset : assets)
            if (textOf (asset["name"]) == name)
                return textOf (asset["browser_download_url"]);

        return {};
    }

    std::vector<DeltaAsset> deltasIn (const juce::Array<juce::var>& assets, const juce::String& platform)
    {
        std::vector<DeltaAsset> deltas;

        for (const auto& asset : assets)
        {
            DeltaAsset delta;

            if (deltas.size() == maxDeltas || ! readDeltaName (textOf (asset["name"]), platform, delta))
                continue;

            delta.downloadUrl = textOf (asset["browser_download_url"]);
            delta.size = sizeOf (asset["size"]);
            delta.sha256 = sha256DigestOf (asset);
            delta.signatureUrl = addressOf (assets, delta.name + ".minisig");
            deltas.push_back (delta);
        }

        return deltas;
    }

    // GitHub's replies are a few kilobytes.
    constexpr size_t replyLimitBytes = 16 * 1024 * 1024;

    // Reads the stream to its end into `bytes`; false, with the reading stopped,
    // once more than `limit` bytes have come.
    bool readAtMost (juce::InputStream& in, juce::MemoryBlock& bytes, size_t limit)
    {
        char chunk[65536];

        for (;;)
        {
            const auto got = in.read (chunk, sizeof (chunk));

            if (got <= 0)
                return true;

            bytes.append (chunk, static_cast<size_t> (got));

            if (bytes.getSize() > limit)
                return false;
        }
    }
}

juce::String platformTag()
{
    return "Linux";
}

juce::Result parseRelease (const juce::var& json, const juce::String& platform, Release& release)
{
    release = Release();

    if (! json.isObject() || ! json.hasProperty ("tag_name"))
        return juce::Result::fail ("GitHub sent something unexpected.");

    release.tag = textOf (json["tag_name"]);
    release.version = withoutLeadingVs (release.tag);
    release.notes = textOf (json["body"]).trim();
    release.pageUrl = textOf (json["html_url"]);

    if (auto* assets = json["assets"].getArray())
    {
        for (const auto& asset : *assets)
        {
            const auto name = textOf (asset["name"]);

            if (! isArchiveFor (name, platform))
                continue;

            release.assetName = name;
            release.downloadUrl = textOf (asset["browser_download_url"]);
            release.size = sizeOf (asset["size"]);
            release.sha256 = sha256DigestOf (asset);
            break;
        }

        if (release.assetName.isNotEmpty())
        {
            release.signatureUrl = addressOf (*assets, release.assetName + ".minisig");
            release.deltas = deltasIn (*assets, platform);
        }
    }

    if (release.downloadUrl.isNotEmpty())
        return juce::Result::ok();

    return juce::Result::fail ("Kelvo " + release.version + " has no " + platform + " build.");
}

juce::Result parseReply (const void* data, size_t size, const juce::String& platform, Release& release)
{
    auto* text = static_cast<const char*> (data);

    // A byte order mark is skipped, as JUCE's reading of text does.
    if (size >= 3 && std::memcmp (text, "\xef\xbb\xbf", 3) == 0)
    {
        text += 3;
        size -= 3;
    }

    if (const auto* nul = size > 0 ? static_cast<const char*> (std::memchr (text, 0, size)) : nullptr)
        size = static_cast<size_t> (nul - text);

    juce::var json;

    if (size <= replyLimitBytes && isSafeJsonText (text, size))
        juce::JSON::parse (juce::String::fromUTF8 (text, static_cast<int> (size)), json);

    return parseRelease (json, platform, release);
}

juce::Result fetchLatest (Release& release, const juce::String& repo)
{
    int status = 0;
    const auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                             .withExtraHeaders ("User-Agent: Kelvo-Patcher\r\n"
                                                "Accept: application/vnd.github+json\r\n"
                                                "X-GitHub-Api-Version: 2022-11-28")
                             .withConnectionTimeoutMs (15000)
                             .withNumRedirectsToFollow (5)
                             .withStatusCode (&status);

    // Read on every call, and an empty value counts: it replaces the default.
    const auto address = juce::SystemStats::getEnvironmentVariable (
        "KELVO_UPDATE_URL", "https://api.github.com/repos/" + repo + "/releases/latest");

    auto stream = juce::URL (address).createInputStream (options);

    if (stream == nullptr)
        return juce::Result::fail ("Couldn't reach GitHub. Check your internet connection.");

    juce::MemoryBlock body;
    const auto complete = readAtMost (*stream, body, replyLimitBytes);
    stream.reset();

    if (status == 404)
        return juce::Result::fail ("No published release yet.");

    if (status == 403 || status == 429)
        return juce::Result::fail ("GitHub's limit for anonymous requests was reached. Try again in an hour.");

    if (status >= 400)
        return juce::Result::fail ("GitHub answered " + juce::String (status) + ".");

    if (! complete)
        return parseRelease (juce::var(), platformTag(), release);

    return parseReply (body.getData(), body.getSize(), platformTag(), release);
}

std::optional<DeltaAsset> deltaFor (const Release& release, const juce::String& installedVersion)
{
    const auto from = withoutLeadingVs (installedVersion);
    const bool needsSignature = *pinnedReleaseKey() != 0;

    // A delta no smaller than the archive would only add the risk of a fallback.
    const auto smallerThanArchive = [&release] (const DeltaAsset& delta)
    {
        return release.size <= 0 || delta.size <= 0 || delta.size < release.size;
    };

    for (const auto& delta : release.deltas)
        if (delta.fromVersion == from && delta.toVersion == release.version && delta.downloadUrl.isNotEmpty()
            && (! needsSignature || delta.signatureUrl.isNotEmpty()) && smallerThanArchive (delta))
            return delta;

    return std::nullopt;
}

//==============================================================================
// Version order

namespace
{
    // Leading digits after optional whitespace and one "+"; no digits give 0.
    // Digits past the 32-bit range stay at the largest value instead of wrapping.
    int partValue (const juce::String& part)
    {
        auto p = part.getCharPointer();

        while (p.isWhitespace())
            ++p;

        if (*p == '+')
            ++p;

        juce::int64 value = 0;

        for (; p.isDigit(); ++p)
            value = std::min<juce::int64> (value * 10 + (*p - '0'), std::numeric_limits<int>::max());

        return static_cast<int> (value);
    }
}

int compareVersions (const juce::String& a, const juce::String& b)
{
    // Empty and missing parts are both worth 0, so how empty tokens are
    // counted at either end makes no difference to the outcome.
    const auto partsA = juce::StringArray::fromTokens (withoutLeadingVs (a), ".-", "");
    const auto partsB = juce::StringArray::fromTokens (withoutLeadingVs (b), ".-", "");

    for (int i = 0; i < std::max (partsA.size(), partsB.size()); ++i)
    {
        const auto valueA = partValue (partsA[i]);
        const auto valueB = partValue (partsB[i]);

        if (valueA != valueB)
            return valueA > valueB ? 1 : -1;
    }

    return 0;
}

} // namespace kelvo::updater
