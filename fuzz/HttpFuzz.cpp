// readHttp on a real loopback connection: the first byte chooses request or
// response mode, the rest is what the peer sends before it closes.
#include "LocalHttp.h"
#include "WellFormedText.h"

#include <sys/socket.h>

#include <cstdlib>
#include <iostream>
#include <thread>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::cerr << "readHttp: " << what << "\n";
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    // Created once per process on port 0, so the system picks a free port, and every input reuses
    // the same listener for a new connection.
    static juce::StreamingSocket listener;
    static const bool listening = listener.createListener (0, "127.0.0.1");
    check (listening, "no listener");

    juce::StreamingSocket client;
    check (client.connect ("127.0.0.1", listener.getBoundPort(), 2000), "no connection");
    std::unique_ptr<juce::StreamingSocket> server (listener.waitForNextConnection());
    check (server != nullptr, "no accepted connection");

    // Only the lowest bit of the first byte counts: 0x01 or 0x03 gives request mode, 0x00 or 0x02
    // gives response mode.
    const auto kind = (data[0] & 1) != 0 ? kelvo::assistant::HttpKind::request : kelvo::assistant::HttpKind::response;
    std::thread peer ([&]
    {
        const auto handle = client.getRawSocketHandle();

        // Starts at 1 because the first byte chose the mode and is never sent; send may take only
        // part of the rest, so it loops.
        for (size_t done = 1; done < size;)
        {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
            // SIGPIPE.
            const auto sent = ::send (handle, data + done, size - done, MSG_NOSIGNAL);

            if (sent <= 0)
                break;

            done += static_cast<size_t> (sent);
        }

        ::shutdown (handle, SHUT_WR);
    });

    kelvo::assistant::HttpMessage message;
    const auto ok = kelvo::assistant::readHttp (*server, message, kind, 2000);
    // Closing before the join makes a peer still blocked in send fail, so the join cannot wait
    // forever.
    server->close();
    peer.join();

    if (ok)
    {
        const auto* body = message.body.toRawUTF8();
        const auto bytes = std::strlen (body);
        check (bytes <= 1048576 + 8192, "body beyond the limit");
        check (kelvo::assistant::isValidUtf8 (body, bytes), "body is not valid UTF-8");
        check (bytes <= size, "body longer than the input");
        check (kind == kelvo::assistant::HttpKind::request ? message.status == 0 : message.method.isEmpty(), "fields of the other mode are set");
    }

    return 0;
}
