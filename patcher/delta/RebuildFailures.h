#pragma once

// The failures of a rebuild, each with its sentence (see applyDelta), for
// the code that makes the entries and the code that runs the rebuild.

#include "Delta.h"

#include <string>

namespace kelvo::updater
{

/** The delta itself is at fault: "The delta file is damaged (<reason>)." */
DeltaOutcome deltaDamaged (const juce::String& reason);

/** The rebuild was stopped: "Cancelled." */
DeltaOutcome rebuildCancelled();

/** Writing `fullPath` failed with `error`. Only a full disk or missing
    rights stop the update (cannotWrite): the archive would meet them too.
    Any other error is cannotRebuild, which lets the archive try. */
DeltaOutcome writeFailed (const std::string& fullPath, int error);

/** The rebuild couldn't make `fullPath` (cannotRebuild), for `error`. */
DeltaOutcome notRebuilt (const std::string& fullPath, int error);

/** The installed file at `oldPath` (below the installation) is missing or
    no regular file, has changed since the delta was made, or can't be read. */
DeltaOutcome installedMissing (const std::string& oldPath);
DeltaOutcome installedChanged (const std::string& oldPath);
DeltaOutcome installedUnreadable (const std::string& oldPath);

/** The file made for the tree's `path` isn't the new release's. */
DeltaOutcome rebuiltMismatch (const std::string& path);

} // namespace kelvo::updater
