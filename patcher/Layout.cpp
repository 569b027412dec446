#include "UpdaterInternal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

namespace kelvo::updater
{

//==============================================================================
// Installation layout

Layout defaultLayout()
{
    return Layout::folder;
}

bool isInstall (const juce::File& dir, Layout layout)
{
    if (! dir.isDirectory())
        return false;

    const auto executable = layout == Layout::macBundle
                              ? dir.getChildFile ("Contents").getChildFile ("MacOS").getChildFile ("Kelvo")
                              : dir.getChildFile ("Kelvo");
    return executable.existsAsFile();
}

namespace
{
    // JUCE derives the current executable from argv[0] and resolves one link only,
    // which misses a start by bare name through PATH or through a chain of links.
    juce::File ownExecutable()
    {
       #if JUCE_LINUX
        const juce::File self ("/proc/self/exe");

        if (self.isSymbolicLink())
            return self.getLinkedTarget();
       #endif

        auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

        for (int hops = 0; hops < 40 && executable.isSymbolicLink(); ++hops)
            executable = executable.getLinkedTarget();

        return executable;
    }
} // namespace

juce::File findInstall()
{
    // A folder whose "Kelvo" an interrupted update moved aside is still the
    // installation: the clean-up at start puts it right.
    const auto folder = ownExecutable().getParentDirectory();
    return isInstall (folder, Layout::folder) || hasUnfinishedInstall (folder, Layout::folder) ? folder : juce::File();
}

juce::File stagingDirFor (const juce::File& installRoot, Layout layout)
{
    return layout == Layout::macBundle ? installRoot.getSiblingFile (".kelvo-update")
                                       : installRoot.getChildFile (".kelvo-update");
}

//==============================================================================
// The record of swaps, and recovery from an installation cut short

namespace
{
    juce::File temporaryFor (const juce::File& record)
    {
        return record.getSiblingFile (record.getFileName() + ".tmp");
    }

    // An entry named in a record: one directly inside `folder`, or none (the
    // empty File) for an empty name. Empty when the name is anything else.
    std::optional<juce::File> recordedEntry (const juce::var& name, const juce::File& folder)
    {
        const auto text = name.toString();

        if (! name.isString() || text == "." || text == ".." || text.containsChar ('/'))
            return std::nullopt;

        return text.isEmpty() ? juce::File() : folder.getChildFile (text);
    }

    // Reads a record back into `swaps`. Empty when it can't be read, or names
    // anything but an entry directly inside its own folder.
    std::optional<RecordState> readRecord (const juce::File& record, std::vector<Swap>& swaps)
    {
        const auto content = juce::JSON::parse (record.loadFileAsString());
        const auto* list = content["swaps"].getArray();
        const auto state = content["state"].toString();

        if (list == nullptr || (state != "swapping" && state != "swapped"))
            return std::nullopt;

        const auto folder = record.getParentDirectory();

        for (const auto& item : *list)
        {
            const auto target = recordedEntry (item["target"], folder);
            const auto backup = recordedEntry (item["backup"], folder);

            if (! target.has_value() || *target == juce::File() || ! backup.has_value())
                return std::nullopt;

            swaps.push_back ({ {}, *target, *backup });
        }

        return state == "swapped" ? RecordState::swapped : RecordState::swapping;
    }

    // The record's text: its state and, for each swap, the names of the target
    // and the backup.
    juce::String recordText (const std::vector<Swap>& swaps, RecordState state)
    {
        juce::Array<juce::var> list;

        for (const auto& swap : swaps)
        {
            juce::DynamicObject::Ptr item (new juce::DynamicObject());
            item->setProperty ("target", swap.target.getFileName());
            item->setProperty ("backup", swap.backup.getFileName());
            list.add (item.get());
        }

        juce::DynamicObject::Ptr content (new juce::DynamicObject());
        content->setProperty ("state", state == RecordState::swapped ? "swapped" : "swapping");
        content->setProperty ("swaps", list);
        return juce::JSON::toString (content.get(), true);
    }

    // Writes all of `text` to `fd`, going on after an interrupted write.
    bool writeAll (int fd, const juce::String& text)
    {
        const char* data = text.toRawUTF8();
        auto left = text.getNumBytesAsUTF8();

        while (left > 0)
        {
            const auto done = write (fd, data, left);

            if (done > 0)
            {
                data += done;
                left -= (size_t) done;
            }
            else if (done == 0 || errno != EINTR)
            {
                return false;
            }
        }

        return true;
    }

    // Undoes whatever part of the swaps has happened, last swap first: a new
    // entry that moved in is deleted and the backup moves back. Run again after
    // it was cut short, it finishes the job. False when an installed entry
    // could not be put back.
    bool rollBack (const std::vector<Swap>& swaps)
    {
        bool restored = true;

        for (auto it = swaps.rbegin(); it != swaps.rend(); ++it)
        {
            const bool hadBackup = it->backup != juce::File();
            const bool movedAside = hadBackup && occupied (it->backup);

            // Nothing stood at the target, or it was moved aside: what stands
            // there now is new.
            if ((! hadBackup || movedAside) && occupied (it->target))
                it->target.deleteRecursively (false);

            if (movedAside && ! moveEntry (it->backup, it->target))
                restored = false;
        }

        return restored;
    }
}

bool occupied (const juce::File& f)
{
    return f.exists() || f.isSymbolicLink();
}

bool moveEntry (const juce::File& from, const juce::File& to)
{
    return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
}

bool syncToDisk (const juce::File& f)
{
    const FileDescriptor fd (open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC));
    return fd.isOpen() && fsync (fd.get()) == 0;
}

juce::File swapRecordFor (const juce::File& installRoot, Layout layout)
{
    return layout == Layout::macBundle ? installRoot.getSiblingFile ("." + installRoot.getFileName() + ".swaps")
                                       : installRoot.getChildFile (".kelvo-swaps");
}

bool placeRecord (const juce::File& record, const std::vector<Swap>& swaps, RecordState state)
{
    const auto temporary = temporaryFor (record);
    FileDescriptor fd (open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));

    if (! fd.isOpen())
        return false;

    // Synced and closed even after a failed write, so nothing is left open.
    auto written = writeAll (fd.get(), recordText (swaps, state));
    written = fsync (fd.get()) == 0 && written;
    written = fd.close() && written;
    return written && moveEntry (temporary, record);
}

void deleteBackups (const std::vector<Swap>& swaps)
{
    for (const auto& swap : swaps)
        if (swap.backup != juce::File())
            swap.backup.deleteRecursively (false);
}

void removeRecord (const juce::File& record)
{
    temporaryFor (record).deleteFile();
    record.deleteFile();
}

void undo (const std::vector<Swap>& swaps, const juce::File& record)
{
    if (rollBack (swaps) && syncToDisk (record.getParentDirectory()))
        removeRecord (record);
}

bool finishInterrupted (const juce::File& installRoot, Layout layout)
{
    const auto record = swapRecordFor (installRoot, layout);

    if (! record.existsAsFile())
    {
        // A record cut short while being written: no entry had moved yet.
        temporaryFor (record).deleteFile();
        return true;
    }

    std::vector<Swap> swaps;
    const auto state = readRecord (record, swaps);

    if (! state.has_value())
        return false;

    if (*state == RecordState::swapped)
    {
        deleteBackups (swaps);
        removeRecord (record);
        return true;
    }

    undo (swaps, record);
    return ! record.existsAsFile();
}

juce::String unfinishedMessage (const juce::File& installRoot, Layout layout)
{
    return "An earlier update of " + installRoot.getFullPathName() + " was cut short and can't be undone. Check that you can write to "
           + swapRecordFor (installRoot, layout).getParentDirectory().getFullPathName() + ".";
}

bool hasUnfinishedInstall (const juce::File& installRoot, Layout layout)
{
    return swapRecordFor (installRoot, layout).existsAsFile();
}

void cleanUpOldFiles (const juce::File& installRoot, Layout layout)
{
    // While an installation that was cut short can't be undone, its backups
    // may hold the only copy of an entry: nothing is deleted then.
    if (! finishInterrupted (installRoot, layout))
        return;

    if (layout == Layout::macBundle)
    {
        installRoot.getSiblingFile ("." + installRoot.getFileName() + ".old").deleteRecursively (false);
        installRoot.getSiblingFile (".kelvo-update").deleteRecursively (false);
        return;
    }

    for (const auto& leftOver : installRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old",
                                                            juce::File::FollowSymlinks::no))
        leftOver.deleteRecursively (false);
}

} // namespace kelvo::updater
