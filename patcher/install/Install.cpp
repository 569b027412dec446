#include "Installation.h"
#include "EntryMoves.h"
#include "EntryOwner.h"
#include "Names.h"
#include "ReleaseEntries.h"
#include "SwapRecord.h"
#include "SystemCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

namespace kelvo::updater
{

//==============================================================================
// Installation replacement

namespace
{
    bool isInside (const std::filesystem::path& path, const std::filesystem::path& root)
    {
        return std::mismatch (root.begin(), root.end(), path.begin(), path.end()).first == root.end();
    }

    // Depth first in listing order, entering each folder where it is met, as a
    // recursive juce::File::findChildFiles does. A folder reached through a link is
    // entered only when its real place lies inside the searched tree and was not
    // entered before: link cycles end, and nothing outside the tree is picked up.
    void collectMatches (const juce::File& dir, int kind, const juce::String& name,
                         const std::filesystem::path& realRoot, std::set<std::filesystem::path>& entered,
                         juce::Array<juce::File>& matches)
    {
        for (const auto& child : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                     juce::File::FollowSymlinks::no))
        {
            const bool isFolder = child.isDirectory();
            const int childKind = isFolder ? juce::File::findDirectories : juce::File::findFiles;

            if ((kind & childKind) != 0 && child.getFileName() == name)
                matches.add (child);

            if (! isFolder)
                continue;

            std::error_code error;
            const auto realPath = std::filesystem::canonical (child.getFullPathName().toStdString(), error);

            if (! error && isInside (realPath, realRoot) && entered.insert (realPath).second)
                collectMatches (child, kind, name, realRoot, entered, matches);
        }
    }

    juce::File shallowest (const juce::File& root, int kind, const juce::String& name)
    {
        std::error_code error;
        const auto realRoot = std::filesystem::canonical (root.getFullPathName().toStdString(), error);

        if (error)
            return {};

        std::set<std::filesystem::path> entered { realRoot };
        juce::Array<juce::File> matches;
        collectMatches (root, kind, name, realRoot, entered, matches);

        juce::File best;
        int bestDepth = 0;

        for (const auto& match : matches)
        {
            const int depth = match.getRelativePathFrom (root).retainCharacters ("/\\").length();

            if (best == juce::File() || depth < bestDepth)
            {
                best = match;
                bestDepth = depth;
            }
        }

        return best;
    }

    // Writes every changed file of the file system that holds `f` to disk. One
    // call covers a whole unpacked release, where an fsync per file costs
    // seconds for a few thousand files; measured against an fsync of each
    // file and folder (with or without sync_file_range first), syncfs was as
    // fast or faster on a quiet disk, so it is kept. The download is deleted
    // before this (prepareRelease), so it adds nothing to the sync.
    bool syncFileSystemOf (const juce::File& f)
    {
        const FileDescriptor fd (open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fd.isOpen() && syncfs (fd.get()) == 0;
    }

    enum class Step { tooManyToRecord, recording, movingAside, movingIn };

    // Notes each source's identity, so that a rollback deletes only what moved
    // in; false when one can't be found.
    bool identifySources (std::vector<Swap>& swaps)
    {
        for (auto& swap : swaps)
        {
            swap.moved = identityOf (swap.source);

            if (! swap.moved.isValid())
                return false;
        }

        return true;
    }

    // Swaps every entry in, in order. Before the first move the new files are on
    // disk (or nothing moves) and so is the record of the swaps; it is marked "swapped" only once
    // every move is on disk, and the backups are deleted only after that. The
    // first move that fails rolls everything back.
    juce::Result swapIn (std::vector<Swap> swaps, const juce::File& record, const juce::File& release,
                         const std::function<juce::String (Step, const Swap&)>& failure)
    {
        const auto folder = record.getParentDirectory();
        const bool identified = identifySources (swaps);

        // A record the next start could not read back would leave an
        // installation cut short with no way back.
        if (identified && ! recordFits (swaps))
            return juce::Result::fail (failure (Step::tooManyToRecord, swaps.front()));

        // New files that may not be on the disk must not replace old ones
        // that are: a sync that fails stops the update before any move.
        if (! syncFileSystemOf (release))
            return juce::Result::fail ("Couldn't write the update to the disk. Nothing was changed.");

        if (! identified || ! placeRecord (record, swaps, RecordState::swapping) || ! syncToDisk (folder))
        {
            removeRecord (record);
            return juce::Result::fail (failure (Step::recording, swaps.front()));
        }

        for (const auto& swap : swaps)
        {
            const bool movedAside = ! occupied (swap.target) || moveEntry (swap.target, swap.backup);

            if (! movedAside || ! moveEntry (swap.source, swap.target))
            {
                undo (swaps, record);
                return juce::Result::fail (failure (movedAside ? Step::movingIn : Step::movingAside, swap));
            }
        }

        if (! syncToDisk (folder) || ! placeRecord (record, swaps, RecordState::swapped))
        {
            undo (swaps, record);
            return juce::Result::fail (failure (Step::recording, swaps.front()));
        }

        // The record says "swapped" from here on: going forward is all that's
        // left. Until that is on disk, the backups stay, and the record with
        // them, for the next start to finish (cleanUpOldFiles).
        if (! syncToDisk (folder))
            return juce::Result::fail ("The update is in place, but the disk reported an error. Check the disk before you start Kelvo.");

        deleteBackups (swaps);
        removeRecord (record);
        return juce::Result::ok();
    }

    // The backup name for `target`: "NAME.old", or when a left-over of that name
    // can't be deleted, the first free "NAME2.old", "NAME3.old", ... Names in
    // `taken` are never given, and the one given joins them.
    juce::File backupFor (const juce::File& target, std::set<juce::String>& taken)
    {
        const auto name = target.getFileName();
        auto backup = siblingNamed (target, name + ".old");

        if (taken.count (backup.getFileName()) == 0 && occupied (backup))
            backup.deleteRecursively (false);

        for (int number = 2; taken.count (backup.getFileName()) > 0 || occupied (backup); ++number)
            backup = siblingNamed (target, name + juce::String (number) + ".old");

        taken.insert (backup.getFileName());
        return backup;
    }

    juce::Result installBundle (const juce::File& unpackedDir, const juce::File& installRoot)
    {
        const auto found = shallowest (unpackedDir, juce::File::findDirectories, "Kelvo.app");

        if (! isInstall (found, Layout::macBundle))
            return juce::Result::fail ("The download doesn't contain Kelvo.app.");

        const auto cannotReplace = "Couldn't replace " + installRoot.getFullPathName() + ". Check that you can write to "
                                   + installRoot.getParentDirectory().getFullPathName() + ".";

        if (const auto interrupted = finishInterrupted (installRoot, Layout::macBundle); interrupted != Interrupted::none)
            return juce::Result::fail (unfinishedMessage (installRoot, Layout::macBundle, interrupted));

        const auto backup = siblingNamed (installRoot, "." + installRoot.getFileName() + ".old");
        backup.deleteRecursively (false);

        if (occupied (backup) || ! installRoot.isDirectory())
            return juce::Result::fail (cannotReplace);

        return swapIn ({ { found, installRoot, backup, {} } }, swapRecordFor (installRoot, Layout::macBundle), found,
                       [&cannotReplace] (Step step, const Swap&)
                       {
                           return step == Step::movingIn ? juce::String ("Couldn't move the new Kelvo.app into place. The old one is untouched.")
                                                         : cannotReplace;
                       });
    }

    juce::Result installFolder (const juce::File& unpackedDir, const juce::File& installRoot)
    {
        const auto newRoot = findReleaseRoot (unpackedDir);

        if (newRoot == juce::File())
            return juce::Result::fail ("The download doesn't contain " + juce::String ("Kelvo") + ".");

        const auto entries = newRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                     juce::File::FollowSymlinks::no);

        const auto cannotCopy = [&installRoot] (const juce::File& entry)
        {
            return "Couldn't copy " + entry.getFileName() + " into " + installRoot.getFullPathName() + ". Nothing was changed.";
        };

        if (! installRoot.isDirectory())
            return juce::Result::fail (cannotCopy (entries.getFirst()));

        if (const auto interrupted = finishInterrupted (installRoot, Layout::folder); interrupted != Interrupted::none)
            return juce::Result::fail (unfinishedMessage (installRoot, Layout::folder, interrupted));

        std::set<juce::String> taken;

        for (const auto& entry : entries)
            taken.insert (entry.getFileName());

        std::vector<Swap> swaps;

        for (const auto& entry : entries)
        {
            // The release names its entries: "~" is an entry like any other.
            const auto target = childNamed (installRoot, entry.getFileName());

            if (target == juce::File())
                return juce::Result::fail (cannotCopy (entry));

            swaps.push_back ({ entry, target, backupFor (target, taken), {} });
        }

        return swapIn (swaps, swapRecordFor (installRoot, Layout::folder), newRoot,
                       [&installRoot, &cannotCopy] (Step step, const Swap& swap)
                       {
                           if (step == Step::movingAside)
                               return "Couldn't replace " + swap.target.getFileName() + ". Close it and try again.";

                           if (step == Step::movingIn)
                               return cannotCopy (swap.source);

                           if (step == Step::tooManyToRecord)
                               return juce::String ("The download holds too many entries to install. Nothing was changed.");

                           return "Couldn't write to " + installRoot.getFullPathName() + ". Nothing was changed.";
                       });
    }
    // The folder that holds `path` ("" for the top), and its name.
    std::string folderOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        return slash == std::string::npos ? std::string() : path.substr (0, slash);
    }

    std::string nameOf (const std::string& path)
    {
        return path.substr (path.rfind ('/') + 1);
    }
} // namespace

std::set<std::string> possibleReleaseRoots (const std::vector<std::string>& paths)
{
    std::set<std::string> roots;

    for (const auto& path : paths)
        if (nameOf (path) == "Kelvo")
            roots.insert (folderOf (path));

    return roots;
}

bool mayShareInstalledIdentity (const std::string& path, const std::set<std::string>& releaseRoots)
{
    return releaseRoots.count (folderOf (path)) == 0;
}

juce::File findReleaseRoot (const juce::File& unpackedDir)
{
    const auto found = shallowest (unpackedDir, juce::File::findFiles, "Kelvo");
    return found.existsAsFile() ? found.getParentDirectory() : juce::File();
}

juce::Result install (const juce::File& unpackedDir, const juce::File& installRoot, Layout layout)
{
    if (const auto settled = settleReleaseEntries (unpackedDir, releaseEntryOwner (installRoot)); settled.failed())
        return settled;

    return layout == Layout::macBundle ? installBundle (unpackedDir, installRoot)
                                       : installFolder (unpackedDir, installRoot);
}

} // namespace kelvo::updater
