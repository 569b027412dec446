#include "AssistantShared.h"

namespace kelvo::assistant
{

//==============================================================================
// Settings location

//==============================================================================
// JSON-RPC envelopes and MCP replies

juce::var rpcResult (const juce::var& id, const juce::var& result)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("jsonrpc", "2.0");
    object->setProperty ("id", id);
    object->setProperty ("result", result);
    return juce::var (object);
}

//==============================================================================
// Tool catalogue

//==============================================================================
// Endpoint file and access token

//==============================================================================
// Local HTTP exchange

} // namespace kelvo::assistant
