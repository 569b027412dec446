#pragma once

// An entry point of the installation's unpacking, for its tests only.

#include "Installation.h"

namespace kelvo::updater
{

/** unpack with another time limit for tar than defaultTarTimeLimitMs, so that a test
    of the limit runs in seconds. */
juce::Result unpackWithTarLimit (const juce::File& archive, const juce::File& destination, int tarTimeLimitMs,
                                 const juce::String& version = {});

} // namespace kelvo::updater
