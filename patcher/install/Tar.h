#pragma once

// Tar.cpp's unpacker for unpack() (the archive's file; TarStream, fed as the
// archive arrives, is in Installation.h). Nothing here is part of the
// installation's interface.

#include "Installation.h"

namespace kelvo::updater
{

/** A .tar.gz or .tgz at `archive` unpacked into the existing, empty
    `destination` by the system's tar, as unpack() describes it, with
    `timeLimitMs` for tar in all. */
juce::Result unpackTarFile (const juce::File& archive, const juce::File& destination, int timeLimitMs,
                            const juce::String& version);

} // namespace kelvo::updater
