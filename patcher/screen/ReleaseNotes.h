#pragma once

// Release notes as their authors wrote them: Markdown (GitHub's flavour, read
// by md4c) turned into runs of formatted text for the patcher's notes view.

#include <juce_graphics/juce_graphics.h>

#include <vector>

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

// One piece of the formatted notes, drawn in one font and colour.
struct Run
{
    juce::String text;
    juce::Font font;
    juce::Colour colour;
};

// The notes as the view shows them: runs in reading order, none empty, no two
// neighbours alike in font and colour.
struct FormattedNotes
{
    std::vector<Run> runs;

    // The runs' text from run `firstRun` on (all of them by default), one
    // after the other.
    juce::String text (size_t firstRun = 0) const;
};

// The notes as formatted text: headings, emphasis, code, lists (task lists as
// ☐ / ☑), links, images (as their alternative text) and tables (rows of cells
// separated by spaces); raw HTML is left out and paragraphs are separated by
// one blank line, with none at the start or the end.
// Notes in which md4c finds no Markdown beyond paragraphs and line breaks are
// returned exactly as written, in one plain run; so are notes that md4c
// refuses or that would come out empty. Empty notes give an empty text.
// Notes are cut first (cutNotes), after bytes that aren't well-formed UTF-8
// became U+FFFD. Pure: touches no component and may run on any thread.
FormattedNotes formatNotes (const juce::String& notes, const NotesStyle& style);

// One release's notes under its heading: `title` in bold ("Kelvo 1.1.0"),
// `subtitle` beside it in the code colour (its date; may be empty).
struct TitledNotes
{
    juce::String title;
    juce::String subtitle;
    juce::String notes;
};

// How much of several releases' notes formatVersions takes: the releases
// whose text, with those before, stays within this many characters.
constexpr int maxVersionsCharacters = 4 * maxNotesBytes;

// Several releases' notes as formatVersions gives them: the notes, and how
// many of the releases they show.
struct FormattedVersions
{
    FormattedNotes notes;
    size_t shown = 0;
};

// Several releases' notes, each formatted as formatNotes does (empty notes
// as "(No release notes.)") on the lines under its heading, one blank line
// before the next heading. Each release is formatted on its own, so Markdown
// left open in one never reaches the next. Releases are taken in order while
// the text stays within maxVersionsCharacters (the first always); `shown` is
// how many were. Pure.
FormattedVersions formatVersions (const std::vector<TitledNotes>& releases, const NotesStyle& style);

// "12 March 2026" for "2026-03-12"; empty for anything not of that shape.
// Pure.
juce::String dateText (const juce::String& isoDate);

} // namespace kelvo::notes
