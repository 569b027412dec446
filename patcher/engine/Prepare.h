#pragma once

// Bringing a release into the staging folder (Prepare.cpp), the step of
// updateInstallation before install(). The engine's own, and the one header
// through which tests watch the staging folder from inside.

#include "Updater.h"

namespace kelvo::updater
{

/** Brings `release` into unpackedDirIn (staging), ready for install(): from
    the delta when one fits, else from the archive, with the status texts,
    fractions, fallback and failures that updateInstallation describes up to
    "Installing...". `staging` must exist. Once the release is prepared, the
    downloaded archive or delta (and its signature) is deleted from `staging`:
    only the release is left for the install to make durable. Blocks: call it
    from a worker thread. */
juce::Result prepareRelease (const Release& release, const juce::String& installedVersion,
                             const juce::File& installRoot, const juce::File& staging,
                             const UpdateProgress& progress);

} // namespace kelvo::updater
