#pragma once

// What the update engine's files share among themselves. Nothing here is part
// of the engine's interface (that is Updater.h); each function is used by more
// than the one file that defines it.

#include "Updater.h"
#include "ReleaseKey.h"
#include "SystemCalls.h"
#include "Names.h"
#include "TextChecks.h"

namespace kelvo::updater
{

//==============================================================================
// Bringing a release into the staging folder (Prepare.cpp)

/** Where prepareRelease leaves the release inside the staging folder, for
    install(): its "unpacked". */
juce::File unpackedDirIn (const juce::File& staging);

/** Brings `release` into unpackedDirIn (staging), ready for install(): from
    the delta when one fits, else from the archive, with the status texts,
    fractions, fallback and failures that updateInstallation describes up to
    "Installing...". `staging` must exist. Blocks: call it from a worker
    thread. */
juce::Result prepareRelease (const Release& release, const juce::String& installedVersion,
                             const juce::File& installRoot, const juce::File& staging,
                             const UpdateProgress& progress);

//==============================================================================
// The signature (Verify.cpp)

/** Where an archive's minisign signature is kept: beside it, named like it
    with ".minisig" appended. */
juce::File signatureFileFor (const juce::File& archive);

} // namespace kelvo::updater
