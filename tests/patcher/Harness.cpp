#include "Harness.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace juce
{
// The message loop's own step on Linux: dispatches what is pending and answers
// false when nothing was. JUCE's runDispatchLoopUntil needs modal loops, which
// the library is built without.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace patchertest
{

bool runLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done() && juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (2);

    return done();
}

void runLoopFor (int milliseconds)
{
    runLoopUntil ([] { return false; }, milliseconds);
}

bool runCommand (const juce::StringArray& command, const juce::File& workingDir)
{
    juce::StringArray args (command);

    if (workingDir != juce::File())
    {
        // ChildProcess has no working folder of its own.
        args = { "sh", "-c", "cd \"$0\" && exec \"$@\"", workingDir.getFullPathName() };
        args.addArray (command);
    }

    juce::ChildProcess child;

    if (! child.start (args, juce::ChildProcess::wantStdErr | juce::ChildProcess::wantStdOut))
        return false;

    child.readAllProcessOutput();

    if (! child.waitForProcessToFinish (60000))
    {
        child.kill();
        return false;
    }

    return child.getExitCode() == 0;
}

void writeExecutable (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text, false, false, "\n"); // "\r\n" by default, which breaks "#!"
    file.setExecutePermission (true);
}

void makeInstallation (const juce::File& root, const juce::String& version)
{
    root.createDirectory();
    writeExecutable (root.getChildFile ("Kelvo"),
                     "#!/bin/sh\necho \"Kelvo " + version + "\" > \"$(dirname \"$0\")/started.txt\"\n");
    root.getChildFile ("lib").createDirectory();
    root.getChildFile ("lib/engine.txt").replaceWithText ("engine " + version);
    root.getChildFile ("notes.txt").replaceWithText ("my own notes");
}

bool makeReleaseArchive (const juce::File& archive, const juce::String& version)
{
    TempDir build;
    auto top = build.dir.getChildFile ("Kelvo-Linux");
    makeInstallation (top, version);
    top.getChildFile ("notes.txt").deleteFile();

    archive.getParentDirectory().createDirectory();

    if (archive.getFileName().endsWithIgnoreCase (".zip"))
        return runCommand ({ "zip", "-qr", archive.getFullPathName(), "Kelvo-Linux" }, build.dir);

    return runCommand ({ "tar", "czf", archive.getFullPathName(), "-C", build.dir.getFullPathName(), "Kelvo-Linux" });
}

ReleaseHost::~ReleaseHost()
{
    if (process.isRunning())
        process.kill();
}

bool ReleaseHost::start (const juce::StringArray& arguments)
{
    auto portFile = work.dir.getChildFile ("port");
    juce::StringArray command { KELVO_PYTHON3, KELVO_RELEASE_HOST,
                                "--port-file", portFile.getFullPathName(), "--lifetime", "90" };
    command.addArray (arguments);

    if (! process.start (command, 0))
        return false;

    for (int wait = 0; wait < 200 && ! portFile.existsAsFile(); ++wait)
        juce::Thread::sleep (50);

    port = portFile.loadFileAsString().trim().getIntValue();
    ::setenv ("KELVO_UPDATE_URL", (base() + "/latest").toRawUTF8(), 1);
    return port > 0;
}

juce::File writeScript (const juce::File& file, const juce::var& script)
{
    file.replaceWithText (juce::JSON::toString (script));
    return file;
}

//==============================================================================
// A private X server for the whole test program: components and fonts are
// created as they are in the real window.
class PrivateDisplay : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The shell prints the pid of `timeout`, which it then becomes and
        // which ends the server after a while should this program die first.
        // Xvfb picks a free display itself and writes its number to the given
        // descriptor once it accepts clients.
        if (server.start ({ "sh", "-c", "echo $$; exec timeout 120 Xvfb -displayfd 3 -nolisten tcp "
                                        "-screen 0 1024x768x24 3>&1 >/dev/null 2>&1" },
                          juce::ChildProcess::wantStdOut))
        {
            pid = readLine().getIntValue();
            const auto display = readLine();

            if (display.isNotEmpty() && display.containsOnly ("0123456789"))
                number = display.getIntValue();
        }

        ASSERT_GE (number, 0) << "could not start Xvfb";
        ::setenv ("DISPLAY", (":" + juce::String (number)).toRawUTF8(), 1);

        // JUCE sets up Xlib's threads and its own X error handlers only for a
        // standalone application, which it recognises by this factory being
        // set. Without them a harmless X error (a window manager's atom that a
        // bare server lacks) ends the process. The factory is never called.
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    }

    void TearDown() override
    {
        // `timeout` passes the signal on to the server.
        if (pid > 0)
            ::kill (pid, SIGTERM);

        server.waitForProcessToFinish (5000);
    }

private:
    // One byte at a time: a read waits until its whole buffer is filled.
    juce::String readLine()
    {
        juce::String line;
        char c = 0;

        while (server.readProcessOutput (&c, 1) == 1 && c != '\n')
            line += juce::String::charToString ((juce::juce_wchar) (unsigned char) c);

        return line.trim();
    }

    juce::ChildProcess server;
    int pid = 0;
    int number = -1;
};

[[maybe_unused]] const auto* const display = ::testing::AddGlobalTestEnvironment (new PrivateDisplay());

} // namespace patchertest
