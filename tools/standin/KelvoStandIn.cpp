// KelvoStandIn: plays the DAW's side of the assistant connection. It listens on
// loopback, publishes its port and token in the endpoint file, answers the
// bridge's requests over a demo project, and removes the file when it stops.
// In test installations it also stands in as the "Kelvo" program itself.
#include "EndpointFile.h"
#include "LocalHttp.h"
#include "SettingsPaths.h"
#include "KelvoVersion.h"
#include "McpHost.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace
{
using namespace kelvo;

constexpr int requestTimeoutMs = 10000;

volatile std::sig_atomic_t stopRequested = 0;
std::atomic<int> openConnections { 0 };

void requestStop (int) { stopRequested = 1; }

void installStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset (&action.sa_mask);
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGTERM, &action, nullptr);
}

// The build's version, or the trimmed text of version.txt beside the real executable, as
// installations ship one.
juce::String standInVersion()
{
    auto versionFile = juce::File ("/proc/self/exe").getLinkedTarget().getSiblingFile ("version.txt");
    auto text = versionFile.existsAsFile() ? versionFile.loadFileAsString().trim() : juce::String();
    return text.isNotEmpty() ? text : juce::String (KELVO_VERSION);
}

// Seconds from "--lifetime SECONDS", else from KELVO_STANDIN_LIFETIME; none: run until a signal.
std::optional<double> lifetimeSeconds (const juce::StringArray& args)
{
    auto text = juce::String();
    if (auto index = args.indexOf ("--lifetime"); index >= 0)
        text = args[index + 1];
    else if (auto* fromEnvironment = std::getenv ("KELVO_STANDIN_LIFETIME"))
        text = fromEnvironment;

    if (text.trim().isEmpty())
        return {};
    return juce::jmax (0.0, text.getDoubleValue());
}

void printHelp()
{
    std::cout << "KelvoStandIn: stands in for Kelvo's AI assistant connection.\n"
                 "Listens on 127.0.0.1, writes its port and token to "
              << assistant::endpointFile().getFullPathName() << "\n"
              << "and answers KelvoMCP over a demo project until it is stopped.\n"
                 "  --lifetime SECONDS  stop by itself after this long (or set KELVO_STANDIN_LIFETIME)\n"
                 "  --version           print the version (from version.txt beside the program, else " KELVO_VERSION ")\n";
}

// Closing a socket with bytes still unread makes the kernel reset the
// connection, and a client still sending a body we refused (413) would get that
// reset instead of our answer. So its remaining bytes are read and dropped for
// a little while first.
void dropRestOfRequest (juce::StreamingSocket& socket)
{
    char scrap[8192];
    auto giveUpAt = juce::Time::getMillisecondCounter() + 2000;
    while (juce::Time::getMillisecondCounter() < giveUpAt
           && socket.waitUntilReady (true, 200) == 1
           && socket.read (scrap, (int) sizeof (scrap), false) > 0)
    {
    }
}

void serveConnection (std::shared_ptr<standin::Host> host, std::unique_ptr<juce::StreamingSocket> socket)
{
    assistant::HttpMessage request;
    auto complete = assistant::readHttp (*socket, request, assistant::HttpKind::request, requestTimeoutMs);
    auto response = standin::respondTo (*host, request, complete);
    if (response.isNotEmpty() && assistant::writeAll (*socket, response) && ! complete)
        dropRestOfRequest (*socket);
    socket->close();
    --openConnections;
}

// Removes the endpoint file unless a newer host has written its own into it since.
void withdrawEndpoint (const assistant::Endpoint& ours)
{
    auto file = assistant::endpointFile();
    auto current = assistant::readEndpoint (file);
    if (current && current->port == ours.port && current->token == ours.token)
        file.deleteFile();
}
} // namespace

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    for (auto& arg : args)
    {
        if (arg == "--version")
        {
            std::cout << "Kelvo " << standInVersion() << std::endl;
            return 0;
        }
        if (arg == "--help" || arg == "-h")
        {
            printHelp();
            return 0;
        }
    }

    installStopHandlers();
    auto lifetime = lifetimeSeconds (args);
    auto stopAtMs = juce::Time::getMillisecondCounterHiRes() + lifetime.value_or (0) * 1000.0;

    juce::StreamingSocket listener;
    if (! listener.createListener (0, "127.0.0.1"))
    {
        std::cerr << "KelvoStandIn: cannot listen on 127.0.0.1" << std::endl;
        return 1;
    }

    auto host = std::make_shared<standin::Host>();
    host->project = standin::makeDemoProject();
    host->version = standInVersion();
    host->token = assistant::makeToken();
    const assistant::Endpoint endpoint { listener.getBoundPort(), host->token };

    if (! assistant::writeEndpoint (endpoint, assistant::endpointFile()))
    {
        std::cerr << "KelvoStandIn: cannot write " << assistant::endpointFile().getFullPathName() << std::endl;
        return 1;
    }
    std::cerr << "KelvoStandIn: listening on 127.0.0.1:" << endpoint.port << std::endl;

    while (stopRequested == 0 && ! (lifetime && juce::Time::getMillisecondCounterHiRes() >= stopAtMs))
    {
        if (listener.waitUntilReady (true, 100) != 1)
            continue;
        std::unique_ptr<juce::StreamingSocket> socket (listener.waitForNextConnection());
        if (socket == nullptr)
            continue;
        ++openConnections;
        try
        {
            std::thread (serveConnection, host, std::move (socket)).detach();
        }
        catch (const std::system_error&) // out of threads: this one connection goes unanswered
        {
            --openConnections;
        }
    }

    withdrawEndpoint (endpoint);
    listener.close();

    // Let answers under way finish; a client that went silent is not waited for.
    auto giveUpAtMs = juce::Time::getMillisecondCounterHiRes() + 2000.0;
    while (openConnections > 0 && juce::Time::getMillisecondCounterHiRes() < giveUpAtMs)
        juce::Thread::sleep (5);
    if (openConnections > 0)
        std::_Exit (0);
    return 0;
}
