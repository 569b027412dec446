#include "NotesView.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelvo::notes
{

void showFormatted (juce::TextEditor& editor, const FormattedNotes& notes)
{
    const auto font = editor.getFont();
    const auto hadColour = editor.isColourSpecified (juce::TextEditor::textColourId);
    const auto colour = editor.findColour (juce::TextEditor::textColourId);

    auto insert = [&editor] (const juce::String& text, const juce::Font& f, juce::Colour c)
    {
        editor.setFont (f);
        editor.setColour (juce::TextEditor::textColourId, c);
        editor.insertTextAtCaret (text);
    };

    editor.clear();
    editor.setScrollToShowCursor (false);

    // The editor lays out all of its text again after every insertion, so a
    // run costs as much as all the text before it. Runs go in one by one while
    // that stays within maxLaidOutCharacters; the rest goes in at once.
    auto run = notes.runs.begin();

    for (int length = 0, laidOut = 0; run != notes.runs.end() && laidOut <= maxLaidOutCharacters; ++run)
    {
        insert (run->text, run->font, run->colour);
        length += run->text.length();
        laidOut += length;
    }

    if (run != notes.runs.end())
        insert (notes.text ((size_t) (run - notes.runs.begin())), font, colour);

    editor.setFont (font);

    if (hadColour)
        editor.setColour (juce::TextEditor::textColourId, colour);
    else
        editor.removeColour (juce::TextEditor::textColourId);

    editor.setScrollToShowCursor (true);
    editor.moveCaretToTop (false);
}

} // namespace kelvo::notes
