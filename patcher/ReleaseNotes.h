#pragma once

// Release notes as their authors wrote them: Markdown (GitHub's flavour, read
// by md4c) turned into attributed text for the patcher's read-only notes view.

#include <juce_graphics/juce_graphics.h>

namespace juce { class TextEditor; }

namespace kelvo::notes
{

// Notes longer than this many bytes of UTF-8 are cut (see cutNotes).
constexpr int maxNotesBytes = 64 * 1024;

// The colours and the body size the notes are drawn with. Headings are bold
// and larger, code is monospaced in `code`, links are in `link`.
struct NotesStyle
{
    juce::Colour text;
    juce::Colour code;
    juce::Colour link;
    float fontHeight = 12.5f;
};

// The notes whole when they take at most maxNotesBytes of UTF-8; otherwise the
// longest run of whole characters from their start that leaves room for "…",
// followed by "…", maxNotesBytes bytes at most in all.
juce::String cutNotes (const juce::String& notes);

// The notes as formatted text: headings, emphasis, code, lists (task lists as
// ☐ / ☑), links, images (as their alternative text) and tables (rows of cells
// separated by spaces); raw HTML is left out and paragraphs are separated by
// one blank line, with none at the start or the end.
// Notes in which md4c finds no Markdown beyond paragraphs and line breaks are
// returned exactly as written, in one plain run; so are notes that md4c
// refuses or that would come out empty. Empty notes give an empty text.
// Notes are cut first (cutNotes), and characters that aren't valid Unicode
// become U+FFFD. Pure: touches no component and may run on any thread.
juce::AttributedString formatNotes (const juce::String& notes, const NotesStyle& style);

// Replaces the editor's text with `text`, one insertion per run in the run's
// font and colour, and scrolls back to the start. The editor's own font and
// text colour are left as they were. Message thread only.
void showFormatted (juce::TextEditor& editor, const juce::AttributedString& text);

} // namespace kelvo::notes
