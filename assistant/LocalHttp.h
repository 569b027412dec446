#pragma once

// The loopback HTTP exchange between KelvoMCP and the DAW: reading one request
// or response, KelvoMCP's POST of a message (after the check of whose socket
// took the connection), whole writes and the DAW's responses.
//
// Threads: nothing here keeps state between calls, so any thread may call any
// function on its own socket. Failures are values (false, 0), never exceptions.

#include "EndpointFile.h"

#include <juce_core/juce_core.h>

namespace kelvo::assistant
{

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
