#pragma once

// What the screen hands to other programs: Kelvo, started on its own, and
// the release page, opened in the browser only when its address is plain.

#include <juce_core/juce_core.h>

namespace kelvo::patcher
{

/** Starts `program` on its own (a session of its own, no arguments), as
    File::startAsProcess does but without a shell in between: that one
    escapes only the spaces of the path, so a folder such as "Kelvo (2)"
    would not start. True when the child was made; whether the program then
    runs is not awaited. */
bool startDetached (const juce::File& program);

/** Whether `address` may be handed to the browser: a plain http or https
    address. JUCE opens a page through `sh -c` with the address in double
    quotes, where "$", "`", "\\" and '"' still act, and the address comes from
    the release host. Pure: any thread. */
bool canOpenInBrowser (const juce::String& address);

} // namespace kelvo::patcher
