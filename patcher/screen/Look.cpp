/*
 * Applies the patcher's palette to the JUCE controls it uses and draws button backgrounds; the
 * colour IDs set in the constructor are what drawButtonBackground and the stock V4 drawing look
 * up.
 */
#include "Look.h"

namespace kelvo::patcher
{

Look::Look()
{
    setColour (juce::ResizableWindow::backgroundColourId, colours::window);
    setColour (juce::TextButton::buttonColourId, colours::control);
    setColour (juce::TextButton::buttonOnColourId, colours::accent);
    setColour (juce::TextButton::textColourOffId, colours::text);
    setColour (juce::TextButton::textColourOnId, colours::textDark);
    setColour (juce::ComboBox::outlineColourId, colours::border);
    setColour (juce::TextEditor::backgroundColourId, colours::panel);
    setColour (juce::TextEditor::textColourId, colours::text);
    setColour (juce::TextEditor::outlineColourId, colours::border);
    setColour (juce::TextEditor::focusedOutlineColourId, colours::border);
    setColour (juce::ProgressBar::backgroundColourId, colours::panel);
    setColour (juce::ProgressBar::foregroundColourId, colours::accent);
    setColour (juce::Label::textColourId, colours::text);
    setColour (juce::ScrollBar::thumbColourId, colours::control);
}

void Look::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                 bool isMouseOver, bool isButtonDown)
{
    auto bounds = button.getLocalBounds().toFloat();
    // Inset by half a pixel so the 1-pixel outline falls on pixel centres inside the button: a 100
    // by 30 button gives a shape at 0.5, 0.5, 99 by 29, and jmax keeps a tiny button from a
    // negative size.
    const juce::Rectangle<float> shape (bounds.getX() + 0.5f, bounds.getY() + 0.5f,
                                        juce::jmax (0.0f, bounds.getWidth() - 1.0f),
                                        juce::jmax (0.0f, bounds.getHeight() - 1.0f));

    // A toggled-on button takes buttonOnColourId, the accent, whatever colour it was passed.
    auto colour = button.getToggleState() ? findColour (juce::TextButton::buttonOnColourId)
                                          : backgroundColour;

    // Disabled wins over pressed, and pressed wins over hover.
    if (! button.isEnabled())
        colour = colour.withAlpha (0.4f);
    else if (isButtonDown)
        colour = colour.darker (0.15f);
    else if (isMouseOver)
        colour = colour.brighter (0.08f);

    g.setColour (colour);
    g.fillRoundedRectangle (shape, 3.0f);
    g.setColour (colours::border);
    g.drawRoundedRectangle (shape, 3.0f, 1.0f);
}

} // namespace kelvo::patcher
