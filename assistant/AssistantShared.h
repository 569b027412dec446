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

/** Why readEndpoint gave nothing. */
enum class EndpointProblem
{
    none,             // the file named a usable endpoint
    missing,          // there is no file (Kelvo is not running, or never was)
    symbolicLink,     // the name is a link, which is not followed
    notRegularFile,   // a folder, a FIFO, a device or a socket
    unreadable,       // it could not be opened or read
    anotherUsersFile, // owned by someone other than this process's effective user
    writableByOthers, // its group or everyone may write to it
    tooLarge,         // more than maxEndpointFileBytes
    noPortAndToken,   // not a JSON object with a port from 1 to 65535 and a token
    badToken          // a token that is not 32 to 512 printable ASCII characters without spaces
};

/** The largest endpoint file that readEndpoint reads. */
constexpr int maxEndpointFileBytes = 65536;

/** The endpoint in `file`. The file is opened without following a final
    link and without waiting (a FIFO cannot block), and is taken only when it
    is a regular file of this process's effective user that neither the group
    nor others may write, of at most maxEndpointFileBytes (no more is ever
    read). Its text must be a JSON object whose "port" is a number (or numeric
    text) from 1 to 65535 and whose "token" is 32 to 512 printable ASCII
    characters without spaces, so it cannot carry line breaks into a request.
    An empty optional otherwise, with `problem` saying why (none on success):
    also for text that is not valid UTF-8, nested deeper than 512 levels or
    holding a number beyond 64 bits. */
std::optional<Endpoint> readEndpoint (const juce::File& file, EndpointProblem& problem);

/** readEndpoint without the reason. */
std::optional<Endpoint> readEndpoint (const juce::File& file);

/** Writes the endpoint to `file` as {"port", "token", "note"} JSON, making its
    folder. The text goes into a new file of mode 0600 in the same folder
    (created exclusively, never through a link), which is then renamed into
    place: a link or file at `file` is replaced, never written through, and a
    reader sees the old file or the whole new one. False when any step failed;
    `file` is then unchanged. */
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

/** postToKelvo's answers when it connected but sent nothing, because the
    socket that accepted the connection was another user's, or could not be
    found among the system's sockets (connectionPeerOwner). */
constexpr int peerOfAnotherUser = -1;
constexpr int peerNotFound = -2;

/** POSTs `body` to http://127.0.0.1:<port>/mcp with the endpoint's token as a
    Bearer authorisation, and puts the reply's body in `reply`. Answers the
    reply's status, or 0 when the port is out of range, the connection fails
    (2 s to connect), or no whole reply came within `timeoutMs`. Once
    connected, and before anything is sent, the socket that accepted this
    connection (found by the connection's two ends: connectionPeerOwner)
    must belong to this process's effective user:
    otherwise the connection is closed with nothing sent, the answer is
    peerOfAnotherUser or peerNotFound, and the token stays here. Blocks. */
int postToKelvo (const Endpoint& endpoint, const juce::String& body, juce::String& reply, int timeoutMs);

/** Sends all of `text` as UTF-8, waiting while the send buffer is full.
    Never raises SIGPIPE; false when the socket is not connected or fails. */
bool writeAll (juce::StreamingSocket& socket, const juce::String& text);

/** A whole HTTP/1.1 response: status line, Content-Type (only with a body),
    Content-Length, "Cache-Control: no-store" and "Connection: close". */
juce::String httpResponse (int status, const juce::String& body, const juce::String& contentType);

} // namespace kelvo::assistant
