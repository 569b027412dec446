#pragma once

// Kelvo Patcher without its window: --check, --update and --go-back, for
// scripts, administrators over SSH and Kelvo itself. They call the engine as
// the screen does (the same lookup, plan, notes, update, way back, the same
// wait for a running Kelvo, checks and sentences), on the main thread, and
// print instead of showing: what they did on standard output, progress on
// standard error, failures on standard error. Nothing of JUCE's GUI is
// initialised, and no display is needed or opened.

#include "CommandLine.h"

namespace kelvo::patcher
{

/** Exit statuses of the face without a window (besides 128 + a signal's
    number, see CancelSignals.h). */
enum ExitStatus : int
{
    succeeded = 0,        // up to date, installed, or went back
    failed = 1,           // the sentence on standard error says why
    kelvoIsRunning = 75,  // EX_TEMPFAIL: Kelvo runs and --wait was not given; try again later
    updateAvailable = 100 // --check: a newer release waits
};

/** Runs the command line's request (check, update or goBack) for the
    installation it names, else the one the patcher sits in, and returns the
    exit status. It first takes the per-user single-instance lock: held by
    another patcher (a window or another command), it ends with "Kelvo
    Patcher is already running." and 1, having changed nothing. Main thread,
    once. */
int runWithoutWindow (const CommandLine& line);

/** Looks the latest release up and prints what it found (CheckReport.h):
    the line on standard output and any failure on standard error, or with
    Output::json the object alone on standard output. Returns exitStatusOf. */
int checkFromTerminal (const CommandLine& line, const juce::File& installRoot);

/** Installs the latest release when it is newer (updateInstallation), with
    progress on standard error (ProgressLine.h). Returns 0 when it was
    installed or was up to date (the line on standard output says which), 1
    with the failure's sentence, 75 when Kelvo runs and the line says not to
    wait, or 128 + the signal that cancelled it. */
int updateFromTerminal (const CommandLine& line, const juce::File& installRoot);

/** Installs again the version the installation had before its last update
    (goBackTo), as the window's "Go back to <version>" does; 1 with "There is
    no earlier version to go back to." when the installation remembers none.
    Statuses as updateFromTerminal's. */
int goBackFromTerminal (const CommandLine& line, const juce::File& installRoot);

} // namespace kelvo::patcher
