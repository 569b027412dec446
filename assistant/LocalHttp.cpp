#include "LocalHttp.h"
#include "SystemCalls.h"
#include "WellFormedText.h"
#include "ConnectionPeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace kelvo::assistant
{

//==============================================================================
// Local HTTP exchange

namespace
{
constexpr size_t readChunkBytes = 8192;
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

// Waits until `handle` is ready for `events`, for at most `timeoutMs` (-1:
// without a limit); false when the time ran out first or the wait failed.
bool waitFor (int handle, short events, int timeoutMs)
{
    pollfd ready { handle, events, 0 };
    return retryOnInterrupt ([&] { return ::poll (&ready, 1, timeoutMs); }) == 1;
}

// Appends whatever the peer has sent next; false once the deadline has passed, the
// peer has closed the connection, or the socket failed. The bytes go straight into
// the buffer's spare room, which doubles when it runs short.
bool readSome (int handle, std::string& buffer, juce::uint32 deadline)
{
    if (millisecondsUntil (deadline) <= 0)
        return false;

    const auto filled = buffer.size();

    if (buffer.capacity() - filled < readChunkBytes)
        buffer.reserve (2 * buffer.capacity() + readChunkBytes);

    buffer.resize (filled + readChunkBytes);
    const auto receive = [&] { return retryOnInterrupt ([&] { return ::recv (handle, buffer.data() + filled, buffer.size() - filled,
                                                                             MSG_DONTWAIT); }); };
    auto count = receive();

    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
        const auto remaining = millisecondsUntil (deadline);
        count = remaining > 0 && waitFor (handle, POLLIN, remaining) ? receive() : -1;
    }

    buffer.resize (filled + static_cast<size_t> (std::max<ssize_t> (count, 0)));
    return count > 0;
}

// Offset of the first "\r\n\r\n" in the buffer, or -1.
int findBlankLine (const std::string& buffer)
{
    const auto found = buffer.find ("\r\n\r\n");
    return found == std::string::npos ? -1 : static_cast<int> (found);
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
int readHeaderBlock (int handle, std::string& buffer, juce::uint32 deadline)
{
    for (int headerEnd = -1;; headerEnd = findBlankLine (buffer))
    {
        if (headerEnd >= 0)
            return headerEnd;

        if (buffer.size() > headerLimitBytes || ! readSome (handle, buffer, deadline))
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
bool takeBody (const std::string& buffer, size_t bodyStart, juce::int64 size, HttpMessage& message)
{
    const auto* start = buffer.data() + bodyStart;

    if (! isValidUtf8 (start, static_cast<size_t> (size)))
        return false;

    message.body = juce::String::fromUTF8 (start, static_cast<int> (size));
    return true;
}

// Reads the rest of the body, whose first bytes follow the header block in
// `buffer` from `bodyStart`, and takes it.
bool readBody (int handle, std::string& buffer, size_t bodyStart,
               HttpKind kind, juce::uint32 deadline, HttpMessage& message)
{
    const auto received = [&] { return static_cast<juce::int64> (buffer.size() - bodyStart); };
    const auto lengthText = message.headers["content-length"];
    const auto declared = lengthText.getLargeIntValue();

    if (lengthText.isNotEmpty() && declared > bodyLimitBytes)
        return false;

    if (lengthText.isNotEmpty() && declared >= 0)
    {
        buffer.reserve (bodyStart + static_cast<size_t> (declared) + readChunkBytes);

        while (received() < declared)
            if (! readSome (handle, buffer, deadline))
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
    while (received() <= bodyLimitBytes && readSome (handle, buffer, deadline))
    {
    }

    return takeBody (buffer, bodyStart, received(), message);
}
// One request or response from the socket `handle`, as readHttp reads it.
bool readHttpFrom (int handle, HttpMessage& message, HttpKind kind, int timeoutMs)
{
    if (handle < 0)
        return false;

    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    std::string buffer;
    buffer.reserve (readChunkBytes);
    const auto headerEnd = readHeaderBlock (handle, buffer, deadline);

    if (headerEnd < 0)
        return false;

    const auto head = bytesAsText (buffer.data(), static_cast<size_t> (headerEnd));

    return parseHead (head, kind, message)
        && readBody (handle, buffer, static_cast<size_t> (headerEnd) + 4, kind, deadline, message);
}

// Sends all of `size` bytes, waiting while the send buffer is full.
bool sendAll (int handle, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto sent = retryOnInterrupt ([&] { return ::send (handle, data, size, MSG_NOSIGNAL); });

        // A socket left non-blocking (as StreamingSocket::read leaves it, and as
        // postToKelvo makes its own) shows a full send buffer as EAGAIN: wait
        // until it drains, as a blocking send would.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor (handle, POLLOUT, -1))
            continue;

        if (sent <= 0)
            return false;

        data += sent;
        size -= static_cast<size_t> (sent);
    }

    return true;
}

// A connection to 127.0.0.1:`port`, made within connectTimeoutMs. It stays
// non-blocking: every wait on it is a poll with the time left.
FileDescriptor connectToLoopback (int port)
{
    FileDescriptor handle (::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<std::uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (! handle.isOpen() || ::connect (handle.get(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
        return handle;

    int error = 0;
    socklen_t size = sizeof (error);

    if (errno != EINPROGRESS || ! waitFor (handle.get(), POLLOUT, connectTimeoutMs)
        || ::getsockopt (handle.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return FileDescriptor();

    return handle;
}

// The request's head and body, in one piece that goes out in one send.
std::string postRequest (const Endpoint& endpoint, const juce::String& body)
{
    const auto token = endpoint.token.toStdString();
    const auto* bodyBytes = body.toRawUTF8();
    const auto bodySize = body.getNumBytesAsUTF8();
    const auto port = std::to_string (endpoint.port);

    std::string request;
    request.reserve (256 + token.size() + bodySize);
    request += "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:";
    request += port;
    request += "\r\nAuthorization: Bearer ";
    request += token;
    request += "\r\nContent-Type: application/json\r\n"
               "Accept: application/json, text/event-stream\r\n"
               "Content-Length: ";
    request += std::to_string (bodySize);
    request += "\r\nConnection: close\r\n\r\n";
    request.append (bodyBytes, bodySize);
    return request;
}
} // namespace

bool readHttp (juce::StreamingSocket& socket, HttpMessage& message, HttpKind kind, int timeoutMs)
{
    return readHttpFrom (socket.getRawSocketHandle(), message, kind, timeoutMs);
}

int postToKelvo (const Endpoint& endpoint, const juce::String& body, juce::String& reply, int timeoutMs)
{
    if (endpoint.port < 1 || endpoint.port > 65535)
        return 0;

    const auto socket = connectToLoopback (endpoint.port);

    if (! socket.isOpen())
        return 0;

    // The socket judged is the one that took this very connection, not the
    // port's listener, which can change hands at any moment: another user who
    // binds the port after a crash of Kelvo gets a connection, but neither the
    // token nor the message.
    switch (connectionPeerOwner (socket.get()))
    {
        case PeerOwner::ours:        break;
        case PeerOwner::anotherUser: return peerOfAnotherUser;
        case PeerOwner::none:        return peerNotFound;
    }

    const auto request = postRequest (endpoint, body);

    if (! sendAll (socket.get(), request.data(), request.size()))
        return 0;

    HttpMessage response;

    if (! readHttpFrom (socket.get(), response, HttpKind::response, timeoutMs))
        return 0;

    reply = response.body;
    return response.status;
}

bool writeAll (juce::StreamingSocket& socket, const juce::String& text)
{
    const auto handle = socket.getRawSocketHandle();

    if (! socket.isConnected() || handle < 0)
        return false;

    return sendAll (handle, text.toRawUTF8(), text.getNumBytesAsUTF8());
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
