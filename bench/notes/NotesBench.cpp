// Render time of the largest release notes (64 KiB of Markdown as releases
// write it), as the notes view takes them, beside two baselines on the same
// text. Prints one line per measure: "<name> <median ms> <slowest ms>".
//
//   kelvo_notes_bench [ROUNDS]

#include <NotesView.h>
#include <ReleaseNotes.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <md4c-html.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <vector>

namespace
{
// One release's worth of sections, repeated past the bound so that the cut
// happens too.
juce::String largestNotes()
{
    const juce::String section {
        "## Kelvo 0.9.NUM\n\n"
        "The mixer is **faster** and the meters are *calmer*. See [the guide](https://kelvo.example/guide/NUM) "
        "or www.kelvo.example for details; `kelvo --scan` finds new plug-ins.\n\n"
        "### Fixes\n\n"
        "- Recording no longer stops after **two hours** (#NUM)\n"
        "- The `Ctrl+Z` history keeps ~~every~~ most steps\n"
        "  - nested: automation lanes keep their *colour*\n"
        "- [x] Linux packages\n- [ ] Windows installer\n\n"
        "1. Quit Kelvo\n2. Run the patcher\n3. Open Kelvo again\n\n"
        "| Plug-in | Before | After |\n|---|---|---|\n| Reverb | 12 ms | 7 ms |\n| Delay | 4 ms | 3 ms |\n\n"
        "```\nkelvo --reset-layout\nkelvo --safe-mode\n```\n\n"
        "> Thanks to everyone who sent a report &amp; a project file.\n\n" };

    juce::String notes;

    for (int i = 0; notes.getNumBytesAsUTF8() <= (size_t) kelvo::notes::maxNotesBytes + 4096; ++i)
        notes << section.replace ("NUM", juce::String (i));

    return notes;
}

struct Timing { double medianMs, slowestMs; };

Timing timeOf (int rounds, const std::function<void()>& work)
{
    std::vector<double> ms;

    for (int i = 0; i < rounds; ++i)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        work();
        ms.push_back (juce::Time::getMillisecondCounterHiRes() - start);
    }

    std::sort (ms.begin(), ms.end());
    return { ms[ms.size() / 2], ms.back() };
}

void print (const char* name, Timing t)
{
    std::cout << name << " " << juce::String (t.medianMs, 2) << " " << juce::String (t.slowestMs, 2) << "\n";
}
} // namespace

int main (int argc, char* argv[])
{
    const auto rounds = argc > 1 ? std::max (1, juce::String (argv[1]).getIntValue()) : 20;
    juce::ScopedJuceInitialiser_GUI gui;

    const auto notes = largestNotes();
    const kelvo::notes::NotesStyle style { juce::Colour (0xFFDADADA), juce::Colour (0xFFB4C8DA),
                                           juce::Colour (0xFFE9A23B), 12.5f };

    // The view as the screen has it: multi-line, word-wrapped, 480 x 184.
    juce::TextEditor view;
    view.setMultiLine (true, true);
    view.setReadOnly (true);
    view.setCaretVisible (false);
    view.setScrollbarsShown (true);
    view.setFont (juce::Font (12.5f));
    view.setBounds (0, 0, 480, 184);

    const auto formatted = kelvo::notes::formatNotes (notes, style);
    std::cout << "notes " << notes.getNumBytesAsUTF8() << " bytes, shown " << formatted.text().getNumBytesAsUTF8()
              << " bytes in " << formatted.runs.size() << " runs\n";

    print ("format", timeOf (rounds, [&] { kelvo::notes::formatNotes (notes, style); }));
    print ("format+show", timeOf (rounds, [&] { kelvo::notes::showFormatted (view, kelvo::notes::formatNotes (notes, style)); }));

    // Baselines on the same (cut) text: md4c's own HTML renderer, and the raw
    // text put into the view as it was before formatting.
    const auto cut = kelvo::notes::cutNotes (notes);
    print ("md_html", timeOf (rounds, [&]
    {
        size_t bytes = 0;
        md_html (cut.toRawUTF8(), (MD_SIZE) cut.getNumBytesAsUTF8(),
                 [] (const MD_CHAR*, MD_SIZE size, void* out) { *static_cast<size_t*> (out) += size; },
                 &bytes, MD_DIALECT_GITHUB, 0);
    }));
    print ("raw-setText", timeOf (rounds, [&] { view.clear(); view.setText (cut, false); }));
    return 0;
}
