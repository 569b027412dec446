#pragma once

// Kelvo Patcher's command line: [--install FOLDER] [--from-kelvo] for the
// window; --check, --update or --go-back (with --json, --quiet, --wait) for
// the face without a window; or --version or --help on their own.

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
    showHelp,
    check,  // --check: look the release up, print what it found
    update, // --update: install the latest release when it is newer
    goBack  // --go-back: install again the version the installation had
};

/** How --check prints what it found. */
enum class Output
{
    text, // one line for a person
    json  // one JSON object (--json)
};

/** What the face without a window prints. */
enum class Verbosity
{
    normal, // progress on standard error, the outcome on standard output
    quiet   // failures only (--quiet)
};

/** What an update does when it finds Kelvo running. */
enum class WhenKelvoRuns
{
    stop, // end with "Kelvo is running" and the status scripts retry on
    wait  // wait for it to quit, as the window does (--wait)
};

/** A command line as parseCommandLine reads it. */
struct CommandLine
{
    Request request = Request::openWindow;
    std::optional<juce::File> installRoot; // the folder after the first "--install"; none without one
    StartedBy startedBy = StartedBy::user;
    Output output = Output::text;
    Verbosity verbosity = Verbosity::normal;
    WhenKelvoRuns whenKelvoRuns = WhenKelvoRuns::stop;
};

/** Reads the arguments (without the program's name), each matched exactly.
    The folder after the first "--install" counts from the working folder, as
    in a shell, and is a folder whatever its name; an empty one names no
    installation (the empty File) rather than the working folder itself. A
    "--install" at the end names none. The first "--version", "--help",
    "--check", "--update" or "--go-back" that is no such folder is the
    request. "--from-kelvo" anywhere means Kelvo started the patcher;
    "--json", "--quiet" and "--wait" that are no such folder set the output,
    the verbosity and the wait. Pure: any thread. */
CommandLine parseCommandLine (const juce::StringArray& args);

/** Whether the request is answered without a window: every one but
    openWindow. Pure. */
bool needsNoWindow (Request request);

/** The usage text that --help prints. */
extern const char* const usageText;

} // namespace kelvo::patcher
