#include "SwapRecord.h"
#include "EntryMoves.h"
#include "JsonGuard.h"
#include "Names.h"
#include "SystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::updater
{

//==============================================================================
// The record of swaps, and recovery from an installation cut short

namespace
{
    juce::File temporaryFor (const juce::File& record)
    {
        return siblingNamed (record, record.getFileName() + ".tmp");
    }

    juce::String toText (const Identity& id)
    {
        return juce::String (id.device) + ":" + juce::String (id.inode);
    }

    Identity identityFrom (const juce::String& text)
    {
        const auto device = text.upToFirstOccurrenceOf (":", false, false);
        const auto inode = text.fromFirstOccurrenceOf (":", false, false);
        const auto isNumber = [] (const juce::String& t) { return t.isNotEmpty() && t.length() <= 20 && t.containsOnly ("0123456789"); };

        if (! isNumber (device) || ! isNumber (inode))
            return {};

        return { (juce::uint64) std::strtoull (device.toRawUTF8(), nullptr, 10),
                 (juce::uint64) std::strtoull (inode.toRawUTF8(), nullptr, 10) };
    }

    // A name of an entry directly inside a folder.
    bool isPlainName (const juce::String& name)
    {
        return name.isNotEmpty() && name != "." && name != ".." && ! name.containsChar ('/');
    }

    // The backup names an installation gives `target` (see backupFor in
    // Install.cpp): the bundle's ".<name>.old", or "<name>.old", "<name>2.old",
    // "<name>3.old"...
    bool isBackupNameFor (const juce::String& backup, const juce::String& target, Layout layout)
    {
        if (layout == Layout::macBundle)
            return backup == "." + target + ".old";

        if (! backup.startsWith (target) || ! backup.endsWith (".old") || backup.length() < target.length() + 4)
            return false;

        const auto number = backup.substring (target.length(), backup.length() - 4);
        return number.isEmpty() || (number.containsOnly ("0123456789") && ! number.startsWithChar ('0') && number.length() < 10
                                    && number.getIntValue() >= 2);
    }

    // One swap as a record lists it. Empty unless the target is an entry
    // directly inside the record's folder (the installation itself for a
    // bundle), the backup a backup name of that target, and the entry
    // identified.
    std::optional<Swap> recordedSwap (const juce::var& item, const juce::File& record,
                                      const juce::File& installRoot, Layout layout)
    {
        const auto target = item["target"], backup = item["backup"];

        if (! target.isString() || ! backup.isString())
            return std::nullopt;

        const auto targetName = target.toString(), backupName = backup.toString();
        const auto moved = identityFrom (item["entry"].toString());
        const bool targetFits = layout == Layout::macBundle ? targetName == installRoot.getFileName()
                                                            : isPlainName (targetName) && targetName != record.getFileName()
                                                                  && targetName != temporaryFor (record).getFileName();

        if (! targetFits || ! isBackupNameFor (backupName, targetName, layout) || ! moved.isValid())
            return std::nullopt;

        const auto folder = record.getParentDirectory();
        return Swap { {}, childNamed (folder, targetName), childNamed (folder, backupName), moved };
    }

    // Reads a record back into `swaps`. Empty when it can't be read, or is not
    // one that an installation into `installRoot` writes.
    std::optional<RecordState> readRecord (const juce::File& record, const juce::File& installRoot, Layout layout,
                                           std::vector<Swap>& swaps)
    {
        const auto bytes = readUntrustedFile (record, maxSwapRecordBytes);
        juce::var content;

        if (! bytes || std::memchr (bytes->data(), 0, bytes->size()) != nullptr
            || parseJson (bytes->data(), bytes->size(), content).failed())
            return std::nullopt;

        const auto* list = content["swaps"].getArray();
        const auto state = content["state"].toString();

        if (list == nullptr || list->isEmpty() || (state != "swapping" && state != "swapped"))
            return std::nullopt;

        for (const auto& item : *list)
        {
            const auto swap = recordedSwap (item, record, installRoot, layout);

            if (! swap.has_value())
                return std::nullopt;

            swaps.push_back (*swap);
        }

        return state == "swapped" ? RecordState::swapped : RecordState::swapping;
    }

    // The record's text: its state and, for each swap, the names of the target
    // and the backup and the identity of the entry moved in.
    juce::String recordText (const std::vector<Swap>& swaps, RecordState state)
    {
        juce::Array<juce::var> list;

        for (const auto& swap : swaps)
        {
            juce::DynamicObject::Ptr item (new juce::DynamicObject());
            item->setProperty ("target", swap.target.getFileName());
            item->setProperty ("backup", swap.backup.getFileName());
            item->setProperty ("entry", toText (swap.moved));
            list.add (item.get());
        }

        juce::DynamicObject::Ptr content (new juce::DynamicObject());
        content->setProperty ("state", state == RecordState::swapped ? "swapped" : "swapping");
        content->setProperty ("swaps", list);
        return juce::JSON::toString (content.get(), true);
    }

    // Undoes whatever part of the swaps has happened, last swap first: the new
    // entry that moved in is deleted and the backup moves back. Run again after
    // it was cut short, it finishes the job. False when an installed entry
    // could not be put back.
    bool rollBack (const std::vector<Swap>& swaps)
    {
        bool restored = true;

        for (auto it = swaps.rbegin(); it != swaps.rend(); ++it)
        {
            if (identityOf (it->target) == it->moved)
                it->target.deleteRecursively (false);

            if (occupied (it->backup) && (occupied (it->target) || ! moveEntry (it->backup, it->target)))
                restored = false;
        }

        return restored;
    }
} // namespace

Identity identityOf (const juce::File& f)
{
    struct stat info {};

    if (lstat (f.getFullPathName().toRawUTF8(), &info) != 0)
        return {};

    return { (juce::uint64) info.st_dev, (juce::uint64) info.st_ino };
}

juce::File swapRecordFor (const juce::File& installRoot, Layout layout)
{
    return layout == Layout::macBundle ? siblingNamed (installRoot, "." + installRoot.getFileName() + ".swaps")
                                       : childNamed (installRoot, ".kelvo-swaps");
}

bool recordFits (const std::vector<Swap>& swaps)
{
    // "swapping" is the longer state: a record that fits in it fits in both.
    return recordText (swaps, RecordState::swapping).getNumBytesAsUTF8() <= maxSwapRecordBytes;
}

bool placeRecord (const juce::File& record, const std::vector<Swap>& swaps, RecordState state)
{
    const auto text = recordText (swaps, state);

    // Never one that the reader would refuse.
    if (text.getNumBytesAsUTF8() > maxSwapRecordBytes)
        return false;

    // Whatever stands at the temporary name (a left-over, a link, a FIFO) goes
    // first; the record is written only into a file made here.
    return writeNewThenRename (temporaryFor (record), record, text.toRawUTF8(), text.getNumBytesAsUTF8(), 0644);
}

void deleteBackups (const std::vector<Swap>& swaps)
{
    for (const auto& swap : swaps)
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

Interrupted finishInterrupted (const juce::File& installRoot, Layout layout)
{
    const auto record = swapRecordFor (installRoot, layout);

    if (! occupied (record))
    {
        // A record cut short while being written: no entry had moved yet.
        temporaryFor (record).deleteFile();
        return Interrupted::none;
    }

    std::vector<Swap> swaps;
    const auto state = readRecord (record, installRoot, layout, swaps);

    if (! state.has_value())
        return Interrupted::unreadable;

    if (*state == RecordState::swapped)
    {
        deleteBackups (swaps);
        removeRecord (record);
        return Interrupted::none;
    }

    undo (swaps, record);
    return occupied (record) ? Interrupted::stuck : Interrupted::none;
}

juce::String unfinishedMessage (const juce::File& installRoot, Layout layout, Interrupted interrupted)
{
    const auto record = swapRecordFor (installRoot, layout);

    if (interrupted == Interrupted::unreadable)
        return "An earlier update left a record that can't be used. Remove " + record.getFullPathName() + " and try again.";

    return "An earlier update of " + installRoot.getFullPathName() + " was cut short and can't be undone. Check that you can write to "
           + record.getParentDirectory().getFullPathName() + ".";
}

bool hasUnfinishedInstall (const juce::File& installRoot, Layout layout)
{
    return occupied (swapRecordFor (installRoot, layout));
}

} // namespace kelvo::updater
