#include "CommandLine.h"

namespace kelvo::patcher
{

const char* const usageText =
    "Usage: KelvoPatcher [--install FOLDER] [--from-kelvo]\n"
    "Checks for a newer Kelvo and, when you agree, installs it.\n"
    "  --install FOLDER  update the Kelvo installation in FOLDER instead of the one\n"
    "                    the patcher sits in\n"
    "  --from-kelvo      the patcher was started by Kelvo: once the update is done,\n"
    "                    it asks you to restart Kelvo instead of offering to open it\n";

namespace
{
    juce::File folderNamed (const juce::String& name)
    {
        return name.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (name);
    }
}

CommandLine parseCommandLine (const juce::StringArray& args)
{
    CommandLine line;
    line.startedBy = args.contains ("--from-kelvo") ? StartedBy::kelvo : StartedBy::user;

    for (int i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--install")
        {
            if (i + 1 < args.size() && ! line.installRoot.has_value())
                line.installRoot = folderNamed (args[i + 1]);

            ++i;
        }
        else if (line.request == Request::openWindow && (args[i] == "--version" || args[i] == "--help"))
        {
            line.request = args[i] == "--version" ? Request::showVersion : Request::showHelp;
        }
    }

    return line;
}

} // namespace kelvo::patcher
