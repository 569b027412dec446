#pragma once

// An update's progress on standard error, as the window's message and bar
// show it: on a terminal, one line that rewrites itself (the step, the bytes
// done of the total, the speed and the time left); elsewhere (a log, a pipe),
// one line per step.

#include "CommandLine.h"
#include "ProgressText.h"
#include "Updater.h"

#include <ostream>

namespace kelvo::patcher
{

/** The step a transfer's bytes belong to: "Downloading...", as the window says. */
extern const char* const downloadingText;

class ProgressLine
{
public:
    enum class Style
    {
        rewritten,   // a terminal: one line, rewritten in place
        linePerStep, // anything else: each step's text on a line of its own
        silent       // --quiet: nothing
    };

    /** Writes to `out`; a rewritten line is cut to `columns` - 1 characters,
        so that it never wraps (and so can be rewritten). */
    ProgressLine (std::ostream& out, Style style, int columns = 80);

    /** A step begins: `text` becomes the line (with a line of its own unless
        it is the same as the last). */
    void step (const juce::String& text);

    /** What the engine's progress callback got: a status text starts a step;
        a transfer's bytes start the step downloadingText unless it is the
        current one, and are added to its line (at most every 100 ms, and
        only to a rewritten line). */
    void show (const juce::String& status, const kelvo::updater::TransferProgress& progress);

    /** Ends the rewritten line (clears it), so that what follows starts on a
        line of its own. */
    void end();

private:
    bool startStep (const juce::String& text); // false when it is no new step
    void rewrite (const juce::String& text);

    std::ostream& out;
    Style style;
    int columns;
    juce::String current;
    kelvo::updater::TransferMeter meter;
    juce::uint32 lastWriteMs = 0;
    bool lineShown = false;
};

/** The style for standard error: rewritten on a terminal, a line per step
    elsewhere, silent when quiet. */
ProgressLine::Style progressStyleForStandardError (Verbosity verbosity);

/** The width of the terminal on standard error; 80 when it tells none. */
int standardErrorColumns();

} // namespace kelvo::patcher
