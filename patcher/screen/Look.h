#pragma once

// Kelvo Patcher's look: its colours and the look and feel that
// draws its buttons.

#include "Fonts.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelvo::patcher
{

namespace colours
{
    const juce::Colour window   { 0xFF2B2B2B };
    const juce::Colour panel    { 0xFF333333 };
    const juce::Colour control  { 0xFF4A4A4A };
    const juce::Colour border   { 0xFF1D1D1D };
    const juce::Colour text     { 0xFFDADADA };
    const juce::Colour textDark { 0xFF1E1E1E };
    const juce::Colour accent   { 0xFFE9A23B };
    const juce::Colour error    { 0xFFDB4B40 };
} // namespace colours

/** The patcher's colours on every control it uses, and buttons drawn as
    rounded rectangles: the accent colour when toggled on, dimmed when
    disabled. Message thread only, like any look and feel. */
class Look : public juce::LookAndFeel_V4
{
public:
    Look();
    ~Look() override = default;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool isMouseOver, bool isButtonDown) override;
};

} // namespace kelvo::patcher
