// KelvoMCP: the stdio MCP server that hands every message to the running DAW.
#include "AssistantShared.h"

#include <iostream>

int main (int argc, char* argv[])
{
    juce::ignoreUnused (argc, argv);
    std::cout << juce::JSON::toString (kelvo::assistant::rpcResult ({}, new juce::DynamicObject()), true) << "\n";
    return 0;
}
