#pragma once

// Code shared by KelvoMCP and whatever hosts the DAW's side of the assistant
// connection: where the endpoint file lives, its content and the access token,
// the loopback HTTP exchange, the JSON-RPC envelopes and the tool catalogue.
//
// Threads: nothing here keeps state between calls, so any thread may call any
// function. Failures are values (false, 0, an empty optional), never exceptions.

#include <juce_core/juce_core.h>

#include <optional>

namespace kelvo::assistant
{

//==============================================================================
// Settings location

/** The per-user settings folder "Kelvo" (normally ~/.config/Kelvo, from HOME
    as it is at the call). Creates nothing. */
juce::File settingsFolder();

/** The endpoint file "assistant.json" inside settingsFolder(). Creates nothing. */
juce::File endpointFile();

//==============================================================================
// JSON-RPC envelopes and MCP replies

/** {"jsonrpc": "2.0", "id": id, "result": result}, members in that order. */
juce::var rpcResult (const juce::var& id, const juce::var& result);

/** {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}. */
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

/** Where the DAW listens for the assistant connection, and the token it wants. */
struct Endpoint
{
    int port = 0;
    juce::String token;
};

/** The endpoint in `file`: a JSON object whose "port" is a number (or numeric
    text) from 1 to 65535 and whose "token" has at least 32 characters. An
    empty optional for a missing or unreadable file, a folder, text that is
    not such an object (or not valid UTF-8, nested deeper than 512 levels or
    holding a number beyond 64 bits), or a port or token out of bounds. */
std::optional<Endpoint> readEndpoint (const juce::File& file);

/** Writes the endpoint to `file` as {"port", "token", "note"} JSON, making its
    folder. The file is made readable and writable by its owner only before
    the token goes in, also when it existed with wider permissions, and
    nothing of its old content stays. False when any step failed. */
bool writeEndpoint (const Endpoint& endpoint, const juce::File& file);

/** A new access token: 64 lower-case hex digits from std::random_device. */
juce::String makeToken();

/** True when both tokens are the same non-empty text. Takes the same time
    whatever the position of the first difference. */
bool tokensMatch (const juce::String& first, const juce::String& second);

//==============================================================================
// Local HTTP exchange

/** One HTTP request (method and path) or response (status) as readHttp read it. */
struct HttpMessage
{
    juce::String method;
    juce::String path;
    int status = 0;
    juce::StringPairArray headers { true }; // keys compared without regard to case
    juce::String body;
};

/** Which of the two an HTTP message is. */
enum class HttpKind
{
    request,
    response
};

/** Reads one request or response (`kind`) from `socket` into `message`,
    within `timeoutMs` in all. Header names are stored in lower case. The body
    is Content-Length bytes; without a length a request has none and a
    response runs until the peer closes. False when the time runs out first,
    the peer closes early, the first line has fewer than two parts, the header
    block exceeds 16 KiB or a declared body 1 MiB, or the body is not valid
    UTF-8. Blocks. */
bool readHttp (juce::StreamingSocket& socket, HttpMessage& message, HttpKind kind, int timeoutMs);

/** POSTs `body` to http://127.0.0.1:<port>/mcp with the endpoint's token as a
    Bearer authorisation, and puts the reply's body in `reply`. Answers the
    reply's status, or 0 when the port is out of range, the connection fails
    (2 s to connect), or no whole reply came within `timeoutMs`. Blocks. */
int postToKelvo (const Endpoint& endpoint, const juce::String& body, juce::String& reply, int timeoutMs);

/** Sends all of `text` as UTF-8, waiting while the send buffer is full.
    Never raises SIGPIPE; false when the socket is not connected or fails. */
bool writeAll (juce::StreamingSocket& socket, const juce::String& text);

/** A whole HTTP/1.1 response: status line, Content-Type (only with a body),
    Content-Length, "Cache-Control: no-store" and "Connection: close". */
juce::String httpResponse (int status, const juce::String& body, const juce::String& contentType);

} // namespace kelvo::assistant
