#pragma once

// The notes view's half of the release notes: formatted runs (ReleaseNotes.h)
// put into the TextEditor that shows them.

#include "ReleaseNotes.h"

namespace juce { class TextEditor; }

namespace kelvo::notes
{

// How much text showFormatted lets the editor lay out, summed over its
// insertions (the editor lays out all its text after each one).
constexpr int maxLaidOutCharacters = 200000;

// Replaces the editor's text with the notes, one insertion per run in the
// run's font and colour, and scrolls back to the start. Once the text laid out
// so far passes maxLaidOutCharacters, the remaining runs go in as one, in the
// editor's own font and colour; that takes long notes with many runs (tens of
// KiB) and only those. The editor's own font and text colour are left as they
// were. Message thread only.
void showFormatted (juce::TextEditor& editor, const FormattedNotes& notes);

} // namespace kelvo::notes
