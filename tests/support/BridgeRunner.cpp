/*
 * Builds commands that start the program at KELVO_MCP_PATH with the given arguments and a chosen
 * HOME, and formats the output the tests expect from it. runBridge runs it once with its streams
 * on files; LiveBridge keeps one instance running over pipes. wireLine and wireLines turn expected
 * JSON text into the exact lines the program writes.
 */
#include "BridgeRunner.h"

using namespace kelvo::test;

namespace
{
Command bridgeCommand (const std::vector<std::string>& arguments, const juce::File& home)
{
    juce::StringArray args { KELVO_MCP_PATH };
    for (const auto& a : arguments)
        args.add (juce::String::fromUTF8 (a.data(), (int) a.size()));

    return Command (args).withHome (home);
}
} // namespace

BridgeRun runBridge (const std::string& input, const std::vector<std::string>& arguments, const juce::File& home)
{
    // A default File means no home was given; privateHome then exists only until this call
    // returns.
    if (home != juce::File())
        return run (bridgeCommand (arguments, home), input);

    TempFolder privateHome ("kelvo-bridge-home");
    return run (bridgeCommand (arguments, privateHome.dir), input);
}

// home is declared before bridge, so the folder exists before the child starts with it as HOME.
LiveBridge::LiveBridge()
    : home ("kelvo-bridge-home"), bridge (bridgeCommand ({}, home.dir), Child::Streams::pipes)
{
}

std::string wireLine (const juce::String& json)
{
    juce::var value;

    // Malformed expected text becomes a marker line that no real output matches, so the comparison
    // fails and shows the text.
    if (juce::JSON::parse (json, value).failed())
        return "<expected value is not JSON: " + json.toStdString() + ">\n";

    // Parsing and re-serialising on one line makes spacing in the expected text irrelevant.
    return juce::JSON::toString (value, true, 15).toStdString() + "\n";
}

std::string wireLines (std::initializer_list<juce::String> jsonValues)
{
    std::string lines;

    for (const auto& json : jsonValues)
        lines += wireLine (json);

    return lines;
}
