/*
 * Starts child programs described by a Command and collects what they leave behind. Each Command
 * with-method returns a changed copy; launch turns the Command into argument and environment
 * strings, forks and execs with the three standard streams on given descriptors. A Child owns a
 * work folder and talks to the program either over pipes, for line exchanges through writeLine and
 * readLine, or through files, with input written beforehand and output captured. finish closes
 * input, drains output, waits up to the time limit, kills the program if it is still running and
 * returns an Outcome; run is the one-shot form over files.
 */
#include "Process.h"
#include "TempFolder.h"
#include "Waiting.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, copied into each child's.
extern char** environ;

namespace kelvo::test
{

// Settings are appended, so several calls add up.
Command Command::withEnvironment (const juce::StringArray& settings) const { auto c = *this; c.environment.addArray (settings); return c; }
Command Command::withHome (const juce::File& folder) const                 { auto c = *this; c.home = folder; return c; }
Command Command::inFolder (const juce::File& folder) const                 { auto c = *this; c.workingFolder = folder; return c; }
Command Command::withTimeLimit (int milliseconds) const                    { auto c = *this; c.timeLimitMs = milliseconds; return c; }
Command Command::withErrorInOutput() const                                 { auto c = *this; c.errorInOutput = true; return c; }

namespace
{
std::string readAll (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    // An empty block may have no data pointer, so it is not used.
    return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
}

int openForWriting (const juce::File& file)
{
    // Truncated on open, so output from an earlier child with the same name cannot remain.
    return ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// The pointers point into `strings`, which must outlive them and stay unchanged; the final nullptr
// ends the list for exec.
std::vector<char*> pointersTo (std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back (s.data());
    pointers.push_back (nullptr);
    return pointers;
}

// Starts the command with its three standard streams on the given descriptors
// (which the child gets and the caller still owns). Answers 0 when fork fails.
pid_t launch (const Command& command, int in, int out, int err)
{
    // Everything the child needs is made before fork: after it, the child only
    // makes calls that are safe between fork and exec.
    std::vector<std::string> argStrings;
    // Everything is copied to std::string before fork, so the child makes no further allocations.
    for (const auto& a : command.arguments)
        argStrings.push_back (a.toStdString());

    auto settings = command.environment;
    // HOME is treated like any other setting and replaces the inherited one.
    if (command.home != juce::File())
        settings.add ("HOME=" + command.home.getFullPathName());

    std::vector<std::string> envStrings;
    // An inherited entry is dropped when a setting has the same name; comparing up to and
    // including "=" keeps "HOMEDIR=x" distinct from "HOME=y".
    for (auto** e = environ; *e != nullptr; ++e)
    {
        const auto entry = juce::String::fromUTF8 (*e);
        bool replaced = false;
        for (const auto& s : settings)
            replaced = replaced || entry.upToFirstOccurrenceOf ("=", true, false) == s.upToFirstOccurrenceOf ("=", true, false);
        if (! replaced)
            envStrings.emplace_back (*e);
    }
    // Settings come after the kept entries.
    for (const auto& s : settings)
        envStrings.push_back (s.toStdString());

    // An empty path means the child stays in the parent's folder.
    const auto folder = command.workingFolder.getFullPathName().toStdString();
    auto argv = pointersTo (argStrings);
    auto envp = pointersTo (envStrings);

    const auto pid = fork();

    if (pid == 0)
    {
        // The copies on 0 to 2 lose the close-on-exec flag, so they survive exec although the
        // originals were opened with O_CLOEXEC.
        if (dup2 (in, 0) < 0 || dup2 (out, 1) < 0 || dup2 (err, 2) < 0)
            _exit (127);

        // Any other inherited descriptor below 1024 is closed, so the child cannot keep another
        // pipe end open.
        for (int fd = 3; fd < 1024; ++fd)
            close (fd);

        if (! folder.empty() && chdir (folder.c_str()) != 0)
            _exit (127);

        // The parent ignores SIGPIPE, and an ignored signal stays ignored across exec, so the
        // default is restored.
        std::signal (SIGPIPE, SIG_DFL);
        execvpe (argv[0], argv.data(), envp.data());
        // 127 reports that chdir, dup2 or exec failed.
        _exit (127);
    }

    // A failed fork (-1) becomes 0, which the constructor treats as no child.
    return pid > 0 ? pid : 0;
}
} // namespace

//==============================================================================
Outcome run (const Command& command, const std::string& input)
{
    // Files mode, so a child that never reads its input cannot block the test.
    Child child (command, Child::Streams::files, input);
    return child.finish();
}

//==============================================================================
Child::Child (const Command& command, Streams streamsToUse, const std::string& input)
    : work (createTempFolder ("kelvo-child")), timeLimitMs (command.timeLimitMs), streams (streamsToUse)
{
    // With SIGPIPE ignored, write returns an error instead.
    std::signal (SIGPIPE, SIG_IGN); // a write to a child that has ended must fail, not end the tests

    int in = -1, out = -1;

    if (streams == Streams::pipes)
    {
        int input[2] = { -1, -1 }, output[2] = { -1, -1 };

        // The ends are used only when both pipes were made; otherwise in and out stay -1 and
        // nothing is launched.
        if (pipe2 (input, O_CLOEXEC) == 0 && pipe2 (output, O_CLOEXEC) == 0)
        {
            in = input[0];
            toChild = input[1];
            out = output[1];
            fromChild = output[0];
        }
    }
    else
    {
        // Standard input from a file: a child that does not read it never blocks the test.
        const auto inFile = work.getChildFile ("stdin");
        // The file exists even for empty input, so the open below succeeds.
        inFile.create(); // replaceWithData would delete the file rather than leave it empty
        if (! input.empty())
            inFile.replaceWithData (input.data(), input.size());

        in = ::open (inFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        out = openForWriting (work.getChildFile ("stdout"));
    }

    // With errorInOutput both streams share one descriptor; with pipes, stderr goes down the same
    // pipe.
    const auto err = command.errorInOutput ? out : openForWriting (work.getChildFile ("stderr"));

    if (in >= 0 && out >= 0 && err >= 0)
        processId = launch (command, in, out, err);

    // With no child, ended stays true, so stop, reap and signal do nothing.
    ended = processId <= 0;

    // The parent closes its copies of the child's ends, so reading the output pipe sees end of
    // file when the child exits; err is skipped when it is out, to avoid closing it twice.
    for (auto fd : { in, out, err == out ? -1 : err })
        if (fd >= 0)
            close (fd);
}

Child::~Child()
{
    // Stopped before the pipes close and the folder goes.
    stop();

    for (auto fd : { toChild, fromChild })
        if (fd >= 0)
            close (fd);

    work.deleteRecursively();
}

void Child::stop()
{
    if (ended)
        return;

    ::kill (processId, SIGTERM);

    // Five seconds' grace after SIGTERM, then SIGKILL and a blocking wait.
    if (! reap (5000))
    {
        ::kill (processId, SIGKILL);
        reap (-1);
    }
}

bool Child::reap (int timeoutMs)
{
    // One look at the child; with no time-out, a wait for its end.
    const auto hasEnded = [this, timeoutMs]
    {
        if (ended)
            return true;

        int waitStatus = 0;
        // A negative timeout blocks in waitpid; otherwise each look uses WNOHANG.
        const auto done = waitpid (processId, &waitStatus, timeoutMs < 0 ? 0 : WNOHANG);

        // An error such as a child already reaped also counts as ended, with exited false.
        if (done == processId || done < 0)
        {
            ended = true;
            exited = done == processId && WIFEXITED (waitStatus);
            // A child ended by a signal has status -1.
            status = exited ? WEXITSTATUS (waitStatus) : -1;
        }

        return ended;
    };

    // Otherwise hasEnded is checked through waitUntil until it answers true or timeoutMs passes.
    return timeoutMs < 0 ? hasEnded() : waitUntil (hasEnded, timeoutMs, 2);
}

bool Child::isRunning()             { return ! reap (0); }
bool Child::waitForExit (int ms)    { return reap (ms); }

void Child::signal (int number) const
{
    // Once reaped, the process id may belong to another process, so no signal is sent.
    if (! ended)
        ::kill (processId, number);
}

bool Child::writeLine (const std::string& line)
{
    const auto text = line + "\n";
    size_t written = 0;

    // The loop covers partial writes; n <= 0 includes the child having closed its input.
    while (toChild >= 0 && written < text.size())
    {
        const auto n = write (toChild, text.data() + written, text.size() - written);

        if (n <= 0)
            return false;

        written += (size_t) n;
    }

    // False in files mode, where there is no pipe.
    return toChild >= 0;
}

std::string Child::readLine (int timeoutMs)
{
    // Milliseconds on a 32-bit counter; the remaining wait is deadline minus now.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        // Buffered lines come out first without reading: pending "a\nb" gives "a" and keeps "b".
        if (const auto end = pending.find ('\n'); end != std::string::npos)
        {
            auto line = pending.substr (0, end);
            pending.erase (0, end + 1);
            return line;
        }

        const auto now = juce::Time::getMillisecondCounter();

        if (fromChild < 0 || now >= deadline)
            return {};

        pollfd ready { fromChild, POLLIN, 0 };

        // On a time-out or poll error the buffer is kept for the next call.
        if (poll (&ready, 1, (int) (deadline - now)) <= 0)
            return {};

        char buffer[4096];
        const auto n = read (fromChild, buffer, sizeof (buffer));

        // End of file: an unfinished last line stays in pending and ends up in finish's output.
        if (n <= 0)
            return {};

        pending.append (buffer, (size_t) n);
    }
}

Outcome Child::finish()
{
    if (toChild >= 0)
        close (toChild);

    // A second finish or writeLine sees no pipe.
    toChild = -1;

    // Drain the output (end of input ends a well-behaved child, which closes
    // it), so that a long last answer cannot block the child's exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeLimitMs);

    // Reads until end of file or the time limit, so the child never blocks on a full pipe.
    while (fromChild >= 0 && std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready { fromChild, POLLIN, 0 };

        // 100 ms slices let the deadline be checked even when nothing arrives.
        if (poll (&ready, 1, 100) < 0)
            break;

        if (ready.revents == 0)
            continue;

        char buffer[4096];
        const auto n = read (fromChild, buffer, sizeof (buffer));

        if (n <= 0)
            break;

        pending.append (buffer, (size_t) n);
    }

    if (fromChild >= 0)
        close (fromChild);

    fromChild = -1;

    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());

    // Whatever is left of the same limit; when draining used it all, there is one look with zero
    // time.
    if (! reap ((int) std::max<long long> (0, remaining.count())))
    {
        ::kill (processId, SIGKILL);
        reap (-1);
        // A killed child is reported as not having exited.
        exited = false;
    }

    Outcome outcome;
    // In pipe mode this includes anything readLine buffered but did not return.
    outcome.out = streams == Streams::pipes ? std::move (pending) : readAll (work.getChildFile ("stdout"));
    outcome.err = readAll (work.getChildFile ("stderr"));
    outcome.exited = exited;
    outcome.status = exitStatus();
    return outcome;
}

} // namespace kelvo::test
