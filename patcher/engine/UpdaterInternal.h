#pragma once

// What the update engine's files share among themselves. Nothing here is part
// of the engine's interface (that is Updater.h); each function is used by more
// than the one file that defines it.

#include "Updater.h"
#include "ReleaseKey.h"
#include "Descriptors.h"
#include "Names.h"
#include "TextChecks.h"

namespace kelvo::updater
{

//==============================================================================
// The signature (Verify.cpp)

/** Where an archive's minisign signature is kept: beside it, named like it
    with ".minisig" appended. */
juce::File signatureFileFor (const juce::File& archive);

} // namespace kelvo::updater
