#pragma once

// Fonts made the way this JUCE version makes them (JUCE 8 takes FontOptions),
// for the screen and the release notes alike.

#include <juce_graphics/juce_graphics.h>

namespace kelvo::patcher
{

/** The default typeface at `height` in `style` (juce::Font::plain, bold, ...). */
inline juce::Font fontOf (float height, int style)
{
   #if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height, style));
   #else
    return juce::Font (height, style);
   #endif
}

/** The typeface named `typeface` at `height` in `style`. */
inline juce::Font fontOf (const juce::String& typeface, float height, int style)
{
   #if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (typeface, height, style));
   #else
    return juce::Font (typeface, height, style);
   #endif
}

} // namespace kelvo::patcher
