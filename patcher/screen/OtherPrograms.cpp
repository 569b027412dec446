/*
 * Starts a program detached through fork and execl, and screens addresses before they reach the
 * browser.
 */
#include "OtherPrograms.h"

#include <unistd.h>

namespace kelvo::patcher
{

bool startDetached (const juce::File& program)
{
    const auto path = program.getFullPathName().toStdString();
    const auto pid = ::fork();

    // Child only: a new session, then the program, with exit code 127 if execl returns.
    if (pid == 0)
    {
        ::setsid();
        ::execl (path.c_str(), path.c_str(), static_cast<char*> (nullptr));
        ::_exit (127);
    }

    return pid > 0;
}

bool canOpenInBrowser (const juce::String& address)
{
    return (address.startsWithIgnoreCase ("https://") || address.startsWithIgnoreCase ("http://"))
           && ! address.containsAnyOf ("\"$`\\\n\r");
}

} // namespace kelvo::patcher
