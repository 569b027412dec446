/*
 * Checks a delta by rebuilding the new release with the patcher's own code. It unpacks the old
 * archive into workDir/installed, finds the release root there, and applies the delta into
 * workDir/rebuilt. It then compares that tree with the expected one. Each tree becomes a sorted
 * map from relative path to one description string, so any difference in kind, permission bits,
 * size and SHA-256, or link target appears as unequal strings. workDir is removed on every path
 * out of checkDelta, whether it passes or fails.
 */
#include "DeltaCheck.h"

#include <Delta.h>
#include <Installation.h>
#include <RemoveTree.h>
#include <Sha256.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

namespace kelvo::release
{

namespace
{
    namespace fs = std::filesystem;

    // What counts of an entry: kind, permission bits, and bytes or link target.
    std::string describe (const fs::path& place)
    {
        struct stat info {};

        // lstat describes a link itself rather than what it points to.
        if (lstat (place.c_str(), &info) != 0)
            return "unreadable";

        char modeText[8];
        // Only the permission bits are kept, as four octal digits such as "0755"; the kind is
        // given by the word in front.
        std::snprintf (modeText, sizeof (modeText), "%04o", (unsigned) (info.st_mode & 07777));
        const std::string mode (modeText);

        if (S_ISDIR (info.st_mode))
            return "folder " + mode;

        if (S_ISLNK (info.st_mode))
        {
            std::error_code error;
            // If the link can't be read, read_symlink with an error code returns an empty path,
            // giving just "link to ".
            return "link to " + fs::read_symlink (place, error).string();
        }

        if (! S_ISREG (info.st_mode))
            return "special entry";

        // O_NOFOLLOW makes the open fail if the entry has become a link since lstat, and that is
        // reported as "unreadable file".
        const int fd = ::open (place.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        std::uint64_t bytes = 0;
        const auto digest = fd >= 0 ? updater::sha256OfFile (fd, bytes) : std::nullopt;

        if (fd >= 0)
            ::close (fd);

        if (! digest)
            return "unreadable file";

        return "file " + mode + " " + std::to_string (bytes) + " bytes "
               + juce::String::toHexString (digest->data(), (int) digest->size(), 0).toStdString();
    }

    std::map<std::string, std::string> listing (const fs::path& root)
    {
        std::map<std::string, std::string> entries;
        std::error_code error;

        // Iteration stops at the first error and keeps the entries found so far; a missing root
        // gives an empty map. Links to folders are not descended into.
        for (auto it = fs::recursive_directory_iterator (root, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
            entries[it->path().lexically_relative (root).string()] = describe (it->path());

        return entries;
    }
}

juce::String firstDifference (const juce::File& expected, const juce::File& actual)
{
    const auto want = listing (expected.getFullPathName().toStdString());
    const auto have = listing (actual.getFullPathName().toStdString());

    // Expected paths are walked in sorted order, so a missing or changed entry is reported before
    // any extra one.
    for (const auto& [path, what] : want)
    {
        const auto found = have.find (path);

        if (found == have.end())
            return juce::String (path) + ": missing";

        if (found->second != what)
            return juce::String (path) + ": " + juce::String (found->second) + " where the new release has " + juce::String (what);
    }

    for (const auto& [path, what] : have)
        if (want.count (path) == 0)
            return juce::String (path) + ": not in the new release";

    return {};
}

juce::Result checkDelta (const juce::File& delta, const juce::File& oldArchive, const juce::File& newTree,
                         const juce::File& workDir)
{
    // Every failure removes workDir. Trailing periods are trimmed so the sentence ends with
    // exactly one.
    const auto fail = [&] (const juce::String& reason)
    {
        updater::removeTree (workDir);
        return juce::Result::fail ("The check of " + delta.getFileName() + " failed: "
                                   + reason.trimCharactersAtEnd (".") + ".");
    };

    // Clearing first keeps leftovers of an earlier run out of both the unpacked and rebuilt trees.
    updater::removeTree (workDir);
    const auto installed = workDir.getChildFile ("installed");
    const auto rebuilt = workDir.getChildFile ("rebuilt");

    if (! workDir.createDirectory())
        return fail ("couldn't create " + workDir.getFullPathName());

    const auto unpacked = updater::unpack (oldArchive, installed);

    if (unpacked.failed())
        return fail (oldArchive.getFileName() + ": " + unpacked.getErrorMessage());

    const auto root = updater::findReleaseRoot (installed);

    // A default File means no release root was found.
    if (root == juce::File())
        return fail (oldArchive.getFileName() + " holds no Kelvo");

    const auto applied = updater::applyDelta (delta, root, rebuilt, {});

    if (! applied.succeeded())
        return fail (applied.message);

    const auto difference = firstDifference (newTree, rebuilt);
    // newTree lies outside workDir, so workDir can be removed before the result is reported.
    updater::removeTree (workDir);

    if (difference.isNotEmpty())
        return fail ("the rebuilt release differs at " + difference);

    return juce::Result::ok();
}

} // namespace kelvo::release
