#pragma once

// JSON-RPC envelopes and the MCP replies that KelvoMCP and the DAW's side
// both give: the handshake, tool results, capabilities and server information.
//
// Threads: each call builds a new value, so any thread may call any of them.

#include <juce_core/juce_core.h>

namespace kelvo::assistant
{

/** {"jsonrpc": "2.0", "id": id, "result": result}, members in that order. */
juce::var rpcResult (const juce::var& id, const juce::var& result);

/** {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}. */
juce::var rpcError (const juce::var& id, int code, const juce::String& message);

/** The same with "data" after "message" in the error object. */
juce::var rpcError (const juce::var& id, int code, const juce::String& message, const juce::var& data);

/** The handshake's revisions up to 2025-06-18, newest first. The first is
    the one answered to a handshake that asks for a revision not accepted. */
juce::StringArray protocolVersions();

/** Every revision accepted in an "initialize" handshake, newest first: the
    last of the 2025 era, "2025-11-25", then protocolVersions(). */
juce::StringArray handshakeVersions();

/** The instructions text sent with the handshake. */
juce::String instructions();

/** An MCP tool result holding one piece of text. */
juce::var toolText (const juce::String& text, bool isError);

/** The capabilities the server offers: {"tools": {"listChanged": false}}. */
juce::var serverCapabilities();

/** The server's name, title and version: {"name": "kelvo", "title": "Kelvo",
    "version": serverVersion}. */
juce::var serverInformation (const juce::String& serverVersion);

/** The result of an "initialize" request: the client's protocol revision when
    it is one of handshakeVersions(), else the first of protocolVersions(),
    with serverCapabilities(), "serverInfo" (serverInformation), and the
    instructions. */
juce::var handshakeResult (const juce::var& params, const juce::String& serverVersion);

} // namespace kelvo::assistant
