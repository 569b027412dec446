#include "HostRequests.h"
#include "Installation.h"
#include "ReleaseKey.h"
#include "WellFormedText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

    //==============================================================================
    // Which machines an asset is for, by the architecture words in its name.

    // Architecture words as they appear in release names, each with the
    // machine it names.
    struct ArchitectureWord
    {
        const char* word;
        const char* machine;
    };

    constexpr ArchitectureWord architectureWords[] {
        { "x86_64", "x86_64" }, { "amd64", "x86_64" }, { "x64", "x86_64" },
        { "x86", "x86" }, { "i386", "x86" }, { "i486", "x86" }, { "i586", "x86" }, { "i686", "x86" }, { "ia32", "x86" },
        { "arm64", "arm64" }, { "aarch64", "arm64" },
        { "arm", "arm" }, { "armhf", "arm" }, { "armel", "arm" }, { "armv6", "arm" }, { "armv6l", "arm" },
        { "armv7", "arm" }, { "armv7l", "arm" }, { "armv7hl", "arm" },
        { "ppc64el", "ppc64el" }, { "ppc64le", "ppc64el" }, { "ppc64", "ppc64" }, { "ppc", "ppc" }, { "powerpc", "ppc" },
        { "riscv64", "riscv64" }, { "s390x", "s390x" },
        { "mips", "mips" }, { "mipsel", "mipsel" }, { "mips64", "mips64" }, { "mips64el", "mips64el" },
        { "loongarch64", "loong64" }, { "loong64", "loong64" }, { "sparc64", "sparc64" },
    };

    // The machine this program was built for, as architectureWords names it.
    constexpr const char* builtFor =
       #if defined (__x86_64__)
        "x86_64";
       #elif defined (__aarch64__)
        "arm64";
       #elif defined (__i386__)
        "x86";
       #elif defined (__arm__)
        "arm";
       #elif defined (__powerpc64__) && defined (__LITTLE_ENDIAN__)
        "ppc64el";
       #elif defined (__powerpc64__)
        "ppc64";
       #elif defined (__powerpc__)
        "ppc";
       #elif defined (__riscv) && __riscv_xlen == 64
        "riscv64";
       #elif defined (__s390x__)
        "s390x";
       #elif defined (__loongarch64)
        "loong64";
       #elif defined (__mips64) && defined (__MIPSEL__)
        "mips64el";
       #elif defined (__mips64)
        "mips64";
       #elif defined (__mips__) && defined (__MIPSEL__)
        "mipsel";
       #elif defined (__mips__)
        "mips";
       #elif defined (__sparc__) && defined (__arch64__)
        "sparc64";
       #else
        "";
       #endif

    // The machine that `word` (in lower case) names; null when it names none.
    const char* machineNamedBy (const juce::String& word)
    {
        for (const auto& known : architectureWords)
            if (word == known.word)
                return known.machine;

        return nullptr;
    }

    enum class Fit
    {
        otherMachine, // names another architecture (perhaps beside this one's)
        thisMachine,  // names this machine's architecture and no other
        anyMachine    // names none
    };

    // Looks at the name's words, split at "-", "_" and ".", letter case
    // aside; "x86" followed by "64" is x86_64.
    Fit fitOf (const juce::String& name)
    {
        const auto words = juce::StringArray::fromTokens (name.toLowerCase(), "-_.", "");
        bool named = false;

        for (int i = 0; i < words.size(); ++i)
        {
            const bool x86_64 = words[i] == "x86" && words[i + 1] == "64";
            const auto* machine = machineNamedBy (x86_64 ? juce::String ("x86_64") : words[i]);
            i += x86_64 ? 1 : 0;

            if (machine == nullptr)
                continue;

            if (std::strcmp (machine, builtFor) != 0)
                return Fit::otherMachine;

            named = true;
        }

        return named ? Fit::thisMachine : Fit::anyMachine;
    }

    // The first of `candidates` that names this machine, else the first that
    // names no machine; none that names another one.
    template <typename Item, typename NameOf>
    const Item* bestFor (const std::vector<const Item*>& candidates, NameOf nameOf)
    {
        const Item* first = nullptr;

        for (const auto* item : candidates)
        {
            const auto fit = fitOf (nameOf (*item));

            if (fit == Fit::thisMachine)
                return item;

            if (fit == Fit::anyMachine && first == nullptr)
                first = item;
        }

        return first;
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

            if (deltas.size() == maxDeltas || ! readDeltaName (textOf (asset["name"]), platform, delta)
                || fitOf (delta.name) == Fit::otherMachine)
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
    release.version = versionOfTag (release.tag);
    release.notes = textOf (json["body"]).trim();
    release.pageUrl = textOf (json["html_url"]);

    if (auto* assets = json["assets"].getArray())
    {
        std::vector<const juce::var*> archives;

        for (const auto& asset : *assets)
            if (isArchiveFor (textOf (asset["name"]), platform))
                archives.push_back (&asset);

        if (const auto* asset = bestFor (archives, [] (const juce::var& a) { return textOf (a["name"]); }))
        {
            release.assetName = textOf ((*asset)["name"]);
            release.downloadUrl = textOf ((*asset)["browser_download_url"]);
            release.size = sizeOf ((*asset)["size"]);
            release.sha256 = sha256DigestOf (*asset);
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
