/*
 * Finds what stands in the way of replacing an installation: folders or entries this user's
 * effective ids may not write, and other processes running a program file from inside it.
 * Processes are found by reading the exe link of each numeric /proc entry and matching it against
 * the installation's real path. waitForProgramsToQuit repeats that scan until nothing is found or
 * its callback cancels.
 */
#include "Installation.h"
#include "SystemCalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvo::updater
{

//==============================================================================
// What stands in the way of replacing an installation: files this user can't
// change, and programs that run from it.

namespace
{
    bool mayWrite (int folder, const char* name)
    {
        // Checked with the effective ids, and on a link itself rather than on what it points to.
        return ::faccessat (folder, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Every entry directly inside the folder open as `folder` is writable.
    bool entriesWritable (int folder)
    {
        // A duplicate is listed because closedir closes the descriptor it lists, and the caller's
        // folder must stay open.
        FileDescriptor copy (::dup (folder));
        auto* listing = copy.isOpen() ? ::fdopendir (copy.get()) : nullptr;

        if (listing == nullptr)
            return false;

        copy.release(); // the listing owns it now, and closedir closes it

        auto writable = true;

        // Stops at the first entry that can't be written; only direct children are checked,
        // nothing deeper.
        while (auto* entry = ::readdir (listing))
        {
            if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0
                && ! mayWrite (folder, entry->d_name))
            {
                writable = false;
                break;
            }
        }

        ::closedir (listing);
        return writable;
    }

    // The program file of process `pid` as the kernel names it, without the
    // suffix it adds once that file was deleted; empty when it can't be read.
    juce::String programOf (const char* pid)
    {
        char link[64];
        char target[PATH_MAX];
        std::snprintf (link, sizeof (link), "/proc/%s/exe", pid);
        const auto length = ::readlink (link, target, sizeof (target));

        // readlink adds no terminator, and a length that fills the buffer may have been cut short,
        // so that is refused too.
        if (length <= 0 || length >= static_cast<ssize_t> (sizeof (target)))
            return {};

        auto path = juce::String::fromUTF8 (target, static_cast<int> (length));
        // The suffix " (deleted)" is ten characters long, hence the 10 dropped.
        return path.endsWith (" (deleted)") ? path.dropLastCharacters (10) : path;
    }

    bool isProcessId (const char* name)
    {
        // Only names made of digits alone are processes; other /proc entries, such as self, are
        // skipped.
        if (*name == 0)
            return false;

        for (auto* c = name; *c != 0; ++c)
            if (*c < '0' || *c > '9')
                return false;

        return true;
    }
} // namespace

juce::Result checkInstallChangeable (const juce::File& installRoot)
{
    const auto path = installRoot.getFullPathName();
    const FileDescriptor folder (::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The folder must open as a folder, be writable itself, and have every direct entry writable.
    const auto changeable = folder.isOpen() && mayWrite (AT_FDCWD, path.toRawUTF8()) && entriesWritable (folder.get());

    if (changeable)
        return juce::Result::ok();

    return juce::Result::fail ("Kelvo is installed in " + path + ", which your account can't change. "
                               "Update it from the account that owns it, or ask your administrator.");
}

std::vector<int> programsRunningFrom (const juce::File& installRoot)
{
    std::vector<int> found;
    char canonical[PATH_MAX];

    // When the real path can't be found, nothing is reported as running.
    if (::realpath (installRoot.getFullPathName().toRawUTF8(), canonical) == nullptr)
        return found;

    // The trailing slash keeps a program in /opt/kelvo2 from matching /opt/kelvo; a root of /
    // gives just "/".
    const auto prefix = juce::String::fromUTF8 (canonical).trimCharactersAtEnd ("/") + "/";
    auto* processes = ::opendir ("/proc");

    if (processes == nullptr)
        return found;

    const auto self = ::getpid();
    const juce::StringArray bridge { prefix + "KelvoMCP", prefix + "KelvoMCP.old" };

    while (auto* entry = ::readdir (processes))
    {
        if (! isProcessId (entry->d_name))
            continue;

        const auto pid = std::atoi (entry->d_name);
        const auto program = programOf (entry->d_name);

        // This process and the two KelvoMCP names directly in the installation are never counted.
        if (pid != self && program.startsWith (prefix) && ! bridge.contains (program))
            found.push_back (pid);
    }

    ::closedir (processes);
    return found;
}

juce::String kelvoRunningStatus()
{
    return "Kelvo is running. Save your work and quit Kelvo to finish the update.";
}

juce::Result waitForProgramsToQuit (const juce::File& installRoot,
                                    const std::function<bool (const juce::String& status)>& waiting)
{
    // Rescans every 250 ms; with no callback it waits until none is left, and a callback that
    // returns false ends the wait as cancelled.
    while (! programsRunningFrom (installRoot).empty())
    {
        if (waiting && ! waiting (kelvoRunningStatus()))
            return juce::Result::fail ("Cancelled.");

        juce::Thread::sleep (250);
    }

    return juce::Result::ok();
}

} // namespace kelvo::updater
