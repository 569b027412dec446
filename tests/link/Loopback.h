#pragma once

// Test fixtures over real loopback TCP connections.

#include "Waiting.h"

#include <juce_core/juce_core.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace linktest
{

// Sends bytes the way a careless peer would, but never raises SIGPIPE in the test.
inline bool sendRaw (juce::StreamingSocket& socket, const std::string& bytes)
{
    size_t done = 0;

    while (done < bytes.size())
    {
        const auto sent = ::send (socket.getRawSocketHandle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);

        if (sent <= 0)
            return false;

        done += static_cast<size_t> (sent);
    }

    return true;
}

// Two connected sockets on 127.0.0.1: `near` is the side under test, `far` the peer.
// Which of them accepted the connection is chosen by the caller, so that the
// side under test can be either the client or the server of the exchange.
struct SocketPair
{
    std::unique_ptr<juce::StreamingSocket> client = std::make_unique<juce::StreamingSocket>();
    std::unique_ptr<juce::StreamingSocket> server;

    SocketPair()
    {
        juce::StreamingSocket listener;

        if (listener.createListener (0, "127.0.0.1")
            && client->connect ("127.0.0.1", listener.getBoundPort(), 2000)
            && listener.waitUntilReady (true, 2000) == 1)
            server.reset (listener.waitForNextConnection());
    }

    bool isOpen() const { return server != nullptr && client->isConnected(); }
};

// A peer that sends its pieces one after another with a pause between them, so
// that each piece arrives in a read of its own, then closes its side or keeps it
// open until it is told to finish.
class ScriptedPeer
{
public:
    ScriptedPeer (juce::StreamingSocket& socketToUse, std::vector<std::string> piecesToSend, bool closeWhenDone,
                  int pauseMs = 30)
        : socket (socketToUse),
          thread ([this, pieces = std::move (piecesToSend), closeWhenDone, pauseMs]
                  {
                      for (const auto& piece : pieces)
                      {
                          std::this_thread::sleep_for (std::chrono::milliseconds (pauseMs));
                          sendRaw (socket, piece);
                      }

                      if (closeWhenDone)
                          ::shutdown (socket.getRawSocketHandle(), SHUT_WR);
                  })
    {
    }

    ~ScriptedPeer() { thread.join(); }

private:
    juce::StreamingSocket& socket;
    std::thread thread;
};

// A host on 127.0.0.1 that answers every connection with the next of its scripted
// answers (the last one repeats) and keeps the raw bytes of every request. It serves
// until it is destroyed, and never longer than a minute.
class FakeHost
{
public:
    struct Answer
    {
        std::string raw;  // sent as it stands; empty sends nothing
        int holdMs = 0;   // how long the connection then stays open before it is closed
    };

    explicit FakeHost (std::vector<Answer> answersToGive)
        : answers (std::move (answersToGive))
    {
        listener.createListener (0, "127.0.0.1");
        thread = std::thread ([this] { run(); });
    }

    ~FakeHost()
    {
        stopping = true;
        thread.join();
    }

    int port() const { return listener.getBoundPort(); }

    std::vector<std::string> requests() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return received;
    }

private:
    void run()
    {
        const auto end = juce::Time::getMillisecondCounter() + 60000;

        while (! stopping && juce::Time::getMillisecondCounter() < end)
            if (listener.waitUntilReady (true, 20) == 1)
                serve();

        // Connections that were made but not yet served still count as requests.
        while (listener.waitUntilReady (true, 0) == 1)
            serve();
    }

    void serve()
    {
        std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());

        if (connection == nullptr)
            return;

        const auto request = readRequest (*connection);
        size_t index = 0;

        {
            const std::lock_guard<std::mutex> lock (mutex);
            index = std::min (received.size(), answers.size() - 1);
            received.push_back (request);
        }

        sendRaw (*connection, answers[index].raw);

        kelvo::test::waitUntil ([this] { return stopping.load(); }, answers[index].holdMs, 10);
    }

    // The header block and as many body bytes as "Content-Length" declares, or
    // whatever came before the peer stopped sending.
    static std::string readRequest (juce::StreamingSocket& connection)
    {
        std::string bytes;
        const auto end = juce::Time::getMillisecondCounter() + 3000;

        for (;;)
        {
            const auto headerEnd = bytes.find ("\r\n\r\n");

            if (headerEnd != std::string::npos)
            {
                const auto header = juce::String (bytes.substr (0, headerEnd)).toLowerCase();
                const auto at = header.indexOf ("content-length:");
                const auto length = at < 0 ? 0 : header.substring (at + 15).getLargeIntValue();

                if ((juce::int64) (bytes.size() - headerEnd - 4) >= length)
                    return bytes;
            }

            const auto now = juce::Time::getMillisecondCounter();

            if (now >= end || connection.waitUntilReady (true, (int) (end - now)) != 1)
                return bytes;

            char chunk[4096];
            const auto count = ::recv (connection.getRawSocketHandle(), chunk, sizeof (chunk), 0);

            if (count <= 0)
                return bytes;

            bytes.append (chunk, (size_t) count);
        }
    }

    juce::StreamingSocket listener;
    std::vector<Answer> answers;
    std::vector<std::string> received;
    mutable std::mutex mutex;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

// A complete response of the given status whose body has a declared length.
inline std::string httpAnswer (int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string (status) + " Whatever\r\nContent-Length: " + std::to_string (body.size())
         + "\r\nConnection: close\r\n\r\n" + body;
}

inline juce::String repeated (char c, size_t count)
{
    return juce::String (std::string (count, c));
}

} // namespace linktest
