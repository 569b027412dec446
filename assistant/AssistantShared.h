#pragma once

// Code shared by KelvoMCP and whatever hosts the DAW's side of the assistant
// connection: where the endpoint file lives, its content and the access token,
// the loopback HTTP exchange, the JSON-RPC envelopes and the tool catalogue.

#include <juce_core/juce_core.h>

#include <optional>

namespace kelvo::assistant
{

//==============================================================================
// Settings location

/** The per-user settings folder "Kelvo" (normally ~/.config/Kelvo). Creates nothing. */
juce::File settingsFolder();

/** The endpoint file "assistant.json" inside settingsFolder(). Creates nothing. */
juce::File endpointFile();

//==============================================================================
// JSON-RPC envelopes and MCP replies

juce::var rpcResult (const juce::var& id, const juce::var& result);
juce::var rpcError (const juce::var& id, int code, const juce::String& message);

/** The MCP protocol revisions accepted in a handshake, newest first. */
juce::StringArray protocolVersions();

/** The instructions text sent with the handshake. */
juce::String instructions();

/** An MCP tool result holding one piece of text. */
juce::var toolText (const juce::String& text, bool isError);

/** The result of an "initialize" request: the client's protocol revision when
    it is one of protocolVersions(), else the newest, with the tools capability,
    the server information carrying `serverVersion`, and the instructions. */
juce::var handshakeResult (const juce::var& params, const juce::String& serverVersion);

//==============================================================================
// Tool catalogue

/** The six tools of the DAW, as the "tools" array of a tools/list result. */
juce::var toolDefinitions();

//==============================================================================
// Endpoint file and access token

struct Endpoint
{
    int port = 0;
    juce::String token;
};

std::optional<Endpoint> readEndpoint (const juce::File& file);
bool writeEndpoint (const Endpoint& endpoint, const juce::File& file);
juce::String makeToken();
bool tokensMatch (const juce::String& first, const juce::String& second);

//==============================================================================
// Local HTTP exchange

struct HttpMessage
{
    juce::String method;
    juce::String path;
    int status = 0;
    juce::StringPairArray headers { true }; // keys compared without regard to case
    juce::String body;
};

bool readHttp (juce::StreamingSocket& socket, HttpMessage& message, bool isRequest, int timeoutMs);
int postToKelvo (const Endpoint& endpoint, const juce::String& body, juce::String& reply, int timeoutMs);
bool writeAll (juce::StreamingSocket& socket, const juce::String& text);
juce::String httpResponse (int status, const juce::String& body, const juce::String& contentType);

} // namespace kelvo::assistant
