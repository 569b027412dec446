// The release lookup's reply and the version order. An even first byte gives the
// rest to parseReply as a reply body, and to parseReleaseList as the release
// list; an odd one splits the rest at NUL bytes into up to three version texts,
// whose order must be a total preorder.
#include <ReleaseHistory.h>
#include <Updater.h>

#include <cstdlib>
#include <iostream>
#include <vector>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::cerr << what << "\n";
        std::abort();
    }
}

void fuzzReply (const uint8_t* data, size_t size)
{
    kelvo::updater::Release release;
    const auto result = kelvo::updater::parseReply (data, size, "Linux", release);

    check (result.wasOk() == release.downloadUrl.isNotEmpty(), "success and download address disagree");
    check (result.wasOk() || result.getErrorMessage().isNotEmpty(), "failure without a message");

    // The record's texts are usable JUCE strings.
    for (const auto* text : { &release.version, &release.tag, &release.notes, &release.assetName, &release.sha256 })
        check (text->length() >= 0 && text->getNumBytesAsUTF8() >= static_cast<size_t> (text->length()), "broken text");

    check (kelvo::updater::compareVersions (release.version, release.version) == 0, "a version differs from itself");

    check (release.size >= 0, "negative archive size");

    for (const auto& delta : release.deltas)
        check (delta.size >= 0, "negative delta size");

    // The same bytes as a release list: the notes since 0.5 up to the offered
    // release (1.5 when the reply named none that is newer), newest first.
    kelvo::updater::Release offered;
    offered.version = kelvo::updater::compareVersions (release.version, "0.5") > 0 ? release.version : juce::String ("1.5");
    const auto since = kelvo::updater::parseReleaseList (data, size, "0.5", offered);

    check (! since.releases.empty() && since.releases.size() <= kelvo::updater::maxListedReleases + 1u, "list of notes out of bounds");

    for (size_t i = 0; i < since.releases.size(); ++i)
    {
        const auto& version = since.releases[i].version;
        check (kelvo::updater::compareVersions (version, "0.5") > 0, "notes of a release not newer than the installed one");
        check (kelvo::updater::compareVersions (version, offered.version) <= 0, "notes of a release newer than the offered one");
        check (i == 0 || kelvo::updater::compareVersions (since.releases[i - 1].version, version) >= 0, "notes not newest first");
    }
}

void fuzzVersions (const uint8_t* data, size_t size)
{
    // Raw bytes, as they are, including ones that are not UTF-8.
    std::vector<juce::String> versions;
    const auto* p = reinterpret_cast<const char*> (data);
    const auto* end = p + size;

    while (versions.size() < 3)
    {
        const auto* nul = static_cast<const char*> (std::memchr (p, 0, static_cast<size_t> (end - p)));
        const auto* pieceEnd = nul != nullptr ? nul : end;
        const std::string piece (p, pieceEnd);
        versions.push_back (piece.empty() ? juce::String() : juce::String::fromUTF8 (piece.c_str(), (int) piece.size()));

        if (nul == nullptr)
            break;

        p = nul + 1;
    }

    while (versions.size() < 3)
        versions.push_back (versions.back());

    const auto compare = kelvo::updater::compareVersions;
    const auto& a = versions[0];
    const auto& b = versions[1];
    const auto& c = versions[2];

    for (const auto& v : versions)
        check (compare (v, v) == 0, "not reflexive");

    const auto ab = compare (a, b), bc = compare (b, c), ac = compare (a, c);
    check (ab >= -1 && ab <= 1, "result out of range");
    check (ab == -compare (b, a) && bc == -compare (c, b) && ac == -compare (c, a), "not antisymmetric");

    if (ab <= 0 && bc <= 0)
        check (ac <= 0 && (ac == 0) == (ab == 0 && bc == 0), "not transitive");

    if (ab >= 0 && bc >= 0)
        check (ac >= 0 && (ac == 0) == (ab == 0 && bc == 0), "not transitive");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    if ((data[0] & 1) == 0)
        fuzzReply (data + 1, size - 1);
    else
        fuzzVersions (data + 1, size - 1);

    return 0;
}
