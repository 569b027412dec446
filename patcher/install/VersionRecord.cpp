#include "VersionRecord.h"
#include "Installation.h"
#include "WellFormedText.h"
#include "SystemCalls.h"
#include "Names.h"
#include "EntryOwner.h"

#include <cstdio>
#include <unistd.h>

namespace kelvo::updater
{

namespace
{
    constexpr size_t maxRecordBytes = 4096;

    // A name of one level that this program may have written into the record.
    bool isEntryName (const juce::String& name)
    {
        if (name.isEmpty() || name == "." || name == ".." || name.containsChar ('/') || name.getNumBytesAsUTF8() > 255)
            return false;

        for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p < 0x20 || *p == 0x7f)
                return false;

        return true;
    }

    // The names of the entries directly inside `folder` (links themselves), sorted.
    juce::StringArray entryNamesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                        juce::File::FollowSymlinks::no))
            names.add (entry.getFileName());

        names.sort (false);
        return names;
    }

    // The entries directly inside the installation that were not there
    // `before`, the patcher's own files aside.
    juce::StringArray addedEntries (const juce::StringArray& before, const juce::File& installRoot)
    {
        juce::StringArray added;

        for (const auto& name : entryNamesIn (installRoot))
            if (! before.contains (name) && ! name.startsWith (".kelvo-") && ! name.endsWith (".old"))
                added.add (name);

        return added;
    }

    // Of the entries the undone update added, those the release in
    // `releaseRoot` does not have: once it is in place they go, so that the
    // installation is that release's again. Only a folder has such entries.
    juce::StringArray entriesToRemoveGoingBack (Layout layout, const juce::StringArray& undoneAdded, const juce::File& releaseRoot)
    {
        juce::StringArray leftBehind;

        if (layout != Layout::folder)
            return leftBehind;

        for (const auto& name : undoneAdded)
        {
            const auto inRelease = childNamed (releaseRoot, name);

            if (! (inRelease.exists() || inRelease.isSymbolicLink()))
                leftBehind.add (name);
        }

        return leftBehind;
    }

    // Each entry is renamed to "<name>.old" (which cleanUpOldFiles deletes at
    // the next start should this be cut short) and then deleted, links
    // themselves, never their targets. Failures are not reported.
    void removeEntries (const juce::File& installRoot, const juce::StringArray& names)
    {
        for (const auto& name : names)
        {
            const auto entry = childNamed (installRoot, name);
            const auto aside = childNamed (installRoot, name + ".old");

            if (entry == juce::File() || aside == juce::File() || aside.exists() || aside.isSymbolicLink())
                continue;

            if (std::rename (entry.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8()) == 0)
                aside.deleteRecursively (false);
        }
    }
}

juce::File versionChangeFileFor (const juce::File& installRoot, Layout layout)
{
    return layout == Layout::macBundle ? siblingNamed (installRoot, "." + installRoot.getFileName() + ".previous")
                                       : childNamed (installRoot, ".kelvo-previous");
}

std::optional<VersionChange> readVersionChange (const juce::File& installRoot, Layout layout)
{
    const auto bytes = readUntrustedFile (versionChangeFileFor (installRoot, layout), maxRecordBytes);

    if (! bytes.has_value() || bytes->size() > maxRecordBytes)
        return std::nullopt;

    VersionChange change;
    const auto text = wellFormed (juce::String::fromUTF8 (bytes->data(), static_cast<int> (bytes->size())));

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

    if (! isRecordableVersion (change.had) || ! isRecordableVersion (change.installed))
        return std::nullopt;

    return change;
}

void rememberVersionChange (const juce::File& installRoot, Layout layout, const VersionChange& change, ChangeDirection direction)
{
    const auto record = versionChangeFileFor (installRoot, layout);
    const auto temporary = siblingNamed (record, record.getFileName() + ".tmp");

    if (direction != ChangeDirection::newer || ! isRecordableVersion (change.had) || ! isRecordableVersion (change.installed))
    {
        record.deleteFile();
        return;
    }

    auto text = "had " + change.had + "\ninstalled " + change.installed + "\n";

    for (const auto& name : change.added)
    {
        const auto line = "added " + name + "\n";

        if (isEntryName (name) && text.getNumBytesAsUTF8() + line.getNumBytesAsUTF8() <= maxRecordBytes)
            text += line;
    }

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

juce::Result installVersion (const juce::File& unpackedDir, const juce::File& installRoot, Layout layout, const VersionStep& step)
{
    const auto before = entryNamesIn (installRoot);
    const auto leftBehind = entriesToRemoveGoingBack (layout, step.undoneAdded, findReleaseRoot (unpackedDir));
    auto installed = install (unpackedDir, installRoot, layout);

    if (installed.wasOk())
    {
        removeEntries (installRoot, leftBehind);
        rememberVersionChange (installRoot, layout, { step.had, step.installed, addedEntries (before, installRoot) }, step.direction);
    }

    return installed;
}

} // namespace kelvo::updater
