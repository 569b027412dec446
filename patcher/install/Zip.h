#pragma once

// Zip.cpp's unpacker for unpack(). Nothing here is part of the installation's
// interface.

#include "Installation.h"

namespace kelvo::updater
{

/** A .zip at `archive` unpacked into the existing, empty `destination`, as
    unpack() describes it. */
juce::Result unpackZipFile (const juce::File& archive, const juce::File& destination, const juce::String& version);

} // namespace kelvo::updater
