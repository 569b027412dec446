#pragma once

// Child processes of the unpacking (tar, and the gzip it starts): started in
// a process group of their own, their error output read until it ends, and
// their end waited for within a deadline, after which the whole group is
// killed. juce::ChildProcess reports a child killed by a signal as exit code
// 0, so a tar that dies half-way would pass for a success: these keep the
// real end status.

#include "SystemCalls.h"

#include <juce_core/juce_core.h>

#include <optional>

#include <sys/types.h>

namespace kelvo::updater
{

/** Starts `args` (the program first, looked up through the search path) the
    way juce::ChildProcess does: standard input from `input` when given (else
    this process's), standard output to /dev/null, standard error piped back
    into `errors`; but in a process group of its own, so that what it starts
    goes with it when killChild kills it. The child itself is sent SIGKILL
    when the thread that started it ends, the program's end included, unless
    that comes in the moment between the fork and the child asking for it;
    what the child starts gets no such signal. The child's id, or -1 when it
    can't be started (a program that can't be found starts, and exits with
    127). */
pid_t startInOwnGroup (const juce::StringArray& args, FileDescriptor& errors, int input = -1);

/** Gathers what comes through `errors` into `text` until it ends (it ends
    when the child does) or `deadline` (a juce::Time::getMillisecondCounterHiRes
    value) passes, closes it, and waits for `child` to exit by the same
    deadline. The child's end status (as waitpid gives it); empty when it
    did not end in time, and it and its group were killed and reaped. */
std::optional<int> awaitChild (pid_t child, FileDescriptor& errors, double deadline, juce::MemoryOutputStream& text);

/** Kills `child` and its group and reaps it. */
void killChild (pid_t child);

} // namespace kelvo::updater
