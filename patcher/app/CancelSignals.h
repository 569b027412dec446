#pragma once

// The face without a window is cancelled as any command-line program is: by
// Ctrl+C (SIGINT), the system's terminate request (SIGTERM) or the terminal
// going away (SIGHUP, an SSH session dropped). None of them may cut an
// installation in half, so their handler only notes the signal; the update
// reads the note through the engine's progress callback, as the window's
// Cancel button is read, and ends the way a cancel ends.

#include <functional>

namespace kelvo::patcher
{

/** From now on SIGINT, SIGTERM and SIGHUP are noted (the first one counts)
    rather than ending the process, and system calls they interrupt go on
    (SA_RESTART). SIGPIPE is ignored, so that output to a reader that went
    away fails rather than ending the process mid-installation. Call it once,
    from the main thread, before the work starts. */
void noteCancelSignals();

/** The first of those signals that arrived since noteCancelSignals; 0 when
    none did. Any thread. */
int cancelSignal();

/** Runs `work` with SIGINT, SIGTERM and SIGHUP held back (blocked on the
    calling thread); one that came meanwhile takes its effect once `work` is
    done. For a step that must not be cut short where the signals keep their
    usual meaning (--check's clean-up after an earlier update). */
void holdSignalsDuring (const std::function<void()>& work);

/** The exit status for a command cut short by `signal`, as a shell gives
    for a program ended by it: 128 + the signal's number (130 for SIGINT,
    143 for SIGTERM, 129 for SIGHUP). Pure. */
int exitStatusFor (int signal);

} // namespace kelvo::patcher
