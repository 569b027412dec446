#include "AssistantShared.h"
#include "WellFormedText.h"
#include "ConnectionPeer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kelvo::assistant
{

//==============================================================================
// Local HTTP exchange

namespace
{
constexpr int readChunkBytes = 8192;
constexpr size_t headerLimitBytes = 16384;
constexpr juce::int64 bodyLimitBytes = 1048576;
constexpr int connectTimeoutMs = 2000;

// Milliseconds left until a deadline of the 32-bit millisecond counter, negative once
// it has passed. The difference is taken modulo 2^32 and read as signed, so a deadline
// that lies beyond the counter's wrap (every 49.7 days) still gets its full time, as
// long as it is less than about 24 days away.
int millisecondsUntil (juce::uint32 deadline)
{
    return static_cast<int> (static_cast<juce::int32> (deadline - juce::Time::getMillisecondCounter()));
}

// Appends whatever the peer has sent next; false once the deadline has passed, the
// peer has closed the connection, or the socket failed.
bool readSome (juce::StreamingSocket& socket, juce::MemoryBlock& buffer, juce::uint32 deadline)
{
    const auto remaining = millisecondsUntil (deadline);

    if (remaining <= 0 || socket.waitUntilReady (true, remaining) != 1)
        return false;

    char chunk[readChunkBytes];
    const auto count = socket.read (chunk, readChunkBytes, false);

    if (count <= 0)
        return false;

    buffer.append (chunk, static_cast<size_t> (count));
    return true;
}

// Offset of the first "\r\n\r\n" in the buffer, or -1.
int findBlankLine (const juce::MemoryBlock& buffer)
{
    static const char blankLine[] = "\r\n\r\n";
    const auto* start = static_cast<const char*> (buffer.getData());
    const auto* end = start + buffer.getSize();
    const auto* found = std::search (start, end, blankLine, blankLine + 4);
    return found == end ? -1 : static_cast<int> (found - start);
}

// Header bytes are taken one byte per character, without UTF-8 decoding.
juce::String bytesAsText (const char* data, size_t size)
{
    std::vector<juce::juce_wchar> characters;
    characters.reserve (size + 1);

    for (size_t i = 0; i < size; ++i)
        characters.push_back (static_cast<juce::uint8> (data[i]));

    characters.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (characters.data()));
}
// Reads until the header block has ended; the offset of its blank line, or -1
// when the time runs out, the peer closes, or the block exceeds its limit.
int readHeaderBlock (juce::StreamingSocket& socket, juce::MemoryBlock& buffer, juce::uint32 deadline)
{
    for (int headerEnd = -1;; headerEnd = findBlankLine (buffer))
    {
        if (headerEnd >= 0)
            return headerEnd;

        if (buffer.getSize() > headerLimitBytes || ! readSome (socket, buffer, deadline))
            return -1;
    }
}

// Fills the first line's fields and the headers from the header block; false
// when the first line has fewer than two parts.
bool parseHead (const juce::String& head, HttpKind kind, HttpMessage& message)
{
    juce::StringArray lines;
    lines.addTokens (head, "\r\n", "");
    lines.removeEmptyStrings (true);

    if (lines.isEmpty())
        return false;

    // Every blank splits, so two blanks in a row leave an empty piece between them.
    juce::StringArray pieces;
    pieces.addTokens (lines[0], " ", "");

    if (pieces.size() < 2)
        return false;

    if (kind == HttpKind::request)
    {
        message.method = pieces[0];
        message.path = pieces[1];
    }
    else
    {
        message.status = pieces[1].getIntValue();
    }

    for (int i = 1; i < lines.size(); ++i)
    {
        const auto colon = lines[i].indexOfChar (':');

        if (colon > 0)
            message.headers.set (lines[i].substring (0, colon).trim().toLowerCase(),
                                 lines[i].substring (colon + 1).trim());
    }

    return true;
}

// The body as the message's text. One that is not valid UTF-8 is not taken:
// a juce::String holding such bytes reads and writes past its buffer in later
// calls.
bool takeBody (const juce::MemoryBlock& buffer, size_t bodyStart, juce::int64 size, HttpMessage& message)
{
    const auto* start = static_cast<const char*> (buffer.getData()) + bodyStart;

    if (! isValidUtf8 (start, static_cast<size_t> (size)))
        return false;

    message.body = juce::String::fromUTF8 (start, static_cast<int> (size));
    return true;
}

// Reads the rest of the body, whose first bytes follow the header block in
// `buffer` from `bodyStart`, and takes it.
bool readBody (juce::StreamingSocket& socket, juce::MemoryBlock& buffer, size_t bodyStart,
               HttpKind kind, juce::uint32 deadline, HttpMessage& message)
{
    const auto received = [&] { return static_cast<juce::int64> (buffer.getSize() - bodyStart); };
    const auto lengthText = message.headers["content-length"];
    const auto declared = lengthText.getLargeIntValue();

    if (lengthText.isNotEmpty() && declared > bodyLimitBytes)
        return false;

    if (lengthText.isNotEmpty() && declared >= 0)
    {
        while (received() < declared)
            if (! readSome (socket, buffer, deadline))
                return false;

        return takeBody (buffer, bodyStart, declared, message);
    }

    if (kind == HttpKind::request && lengthText.isEmpty())
    {
        message.body = {};
        return true;
    }

    // No usable length: the body is whatever arrives until the peer closes the
    // connection, the deadline passes, or the size limit is exceeded.
    while (received() <= bodyLimitBytes && readSome (socket, buffer, deadline))
    {
    }

    return takeBody (buffer, bodyStart, received(), message);
}
} // namespace

bool readHttp (juce::StreamingSocket& socket, HttpMessage& message, HttpKind kind, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    juce::MemoryBlock buffer;
    const auto headerEnd = readHeaderBlock (socket, buffer, deadline);

    if (headerEnd < 0)
        return false;

    const auto head = bytesAsText (static_cast<const char*> (buffer.getData()), static_cast<size_t> (headerEnd));

    return parseHead (head, kind, message)
        && readBody (socket, buffer, static_cast<size_t> (headerEnd) + 4, kind, deadline, message);
}

int postToKelvo (const Endpoint& endpoint, const juce::String& body, juce::String& reply, int timeoutMs)
{
    if (endpoint.port < 1 || endpoint.port > 65535)
        return 0;

    juce::StreamingSocket socket;

    if (! socket.connect ("127.0.0.1", endpoint.port, connectTimeoutMs))
        return 0;

    // The socket judged is the one that took this very connection, not the
    // port's listener, which can change hands at any moment: another user who
    // binds the port after a crash of Kelvo gets a connection, but neither the
    // token nor the message.
    switch (connectionPeerOwner (socket.getRawSocketHandle()))
    {
        case PeerOwner::ours:        break;
        case PeerOwner::anotherUser: return peerOfAnotherUser;
        case PeerOwner::none:        return peerNotFound;
    }

    const auto request = juce::String ("POST /mcp HTTP/1.1\r\n")
                       + "Host: 127.0.0.1:" + juce::String (endpoint.port) + "\r\n"
                       + "Authorization: Bearer " + endpoint.token + "\r\n"
                       + "Content-Type: application/json\r\n"
                       + "Accept: application/json, text/event-stream\r\n"
                       + "Content-Length: " + juce::String (static_cast<juce::int64> (body.getNumBytesAsUTF8())) + "\r\n"
                       + "Connection: close\r\n\r\n"
                       + body;

    if (! writeAll (socket, request))
        return 0;

    HttpMessage response;

    if (! readHttp (socket, response, HttpKind::response, timeoutMs))
        return 0;

    reply = response.body;
    return response.status;
}

bool writeAll (juce::StreamingSocket& socket, const juce::String& text)
{
    const auto handle = socket.getRawSocketHandle();

    if (! socket.isConnected() || handle < 0)
        return false;

    const auto* data = text.toRawUTF8();
    auto remaining = text.getNumBytesAsUTF8();

    while (remaining > 0)
    {
        const auto sent = ::send (handle, data, remaining, MSG_NOSIGNAL);

        if (sent < 0 && errno == EINTR)
            continue;

        // StreamingSocket::read leaves the socket non-blocking after a read that
        // does not wait, so a full send buffer shows up here as EAGAIN: wait
        // until it drains, as a blocking send would.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && socket.waitUntilReady (false, -1) == 1)
            continue;

        if (sent <= 0)
            return false;

        data += sent;
        remaining -= static_cast<size_t> (sent);
    }

    return true;
}

juce::String httpResponse (int status, const juce::String& body, const juce::String& contentType)
{
    const auto reason = [status]
    {
        switch (status)
        {
            case 200: return "OK";
            case 202: return "Accepted";
            case 400: return "Bad Request";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 405: return "Method Not Allowed";
            case 413: return "Payload Too Large";
            default:  return "Error";
        }
    }();

    juce::String response;
    response << "HTTP/1.1 " << status << " " << reason << "\r\n";

    if (body.isNotEmpty())
        response << "Content-Type: " << contentType << "\r\n";

    response << "Content-Length: " << static_cast<juce::int64> (body.getNumBytesAsUTF8()) << "\r\n"
             << "Cache-Control: no-store\r\n"
             << "Connection: close\r\n\r\n"
             << body;
    return response;
}

} // namespace kelvo::assistant
