// The patcher's look by pixel, and the release page it opens.


#include "OtherPrograms.h"
#include "ScreenFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kelvo::test;

namespace
{

// Compares channel by channel rather than with operator==, because antialiased drawing and
// blending can move each channel by a unit or two. The context string names the state that failed.
void expectNear (juce::Colour actual, juce::Colour expected, const juce::String& context, int tolerance = 2)
{
    EXPECT_NEAR (actual.getAlpha(), expected.getAlpha(), tolerance) << context;
    EXPECT_NEAR (actual.getRed(), expected.getRed(), tolerance) << context;
    EXPECT_NEAR (actual.getGreen(), expected.getGreen(), tolerance) << context;
    EXPECT_NEAR (actual.getBlue(), expected.getBlue(), tolerance) << context;
}

// Draws the look's button background into a new image the size of the button. The image is cleared
// to transparent, so any pixel the look leaves untouched reads alpha 0 and can be told apart from
// painted ones.
juce::Image drawBackground (Look& look, juce::Button& button, juce::Colour passed, bool over, bool down)
{
    juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    look.drawButtonBackground (g, button, passed, over, down);
    return image;
}

// The GUI initialiser is declared before the look, so JUCE's GUI state is set up first and
// outlives the look, because members are destroyed in reverse order.
class ScreenLook : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    Look look;
};

TEST_F (ScreenLook, PaletteReachesTheComponents)
{
    // Each pair holds a colour id and the palette colour the look must return for it; on failure
    // the id is printed in hex to show which entry differed.
    const std::pair<int, juce::Colour> expected[] {
        { juce::ResizableWindow::backgroundColourId, colours::window },
        { juce::TextButton::buttonColourId, colours::control },
        { juce::TextButton::buttonOnColourId, colours::accent },
        { juce::TextButton::textColourOffId, colours::text },
        { juce::TextButton::textColourOnId, colours::textDark },
        { juce::ComboBox::outlineColourId, colours::border },
        { juce::TextEditor::backgroundColourId, colours::panel },
        { juce::TextEditor::textColourId, colours::text },
        { juce::TextEditor::outlineColourId, colours::border },
        { juce::TextEditor::focusedOutlineColourId, colours::border },
        { juce::ProgressBar::backgroundColourId, colours::panel },
        { juce::ProgressBar::foregroundColourId, colours::accent },
        { juce::Label::textColourId, colours::text },
        { juce::ScrollBar::thumbColourId, colours::control },
    };

    for (auto [id, colour] : expected)
        EXPECT_EQ (look.findColour (id), colour) << juce::String::toHexString (id);

    // The error colour is pinned separately because it has no component colour id in the table
    // above.
    EXPECT_EQ (colours::error, juce::Colour (0xFFDB4B40));
}

TEST_F (ScreenLook, ButtonFacesFollowTheirState)
{
    juce::TextButton button;
    // At 60 x 24 the face centre is at (30, 12), and the outline runs along x 0 and 59 and y 0 and
    // 23, which are the pixels sampled below.
    button.setBounds (0, 0, 60, 24);
    // The look's own accent counts for a toggled button, not the button's.
    button.setColour (juce::TextButton::buttonOnColourId, juce::Colours::green);

    const auto passed = colours::control;
    // This differs from the passed colour, so toggled rows show that the face ignores the passed
    // colour.
    const auto other = juce::Colour (0xFF3060C0);

    struct Row { const char* name; bool toggled, enabled, over, down; juce::Colour passed, face; };
    // The rows fix the order in which states apply. The accent replaces the passed colour when
    // toggled, a held button darkens by 0.15 even while hovered, and hover brightens by 0.08 only
    // when not held. A disabled button fades its face to alpha 0.4 without darkening, so "disabled
    // toggled" expects the accent at 0.4 although it is hovered and held.
    const Row rows[] {
        { "plain",                false, true,  false, false, passed, passed },
        { "toggled",              true,  true,  false, false, other,  colours::accent },
        { "hovered",              false, true,  true,  false, passed, passed.brighter (0.08f) },
        { "held",                 false, true,  false, true,  passed, passed.darker (0.15f) },
        { "held while hovered",   false, true,  true,  true,  passed, passed.darker (0.15f) },
        { "toggled and held",     true,  true,  false, true,  other,  colours::accent.darker (0.15f) },
        { "disabled",             false, false, false, false, passed, passed.withAlpha (0.4f) },
        { "disabled toggled",     true,  false, true,  true,  other,  colours::accent.withAlpha (0.4f) },
    };

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // dontSendNotification changes the state without running the button's listeners or click
        // handler.
        button.setToggleState (row.toggled, juce::dontSendNotification);
        button.setEnabled (row.enabled);

        const auto image = drawBackground (look, button, row.passed, row.over, row.down);
        expectNear (image.getPixelAt (30, 12), row.face, juce::String (row.name) + " face");

        // The 1-pixel outline lies on the outermost pixels, opaque in every state.
        for (auto [x, y] : { std::pair { 30, 0 }, { 30, 23 }, { 0, 12 }, { 59, 12 } })
            expectNear (image.getPixelAt (x, y), colours::border, juce::String (row.name) + " outline", 3);

        // Rounded corners leave the corner pixel partly uncovered.
        EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 255) << row.name;
    }
}

TEST_F (ScreenLook, OnePixelButtonsDrawOnlyTheirOutline)
{
    juce::TextButton button;
    button.setToggleState (true, juce::dontSendNotification);

    // One bounds is a single pixel wide and the other a single pixel high, so the outline's
    // 1-pixel band leaves the face no area.
    for (auto bounds : { juce::Rectangle<int> (0, 0, 1, 20), juce::Rectangle<int> (0, 0, 20, 1) })
    {
        SCOPED_TRACE (bounds.toString());
        button.setBounds (bounds);
        const auto image = drawBackground (look, button, colours::control, false, false);

        // The face has no area, so nothing of the accent shows.
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto pixel = image.getPixelAt (x, y);
                // Any visible pixel with red above 100 is treated as face colour showing through.
                EXPECT_FALSE (pixel.getAlpha() > 0 && pixel.getRed() > 100) << bounds.toString() << " at " << x << "," << y;
            }
    }
}

TEST_F (ScreenLook, ScreenDrawsOnTheWindowColour)
{
    lookUpNowhere();
    // The look is made the default before the screen is built, so the screen's children resolve
    // their colours through it.
    juce::LookAndFeel::setDefaultLookAndFeel (&look);
    {
        PatcherComponent screen ({}, StartedBy::user);
        const auto image = screen.createComponentSnapshot (screen.getLocalBounds());
        expectNear (image.getPixelAt (2, 2), colours::window, "corner");
        // The screen is 520 wide and its children span x 20 to 500, so (517, 200) falls in the
        // right margin, where only the window colour is painted.
        expectNear (image.getPixelAt (517, 200), colours::window, "right margin");
    }
    // The screen is destroyed at the end of the block above; this runs the loop for 200 ms so
    // pending messages are handled before the default look is cleared.
    runLoopFor (200);
    // The default is cleared because it points at the fixture's look, which is destroyed with the
    // fixture.
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

//==============================================================================
// The release page's address comes from the network and reaches a shell.
TEST (ReleasePage, OnlyPlainWebAddressesAreOpened)
{
    // Only http and https addresses are accepted, with the scheme in any case. Empty input, local
    // paths, other schemes, and addresses holding $( ), backquotes, double quotes, backslashes or
    // newlines are all refused.
    const std::pair<const char*, bool> rows[] {
        { "https://github.com/quenbury/kelvo/releases/tag/v0.9.0", true },
        { "http://127.0.0.1:8080/release", true },
        { "HTTPS://example.com/a?b=c&d=e#f", true },
        { "", false },
        { "/usr/bin/xterm", false },
        { "file:///etc/passwd", false },
        { "https://x/$(touch /tmp/owned)", false },
        { "https://x/`id`", false },
        { "https://x/\"; id; \"", false },
        { "https://x/a\\b", false },
        { "https://x/a\nb", false },
    };

    for (auto [address, opened] : rows)
        EXPECT_EQ (canOpenInBrowser (address), opened) << address;
}

} // namespace
