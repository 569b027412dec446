// Kelvo Patcher: one window that checks for a newer Kelvo and installs it,
// or the same without a window (--check, --update, --go-back). The program's
// entry point: --version, --help and the face without a window are answered
// before anything needs a display; everything else is the application's.

#include "CommandLine.h"
#include "InstanceLock.h"
#include "KelvoVersion.h"
#include "PatcherApplication.h"
#include "TerminalCommands.h"

#include <cstdlib>
#include <iostream>

#include <dlfcn.h>

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new kelvo::patcher::PatcherApplication(); }

namespace
{
// Whether the X server that DISPLAY names takes a connection, asked through
// the same library that JUCE loads at run time. Without one JUCE starts all
// the same and then fails on the first window. An unset DISPLAY means no
// desktop here (JUCE would try ":0.0", someone else's session at best).
bool canOpenDisplay()
{
    const auto* name = std::getenv ("DISPLAY");

    if (name == nullptr || *name == 0)
        return false;

    auto* x11 = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);

    if (x11 == nullptr)
        return false;

    using InitThreads = int (*)();
    using OpenDisplay = void* (*) (const char*);
    using CloseDisplay = int (*) (void*);
    const auto initThreads = reinterpret_cast<InitThreads> (::dlsym (x11, "XInitThreads"));
    const auto openDisplay = reinterpret_cast<OpenDisplay> (::dlsym (x11, "XOpenDisplay"));
    const auto closeDisplay = reinterpret_cast<CloseDisplay> (::dlsym (x11, "XCloseDisplay"));

    if (initThreads == nullptr || openDisplay == nullptr || closeDisplay == nullptr)
        return false;

    // JUCE asks for Xlib's thread support before its first call; so must the
    // first call here. The library stays loaded for JUCE.
    initThreads();
    auto* display = openDisplay (name);

    if (display == nullptr)
        return false;

    closeDisplay (display);
    return true;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String (argv[i]));

    const auto line = kelvo::patcher::parseCommandLine (args);

    if (line.request == kelvo::patcher::Request::showVersion)
    {
        std::cout << "Kelvo Patcher " << KELVO_VERSION << "\n" << std::flush;
        return 0;
    }

    if (line.request == kelvo::patcher::Request::showHelp)
    {
        std::cout << kelvo::patcher::usageText << std::flush;
        return 0;
    }

    if (kelvo::patcher::needsNoWindow (line.request))
        return kelvo::patcher::runWithoutWindow (line);

    if (! canOpenDisplay())
    {
        std::cerr << "Kelvo Patcher needs a desktop session to show its window.\n" << std::flush;
        return 1;
    }

    // A second start by the same user ends at once; the first carries on.
    // Without a lock (an unusable settings folder) the patcher runs all the same.
    if (kelvo::patcher::holdInstanceLock() == kelvo::patcher::InstanceLock::heldByAnother)
        return 0;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
