#include "BridgeRunner.h"
#include "TempFolder.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
constexpr auto timeLimit = std::chrono::seconds (60);

std::string readAll (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// Starts KelvoMCP with HOME set to `home` and the three standard streams on
// the given descriptors (which the child keeps and the caller still owns).
pid_t launch (const std::vector<std::string>& arguments, const juce::File& home, int in, int out, int err)
{
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are made.
    std::vector<std::string> argStrings { KELVO_MCP_PATH };
    argStrings.insert (argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStrings)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    std::vector<std::string> envStrings { "HOME=" + home.getFullPathName().toStdString() };
    for (auto** e = environ; *e != nullptr; ++e)
        if (std::strncmp (*e, "HOME=", 5) != 0)
            envStrings.emplace_back (*e);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    const auto pid = fork();

    if (pid == 0)
    {
        if (dup2 (in, 0) < 0 || dup2 (out, 1) < 0 || dup2 (err, 2) < 0)
            _exit (127);

        for (int fd = 3; fd < 1024; ++fd)
            close (fd);

        execve (argv[0], argv.data(), envp.data());
        _exit (127);
    }

    return pid;
}

// Waits for the child until the time limit, then kills it.
void reap (pid_t pid, BridgeRun& run)
{
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    int waitStatus = 0;
    pid_t ended = 0;

    while ((ended = waitpid (pid, &waitStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));

    if (ended == 0)
    {
        kill (pid, SIGKILL);
        waitpid (pid, &waitStatus, 0);
    }
    else if (ended == pid && WIFEXITED (waitStatus))
    {
        run.exited = true;
        run.status = WEXITSTATUS (waitStatus);
    }
}

juce::File makeWorkFolder()
{
    return kelvo::test::createTempFolder ("kelvo-bridge-run");
}
} // namespace

BridgeRun runBridge (const std::string& input, const std::vector<std::string>& arguments, const juce::File& home)
{
    const auto work = makeWorkFolder();
    const auto homeFolder = home == juce::File() ? work.getChildFile ("home") : home;
    homeFolder.createDirectory();

    const auto inFile = work.getChildFile ("stdin");
    const auto outFile = work.getChildFile ("stdout");
    const auto errFile = work.getChildFile ("stderr");

    if (input.empty())
        inFile.create(); // replaceWithData would delete the file rather than leave it empty
    else
        inFile.replaceWithData (input.data(), input.size());

    const auto in = open (inFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    const auto out = open (outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto err = open (errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    BridgeRun run;

    if (in >= 0 && out >= 0 && err >= 0)
    {
        if (const auto pid = launch (arguments, homeFolder, in, out, err); pid > 0)
            reap (pid, run);

        run.out = readAll (outFile);
        run.err = readAll (errFile);
    }

    for (auto fd : { in, out, err })
        if (fd >= 0)
            close (fd);

    work.deleteRecursively();
    return run;
}

LiveBridge::LiveBridge() : work (makeWorkFolder())
{
    std::signal (SIGPIPE, SIG_IGN); // a write to a bridge that has ended must fail, not end the tests

    const auto home = work.getChildFile ("home");
    home.createDirectory();
    const auto err = open (work.getChildFile ("stderr").getFullPathName().toRawUTF8(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    int input[2] = { -1, -1 }, output[2] = { -1, -1 };

    if (err >= 0 && pipe2 (input, O_CLOEXEC) == 0 && pipe2 (output, O_CLOEXEC) == 0)
    {
        pid = launch ({}, home, input[0], output[1], err);
        toBridge = input[1];
        fromBridge = output[0];
    }

    for (auto fd : { input[0], output[1], err })
        if (fd >= 0)
            close (fd);
}

LiveBridge::~LiveBridge()
{
    if (pid > 0)
        finish();

    work.deleteRecursively();
}

bool LiveBridge::writeLine (const std::string& line)
{
    const auto text = line + "\n";
    size_t written = 0;

    while (toBridge >= 0 && written < text.size())
    {
        const auto n = write (toBridge, text.data() + written, text.size() - written);

        if (n <= 0)
            return false;

        written += (size_t) n;
    }

    return toBridge >= 0;
}

std::string LiveBridge::readLine (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        if (const auto end = pending.find ('\n'); end != std::string::npos)
        {
            auto line = pending.substr (0, end);
            pending.erase (0, end + 1);
            return line;
        }

        const auto now = juce::Time::getMillisecondCounter();

        if (fromBridge < 0 || now >= deadline)
            return {};

        pollfd ready { fromBridge, POLLIN, 0 };

        if (poll (&ready, 1, (int) (deadline - now)) <= 0)
            return {};

        char buffer[4096];
        const auto n = read (fromBridge, buffer, sizeof (buffer));

        if (n <= 0)
            return {};

        pending.append (buffer, (size_t) n);
    }
}

BridgeRun LiveBridge::finish()
{
    if (toBridge >= 0)
        close (toBridge);

    toBridge = -1;

    // Drain what is left of the output (end of input ends the bridge, which
    // closes it), so that a long last answer cannot block the bridge's exit.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;

    while (fromBridge >= 0 && std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready { fromBridge, POLLIN, 0 };

        if (poll (&ready, 1, 100) < 0)
            break;

        if (ready.revents == 0)
            continue;

        char buffer[4096];
        const auto n = read (fromBridge, buffer, sizeof (buffer));

        if (n <= 0)
            break;

        pending.append (buffer, (size_t) n);
    }

    BridgeRun run;

    if (pid > 0)
        reap (pid, run);

    pid = -1;

    if (fromBridge >= 0)
        close (fromBridge);

    fromBridge = -1;
    run.out = std::move (pending);
    run.err = readAll (work.getChildFile ("stderr"));
    return run;
}

std::string wireLine (const juce::String& json)
{
    juce::var value;

    if (juce::JSON::parse (json, value).failed())
        return "<expected value is not JSON: " + json.toStdString() + ">\n";

    return juce::JSON::toString (value, true, 15).toStdString() + "\n";
}

std::string wireLines (std::initializer_list<juce::String> jsonValues)
{
    std::string lines;

    for (const auto& json : jsonValues)
        lines += wireLine (json);

    return lines;
}
