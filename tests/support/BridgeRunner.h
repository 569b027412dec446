#pragma once

#include "Process.h"
#include "TempFolder.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

// What one run of KelvoMCP left behind.
using BridgeRun = kelvo::test::Outcome;

// Runs the real KelvoMCP with these bytes on standard input and HOME set to
// `home` (a fresh private folder, deleted afterwards, when none is given).
// A run that outlives its time limit is killed.
BridgeRun runBridge (const std::string& input,
                     const std::vector<std::string>& arguments = {},
                     const juce::File& home = {});

// KelvoMCP with pipes on its standard input and output and a private HOME,
// for exchanges in which each answer must arrive while input stays open.
// Killed, if still running, when the object goes.
class LiveBridge
{
public:
    LiveBridge();

    bool writeLine (const std::string& line)    { return bridge.writeLine (line); }

    // The next output line without its line feed; empty when none came in time.
    std::string readLine (int timeoutMs)        { return bridge.readLine (timeoutMs); }

    // Closes standard input and waits (bounded) for the program to end.
    BridgeRun finish()                          { return bridge.finish(); }

private:
    kelvo::test::TempFolder home;
    kelvo::test::Child bridge;
};

// The exact line (with its line feed) that the bridge writes for the value
// given here as JSON text: single-line JSON with its members in this order.
std::string wireLine (const juce::String& json);

// Expected standard output for a list of values given as JSON text.
std::string wireLines (std::initializer_list<juce::String> jsonValues);
