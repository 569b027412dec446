/*
 * Builds fonts through juce::FontOptions on JUCE 8 and later and through the older Font
 * constructors before it, so callers never branch on the version.
 */
#include "Fonts.h"

namespace kelvo::patcher
{

juce::Font fontOf (float height, int style)
{
   #if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height, style));
   #else
    return juce::Font (height, style);
   #endif
}

juce::Font fontOf (const juce::String& typeface, float height, int style)
{
   #if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (typeface, height, style));
   #else
    return juce::Font (typeface, height, style);
   #endif
}

} // namespace kelvo::patcher
