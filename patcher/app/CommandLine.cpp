/*
 * Parses the patcher's arguments into a CommandLine in one pass, and holds the usage text that
 * --help prints. Request flags are looked up in a table, and the other flags set their own fields.
 * Neither the first request nor the first --install folder is replaced by a later one. Repeating
 * --json, --quiet or --wait just sets the same field again.
 */
#include "CommandLine.h"

#include <utility>

namespace kelvo::patcher
{

const char* const usageText =
    "Usage: KelvoPatcher [--install FOLDER] [--from-kelvo]\n"
    "       KelvoPatcher --check [--json] [--install FOLDER] [--quiet]\n"
    "       KelvoPatcher --update [--wait] [--install FOLDER] [--quiet]\n"
    "       KelvoPatcher --go-back [--wait] [--install FOLDER] [--quiet]\n"
    "Checks for a newer Kelvo and, when you agree, installs it. Without --check,\n"
    "--update or --go-back it opens its window; with one of them it needs no\n"
    "desktop.\n"
    "  --install FOLDER  update the Kelvo installation in FOLDER instead of the one\n"
    "                    the patcher sits in\n"
    "  --from-kelvo      the patcher was started by Kelvo: once the update is done,\n"
    "                    it asks you to restart Kelvo instead of offering to open it\n"
    "  --check           look for a newer Kelvo and print one line: status 0 up to\n"
    "                    date, 100 an update is available, 1 the check failed\n"
    "  --json            with --check: print one JSON object instead (same statuses)\n"
    "  --update          install the latest Kelvo when it is newer: status 0 installed\n"
    "                    or already up to date, 1 failed, 75 Kelvo is running (try\n"
    "                    again later, or add --wait)\n"
    "  --go-back         install again the version the installation had before its\n"
    "                    last update: statuses as for --update\n"
    "  --wait            with --update or --go-back: wait for Kelvo to quit\n"
    "  --quiet           print failures only\n"
    "  --version         print the version; --help prints this\n"
    "SIGINT, SIGTERM and SIGHUP cancel an update (status 130, 143, 129): the\n"
    "installation stays the old release, or is the new one when it came too late.\n"
    "Only one Kelvo Patcher runs at a time for each user; another one ends with\n"
    "\"Kelvo Patcher is already running.\" and status 1.\n";

namespace
{
    juce::File folderNamed (const juce::String& name)
    {
        // An empty name gives the default File rather than a child of the working folder. Any
        // other name, such as "kelvo", is resolved against the working directory.
        return name.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (name);
    }

    const std::pair<const char*, Request> requests[] {
        { "--version", Request::showVersion },
        { "--help", Request::showHelp },
        { "--check", Request::check },
        { "--update", Request::update },
        { "--go-back", Request::goBack },
    };

    std::optional<Request> requestNamed (const juce::String& arg)
    {
        for (const auto& [name, request] : requests)
            if (arg == name)
                return request;

        return {};
    }
} // namespace

CommandLine parseCommandLine (const juce::StringArray& args)
{
    CommandLine line;
    // This flag is searched for over the whole list. It therefore counts even where the loop reads
    // it as a folder, as in "--install --from-kelvo".
    line.startedBy = args.contains ("--from-kelvo") ? StartedBy::kelvo : StartedBy::user;

    for (int i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--install")
        {
            // Only the first --install sets the folder, but a repeated one still skips its
            // argument. At the end of the list nothing is set, and the increment just ends the
            // loop.
            if (i + 1 < args.size() && ! line.installRoot.has_value())
                line.installRoot = folderNamed (args[i + 1]);

            ++i;
        }
        else if (const auto request = requestNamed (args[i]); request && line.request == Request::openWindow)
        {
            // This branch is reached only while no request is set yet, so "--check --update" stays
            // a check. A later request name falls through the remaining branches and is ignored.
            line.request = *request;
        }
        else if (args[i] == "--json")
        {
            line.output = Output::json;
        }
        else if (args[i] == "--quiet")
        {
            line.verbosity = Verbosity::quiet;
        }
        else if (args[i] == "--wait")
        {
            line.whenKelvoRuns = WhenKelvoRuns::wait;
        }
    }

    return line;
}

bool needsNoWindow (Request request)
{
    return request != Request::openWindow;
}

} // namespace kelvo::patcher
