#pragma once

// The DAW's six tools as MCP describes them: names, titles, descriptions,
// input schemas and hints. KelvoMCP lists them while the DAW is away; the
// DAW's side lists the same.
//
// Threads: each call builds a new value, so any thread may call it.

#include <juce_core/juce_core.h>

namespace kelvo::assistant
{

/** The six tools of the DAW, as the "tools" array of a tools/list result. */
juce::var toolDefinitions();

} // namespace kelvo::assistant
