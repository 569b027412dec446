/*
 * Builds each rebuild failure as a DeltaFailure category with a juce::String message, naming paths
 * as their UTF-8 bytes.
 */
#include "RebuildFailures.h"

#include <cerrno>
#include <cstring>

namespace kelvo::updater
{

namespace
{
    juce::String shown (const std::string& path)
    {
        // The path's bytes are taken as UTF-8, with their length given.
        return juce::String::fromUTF8 (path.data(), (int) path.size());
    }

    DeltaOutcome failed (DeltaFailure failure, const juce::String& message)
    {
        return { failure, message };
    }
} // namespace

DeltaOutcome deltaDamaged (const juce::String& reason)
{
    return failed (DeltaFailure::damaged, "The delta file is damaged (" + reason + ").");
}

DeltaOutcome rebuildCancelled()
{
    return failed (DeltaFailure::cancelled, "Cancelled.");
}

DeltaOutcome writeFailed (const std::string& fullPath, int error)
{
    // Lack of space, quota or permission, or a read-only file system, becomes cannotWrite with a
    // short message. Any other errno becomes cannotRebuild with its strerror text, as notRebuilt
    // gives it.
    const bool stops = error == ENOSPC || error == EDQUOT || error == EACCES || error == EPERM || error == EROFS;
    return stops ? failed (DeltaFailure::cannotWrite, "Couldn't write " + shown (fullPath) + ".")
                 : notRebuilt (fullPath, error);
}

DeltaOutcome notRebuilt (const std::string& fullPath, int error)
{
    return failed (DeltaFailure::cannotRebuild, "Couldn't rebuild " + shown (fullPath) + ": " + juce::String (std::strerror (error)) + ".");
}

DeltaOutcome installedMissing (const std::string& oldPath)
{
    return failed (DeltaFailure::oldFileMissing, "The installed file " + shown (oldPath) + " is missing.");
}

DeltaOutcome installedChanged (const std::string& oldPath)
{
    return failed (DeltaFailure::oldFileChanged, "The installed file " + shown (oldPath) + " has changed.");
}

DeltaOutcome installedUnreadable (const std::string& oldPath)
{
    // An unreadable file shares the oldFileMissing category with a missing one; only the message
    // tells them apart.
    return failed (DeltaFailure::oldFileMissing, "The installed file " + shown (oldPath) + " can't be read.");
}

DeltaOutcome rebuiltMismatch (const std::string& path)
{
    return failed (DeltaFailure::rebuiltMismatch, "The rebuilt file " + shown (path) + " doesn't match the new release.");
}

} // namespace kelvo::updater
