/*
 * Builds the JSON-RPC envelopes and MCP reply bodies as new juce::var trees of DynamicObjects,
 * each function making its own objects, which the returned var then holds by reference count.
 * handshakeResult puts the others together: it picks a revision with handshakeVersions() and
 * protocolVersions(), then adds serverCapabilities(), serverInformation() and instructions(). The
 * error overload with data builds on the plain one and adds to its error object.
 */
#include "McpMessages.h"

namespace kelvo::assistant
{

juce::var rpcResult (const juce::var& id, const juce::var& result)
{
    // The raw new is given straight to juce::var, which keeps the DynamicObject alive by reference
    // count, so nothing here deletes it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("jsonrpc", "2.0");
    object->setProperty ("id", id);
    object->setProperty ("result", result);
    return juce::var (object);
}

juce::var rpcError (const juce::var& id, int code, const juce::String& message)
{
    auto* error = new juce::DynamicObject();
    error->setProperty ("code", code);
    error->setProperty ("message", message);

    auto* object = new juce::DynamicObject();
    object->setProperty ("jsonrpc", "2.0");
    object->setProperty ("id", id);
    object->setProperty ("error", juce::var (error));
    return juce::var (object);
}

juce::var rpcError (const juce::var& id, int code, const juce::String& message, const juce::var& data)
{
    auto envelope = rpcError (id, code, message);
    // Indexing gives a var that shares the envelope's error object, so setting "data" on it
    // changes the returned envelope. The object is never null because the overload above always
    // stores one.
    envelope["error"].getDynamicObject()->setProperty ("data", data);
    return envelope;
}

juce::StringArray protocolVersions()
{
    return { "2025-06-18", "2025-03-26", "2024-11-05" };
}

juce::StringArray handshakeVersions()
{
    auto versions = protocolVersions();
    // The accepted list has four entries, but the fallback stays protocolVersions()[0],
    // "2025-06-18", so "2025-11-25" is only answered when a client asks for it.
    versions.insert (0, "2025-11-25");
    return versions;
}

juce::String instructions()
{
    return "Kelvo is a small DAW (digital audio workstation). These tools read the project that is open in Kelvo "
           "and control its transport. Positions are in bars (1-based) and beats. A MIDI track's notes go through "
           "its plug-ins in order: a generator plug-in (one that makes its own notes, like an arpeggiator or a "
           "sequencer) comes before the instrument it drives. A MIDI track can take its notes from another MIDI "
           "track, and an audio track can take another track's sound; tracks that take their input from somewhere "
           "only hear it while armed or with monitoring set to In.";
}

juce::var toolText (const juce::String& text, bool isError)
{
    auto* content = new juce::DynamicObject();
    content->setProperty ("type", "text");
    content->setProperty ("text", text);

    auto* object = new juce::DynamicObject();
    // "content" is an array holding exactly one text item.
    object->setProperty ("content", juce::Array<juce::var> { juce::var (content) });
    object->setProperty ("isError", isError);
    return juce::var (object);
}

juce::var serverCapabilities()
{
    auto* tools = new juce::DynamicObject();
    tools->setProperty ("listChanged", false);

    auto* capabilities = new juce::DynamicObject();
    capabilities->setProperty ("tools", juce::var (tools));
    return juce::var (capabilities);
}

juce::var serverInformation (const juce::String& serverVersion)
{
    auto* serverInfo = new juce::DynamicObject();
    serverInfo->setProperty ("name", "kelvo");
    serverInfo->setProperty ("title", "Kelvo");
    serverInfo->setProperty ("version", serverVersion);
    return juce::var (serverInfo);
}

juce::var handshakeResult (const juce::var& params, const juce::String& serverVersion)
{
    const auto requested = params.getProperty ("protocolVersion", {}).toString();

    auto* result = new juce::DynamicObject();
    // Example: a request for "2025-03-26" gets "2025-03-26" back, and a request for "2024-01-01"
    // gets "2025-06-18".
    result->setProperty ("protocolVersion", handshakeVersions().contains (requested) ? requested : protocolVersions()[0]);
    result->setProperty ("capabilities", serverCapabilities());
    result->setProperty ("serverInfo", serverInformation (serverVersion));
    result->setProperty ("instructions", instructions());
    return juce::var (result);
}

} // namespace kelvo::assistant
