/*
 * Wraps a command so that it runs with umask 022 and, under root, as nobody:nogroup, and gives
 * folders to that user so such a run can write to them.
 */
#include "OrdinaryUser.h"

#include <unistd.h>

namespace kelvo::test
{

Command asOrdinaryUser (const Command& command)
{
    juce::StringArray arguments;

    if (::geteuid() == 0)
        arguments.addArray ({ "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" });

    // The shell sets the umask and then execs the wrapped command: $0 is its program and "$@" the
    // rest of its arguments.
    arguments.addArray ({ "sh", "-c", "umask 022 && exec \"$0\" \"$@\"" });
    arguments.addArray (command.arguments);

    auto ordinary = command;
    ordinary.arguments = arguments;
    return ordinary;
}

bool handToOrdinaryUser (const juce::File& folder)
{
    // When not root there is nothing to hand over, so the chown never runs.
    return ::geteuid() != 0
        || run (Command ({ "chown", "-R", "nobody:nogroup", folder.getFullPathName() })).succeeded();
}

} // namespace kelvo::test
