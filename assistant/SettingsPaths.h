#pragma once

// Where KelvoMCP and the DAW keep the assistant connection's settings.
//
// Threads: any thread may call these. They create nothing.

#include <juce_core/juce_core.h>

namespace kelvo::assistant
{

/** The per-user settings folder "Kelvo" (normally ~/.config/Kelvo, from HOME
    as it is at the call). Creates nothing. */
juce::File settingsFolder();

/** The endpoint file "assistant.json" inside settingsFolder(). Creates nothing. */
juce::File endpointFile();

} // namespace kelvo::assistant
