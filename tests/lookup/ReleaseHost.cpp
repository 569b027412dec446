/*
 * Runs the release host script under Python as a child process for one test and talks to it only
 * through files in the test's private folder. The host writes its port to one file, reads its
 * scripted responses from another and appends each request it sees to a JSON-lines log. The
 * constructor spawns the host and polls the port file until it holds a number. The destructor
 * terminates and reaps the host. closedPort gives a loopback port that nothing listens on.
 */
#include "ReleaseHost.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// environ is handed to posix_spawn so that the host inherits this process's environment unchanged.
extern char** environ;

ReleaseHost::ReleaseHost (const juce::File& releaseDir, const juce::String& tag, const juce::String& notes)
{
    const auto portFile = work.dir.getChildFile ("port");
    juce::StringArray args { KELVO_PYTHON3, KELVO_RELEASE_HOST,
                             "--port-file", portFile.getFullPathName(),
                             "--lifetime", "60",
                             "--script", work.dir.getChildFile ("script.json").getFullPathName(),
                             "--log", work.dir.getChildFile ("log.jsonl").getFullPathName() };

    if (releaseDir != juce::File())
        args.addArray ({ "--release-dir", releaseDir.getFullPathName(), "--tag", tag, "--notes", notes });

    // argv needs mutable char pointers that stay valid through the spawn, so every argument is
    // first copied into storage. storage is filled completely before any pointer into it is taken.
    std::vector<std::string> storage;
    for (const auto& a : args)
        storage.push_back (a.toStdString());

    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    // argv[0] is the interpreter's path, which posix_spawn uses as given, with no PATH search.
    if (posix_spawn (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    {
        pid = -1;
        ADD_FAILURE() << "could not start the release host";
        return;
    }

    // Up to 400 polls of 25 ms, about ten seconds in all. A port file that is still missing or
    // empty reads as 0, so the loop keeps waiting until the host has written its number.
    for (int i = 0; i < 400 && portNumber == 0; ++i)
    {
        portNumber = portFile.loadFileAsString().getIntValue();

        if (portNumber == 0)
            juce::Thread::sleep (25);
    }

    if (portNumber == 0)
        ADD_FAILURE() << "the release host never reported its port";
}

ReleaseHost::~ReleaseHost()
{
    // pid stays -1 when the spawn failed. kill with -1 would signal every process this test may
    // signal, so the guard is needed.
    if (pid > 0)
    {
        kill (pid, SIGTERM);
        // Reaping the child waits until it has really stopped, before the member folder holding
        // its files is destroyed after this body.
        waitpid (pid, nullptr, 0);
    }
}

juce::String ReleaseHost::url (const juce::String& path) const
{
    return "http://127.0.0.1:" + juce::String (portNumber) + path;
}

void ReleaseHost::script (const juce::String& json) const
{
    // replaceWithText writes a temporary file and renames it, so the host never reads half a script.
    ASSERT_TRUE (juce::JSON::parse (json).isObject()) << "script is not a JSON object";
    // Reached only when the text parsed as an object, because a failing ASSERT returns from this
    // void function.
    ASSERT_TRUE (work.dir.getChildFile ("script.json").replaceWithText (json));
}

juce::Array<juce::var> ReleaseHost::requests() const
{
    juce::StringArray lines;
    // Before the first request the log may not exist yet; loading it then gives an empty string
    // and an empty result.
    lines.addLines (work.dir.getChildFile ("log.jsonl").loadFileAsString());
    // Drops the trailing empty line and any blank ones, so that each line left is one JSON object.
    lines.removeEmptyStrings();

    juce::Array<juce::var> result;
    for (const auto& line : lines)
        result.add (juce::JSON::parse (line));

    return result;
}

int closedPort()
{
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
    // Closing the socket without ever listening leaves that port with nothing on it.
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    close (fd);
    return ntohs (address.sin_port);
}
