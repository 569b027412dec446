// Posts N "tools/call" messages to the host named by the endpoint file, one
// loopback exchange each, and prints the messages per second. Same request
// text and same host work as KelvoMCP's forwarding, minus the bridge.
#include "EndpointFile.h"
#include "LocalHttp.h"
#include "SettingsPaths.h"

#include <iostream>

int main (int argc, char* argv[])
{
    using namespace kelvo::assistant;

    auto count = argc > 1 ? juce::String (argv[1]).getIntValue() : 0;
    auto endpoint = readEndpoint (endpointFile());
    if (count <= 0 || ! endpoint)
    {
        std::cerr << "usage: link_baseline MESSAGES (with a host's endpoint file under $HOME)" << std::endl;
        return 2;
    }

    juce::StringArray bodies;
    for (int i = 1; i <= count; ++i)
        bodies.add (R"({"jsonrpc":"2.0","id":)" + juce::String (i)
                    + R"(,"method":"tools/call","params":{"name":"stop","arguments":{}}})");

    auto start = juce::Time::getMillisecondCounterHiRes();
    for (auto& body : bodies)
    {
        juce::String reply;
        if (postToKelvo (*endpoint, body, reply, 20000) != 200
            || juce::JSON::parse (reply)["result"]["isError"] != juce::var (false))
        {
            std::cerr << "link_baseline: the host did not answer: " << reply << std::endl;
            return 1;
        }
    }
    auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    std::cout << juce::String (count / seconds, 1) << std::endl;
    return 0;
}
