#pragma once

// Kelvo Patcher's command line: [--install FOLDER] [--from-kelvo], or
// --version or --help on their own.

#include "StartedBy.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace kelvo::patcher
{

/** What the command line asks for. */
enum class Request
{
    openWindow,
    showVersion,
    showHelp
};

/** A command line as parseCommandLine reads it. */
struct CommandLine
{
    Request request = Request::openWindow;
    std::optional<juce::File> installRoot; // the folder after the first "--install"; none without one
    StartedBy startedBy = StartedBy::user;
};

/** Reads the arguments (without the program's name), each matched exactly.
    The folder after the first "--install" counts from the working folder, as
    in a shell, and is a folder whatever its name; an empty one names no
    installation (the empty File) rather than the working folder itself. A
    "--install" at the end names none. The first "--version" or "--help" that
    is no such folder is the request. "--from-kelvo" anywhere means Kelvo
    started the patcher. Pure: any thread. */
CommandLine parseCommandLine (const juce::StringArray& args);

/** The usage text that --help prints. */
extern const char* const usageText;

} // namespace kelvo::patcher
