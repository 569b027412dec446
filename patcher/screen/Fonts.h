#pragma once

// Fonts made the way this JUCE version makes them (JUCE 8 takes FontOptions),
// for the screen and the release notes alike.

#include <juce_graphics/juce_graphics.h>

namespace kelvo::patcher
{

/** The default typeface at `height` in `style` (juce::Font::plain, bold, ...). */
juce::Font fontOf (float height, int style);

/** The typeface named `typeface` at `height` in `style`. */
juce::Font fontOf (const juce::String& typeface, float height, int style);

} // namespace kelvo::patcher
