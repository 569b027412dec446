#include "ChildProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo::updater
{

namespace
{
    // Milliseconds until `deadline` (a juce::Time::getMillisecondCounterHiRes value).
    int msLeftUntil (double deadline)
    {
        return (int) std::ceil (deadline - juce::Time::getMillisecondCounterHiRes());
    }

    std::vector<char*> argvOf (const juce::StringArray& args)
    {
        std::vector<char*> argv;

        for (const auto& arg : args)
            argv.push_back (const_cast<char*> (arg.toRawUTF8()));

        argv.push_back (nullptr);
        return argv;
    }

    enum class Reading { ended, timedOut };

    // Gathers what comes through `errors` into `text` until it ends (it ends
    // when the child does) or `deadline` passes.
    Reading readUntilEnd (const FileDescriptor& errors, double deadline, juce::MemoryOutputStream& text)
    {
        char buffer[4096];

        for (;;)
        {
            pollfd ready { errors.get(), POLLIN, 0 };

            if (msLeftUntil (deadline) <= 0)
                return Reading::timedOut;

            const auto polled = retryOnInterrupt ([&] { return poll (&ready, 1, std::max (0, msLeftUntil (deadline))); });

            if (polled < 0)
                return Reading::ended;

            if (polled == 0)
                continue;

            const auto got = retryOnInterrupt ([&] { return read (errors.get(), buffer, sizeof (buffer)); });

            if (got <= 0)
                return Reading::ended;

            text.write (buffer, (size_t) got);
        }
    }

    // The child's end status once it exits before `deadline`; empty when it
    // did not, and it and its group were killed.
    std::optional<int> waitForExit (pid_t child, double deadline, Reading reading)
    {
        int status = -1;

        for (;;)
        {
            const auto reaped = reading == Reading::timedOut ? 0 : retryOnInterrupt ([&] { return waitpid (child, &status, WNOHANG); });

            if (reaped == child || reaped < 0)
                return status;

            if (reading == Reading::timedOut || msLeftUntil (deadline) <= 0)
            {
                killChild (child);
                return std::nullopt;
            }

            juce::Thread::sleep (10);
        }
    }
} // namespace

pid_t startInOwnGroup (const juce::StringArray& args, FileDescriptor& errors, int input)
{
    auto argv = argvOf (args);
    int errorPipe[2];

    if (pipe2 (errorPipe, O_CLOEXEC) != 0)
        return -1;

    FileDescriptor readEnd (errorPipe[0]);
    const FileDescriptor writeEnd (errorPipe[1]);
    const FileDescriptor devNull (open ("/dev/null", O_WRONLY | O_CLOEXEC));
    const auto child = fork();

    if (child == 0)
    {
        // Killed when the thread that started it ends, the program's end
        // included: a quit in the middle of an unpacking leaves no tar
        // running. The signal is the child's alone, not what it starts.
        prctl (PR_SET_PDEATHSIG, SIGKILL);
        setpgid (0, 0);

        if (input >= 0)
            dup2 (input, STDIN_FILENO);

        dup2 (devNull.get(), STDOUT_FILENO);
        dup2 (writeEnd.get(), STDERR_FILENO);
        execvp (argv[0], argv.data());
        _exit (127);
    }

    // Set on both sides, so the group exists whichever runs first.
    if (child > 0)
    {
        setpgid (child, child);
        errors = std::move (readEnd);
    }

    return child;
}

std::optional<int> awaitChild (pid_t child, FileDescriptor& errors, double deadline, juce::MemoryOutputStream& text)
{
    const auto reading = errors.isOpen() ? readUntilEnd (errors, deadline, text) : Reading::ended;
    errors.close();
    return waitForExit (child, deadline, reading);
}

void killChild (pid_t child)
{
    kill (-child, SIGKILL);
    int status = 0;
    retryOnInterrupt ([&] { return waitpid (child, &status, 0); });
}

} // namespace kelvo::updater
