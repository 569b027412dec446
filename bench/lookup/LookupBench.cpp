// Peak memory of reading an overlong lookup reply. A server thread on 127.0.0.1
// answers 200 without a length and sends MIB mebibytes of blanks, then closes.
//
//   kelvo_lookup_bench engine MIB     fetchLatest, which stops after 16 MiB
//   kelvo_lookup_bench whole MIB      the whole reply read as text, for comparison
//
// Prints "<peak RSS growth in MiB> <MiB the server sent> <outcome>".

#include <Updater.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace
{
// VmHWM (peak) or VmRSS (now) of this process in KiB.
long statusKiB (const std::string& field)
{
    std::ifstream status ("/proc/self/status");

    for (std::string line; std::getline (status, line);)
        if (line.rfind (field + ":", 0) == 0)
            return std::stol (line.substr (field.size() + 1));

    return -1;
}
} // namespace

int main (int argc, char* argv[])
{
    const juce::StringArray args (argv + 1, argc - 1);

    if (args.size() != 2 || (args[0] != "engine" && args[0] != "whole"))
    {
        std::cerr << "usage: kelvo_lookup_bench engine|whole MIB\n";
        return 2;
    }

    const auto total = static_cast<juce::int64> (args[1].getLargeIntValue()) * 1024 * 1024;
    juce::StreamingSocket listener;

    if (! listener.createListener (0, "127.0.0.1"))
        return 1;

    std::atomic<juce::int64> sent { 0 };
    std::thread server ([&]
    {
        std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());

        if (client == nullptr)
            return;

        // The request is taken as it comes; a read that does not wait leaves the
        // socket non-blocking, so it is made blocking again for the writes.
        char request[8192];
        client->waitUntilReady (true, 5000);
        client->read (request, sizeof (request), false);
        const auto handle = client->getRawSocketHandle();
        fcntl (handle, F_SETFL, fcntl (handle, F_GETFL) & ~O_NONBLOCK);

        const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
        ::send (handle, header.data(), header.size(), MSG_NOSIGNAL);

        const std::string blanks (65536, ' ');

        while (sent < total)
        {
            const auto n = ::send (handle, blanks.data(), blanks.size(), MSG_NOSIGNAL);

            if (n <= 0)
                break;

            sent += n;
        }
    });

    const auto address = "http://127.0.0.1:" + juce::String (listener.getBoundPort()) + "/latest";
    const auto before = statusKiB ("VmRSS");
    juce::String outcome;

    if (args[0] == "engine")
    {
        setenv ("KELVO_UPDATE_URL", address.toRawUTF8(), 1);
        kelvo::updater::Release release;
        const auto result = kelvo::updater::fetchLatest (release, "quenbury/kelvo");
        outcome = result.wasOk() ? juce::String ("ok") : result.getErrorMessage();
    }
    else
    {
        auto stream = juce::URL (address).createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress));
        outcome = stream == nullptr ? juce::String ("no stream") : juce::String (stream->readEntireStreamAsString().length()) + " characters read";
    }

    listener.close();
    server.join();

    std::cout << (statusKiB ("VmHWM") - before) / 1024 << " " << sent / (1024 * 1024) << " " << outcome << "\n";
    return 0;
}
