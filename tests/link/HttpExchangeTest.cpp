// One HTTP message each way over real loopback connections.

#include "EndpointFile.h"
#include "LocalHttp.h"
#include "Loopback.h"

#include <gtest/gtest.h>

using namespace kelvo::assistant;
using namespace linktest;

namespace
{
constexpr int megabyte = 1048576;

std::string headerFor (const char* statusLine, size_t bodyBytes)
{
    return std::string (statusLine) + "\r\nContent-Length: " + std::to_string (bodyBytes) + "\r\n\r\n";
}

struct ReadCase
{
    const char* name;
    HttpKind kind;
    std::vector<std::string> pieces;
    bool peerCloses;
    bool expectRead;
    juce::String method, path;
    int status;
    juce::String body;
};

std::ostream& operator<< (std::ostream& out, const ReadCase& c) { return out << c.name; }

const std::vector<ReadCase> readCases {
    // Responses
    { "length zero", HttpKind::response, { "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" }, false, true, {}, {}, 200, "" },
    { "split inside the blank line", HttpKind::response, { "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r", "\n", "hel", "lo" }, false, true, {}, {}, 201, "hello" },
    { "split between the two line ends", HttpKind::response, { "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n", "\r\nok" }, false, true, {}, {}, 200, "ok" },
    { "upper-case name, more bytes than declared", HttpKind::response, { "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\nabcdef" }, false, true, {}, {}, 200, "abc" },
    { "length counts UTF-8 bytes", HttpKind::response, { "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n\xc3\xa9\xe2\x82\xac" }, false, true, {}, {}, 200, juce::String::fromUTF8 ("\xc3\xa9\xe2\x82\xac") },
    { "no length: read until the peer closes", HttpKind::response, { "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst ", "second" }, true, true, {}, {}, 200, "first second" },
    { "negative length: read until the peer closes", HttpKind::response, { "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc" }, true, true, {}, {}, 200, "abc" },
    { "status that is not a number", HttpKind::response, { "HTTP/1.1 abc\r\nContent-Length: 2\r\n\r\nhi" }, false, true, {}, {}, 0, "hi" },
    { "closed without answering", HttpKind::response, {}, true, false, {}, {}, 0, "" },
    { "closed inside the header", HttpKind::response, { "HTTP/1.1 200 OK\r\nContent-Le" }, true, false, {}, {}, 0, "" },
    { "closed before the declared body", HttpKind::response, { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc" }, true, false, {}, {}, 200, "" },
    { "two blanks before the status", HttpKind::response, { "HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nhi" }, false, true, {}, {}, 0, "hi" },
    { "status line of one piece", HttpKind::response, { "HTTP/1.1\r\nContent-Length: 0\r\n\r\n" }, false, false, {}, {}, 0, "" },
    { "empty header block", HttpKind::response, { "\r\n\r\n" }, false, false, {}, {}, 0, "" },
    { "declared length one byte over the limit", HttpKind::response, { "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" }, false, false, {}, {}, 200, "" },
    { "body that is not UTF-8", HttpKind::response, { "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na\xff" "b" }, false, false, {}, {}, 200, "" },
    { "body cut inside a UTF-8 sequence at the close", HttpKind::response, { "HTTP/1.1 200 OK\r\n\r\ncaf\xc3" }, true, false, {}, {}, 200, "" },
    { "header block over the limit", HttpKind::response, { "HTTP/1.1 200 OK\r\nX-Long: " + std::string (20000, 'a'), "\r\n\r\n" }, false, false, {}, {}, 0, "" },
    // Requests
    { "request with a body", HttpKind::request, { "POST /mcp HTTP/1.1\r\nAuthorization: Bearer abc\r\nContent-Length: 2\r\n\r\n{}" }, false, true, "POST", "/mcp", 0, "{}" },
    { "request without length ignores what follows", HttpKind::request, { "GET /other HTTP/1.1\r\nHost: x\r\n\r\nstray bytes" }, false, true, "GET", "/other", 0, "" },
    { "request with negative length reads until close", HttpKind::request, { "POST /mcp HTTP/1.1\r\nContent-Length: -5\r\n\r\nxyz" }, true, true, "POST", "/mcp", 0, "xyz" },
    { "request body with an overlong sequence", HttpKind::request, { "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xc0\x80" }, false, false, "POST", "/mcp", 0, "" },
    { "request line of one piece", HttpKind::request, { "POST\r\nContent-Length: 0\r\n\r\n" }, false, false, {}, {}, 0, "" },
};

class ReadHttpTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P (ReadHttpTable, TakesOrRefusesTheMessageAsItsCaseSays)
{
    const auto& c = GetParam();
    SocketPair pair;
    ASSERT_TRUE (pair.isOpen());

    auto& near = c.kind == HttpKind::request ? *pair.server : *pair.client;
    auto& far = c.kind == HttpKind::request ? *pair.client : *pair.server;

    HttpMessage message;
    bool ok = false;
    {
        ScriptedPeer peer (far, c.pieces, c.peerCloses);
        ok = readHttp (near, message, c.kind, 3000);
    }

    ASSERT_EQ (ok, c.expectRead);
    EXPECT_EQ (message.method, c.method);
    EXPECT_EQ (message.path, c.path);
    EXPECT_EQ (message.status, c.status);
    EXPECT_EQ (message.body, c.body);
}

INSTANTIATE_TEST_SUITE_P (Cases, ReadHttpTable, ::testing::ValuesIn (readCases),
                          [] (const auto& info) { return juce::String (info.param.name).retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789").toStdString(); });

TEST (ReadHttp, HeaderLinesAreTrimmedLowerCasedAndTheLastRepeatWins)
{
    SocketPair pair;
    ASSERT_TRUE (pair.isOpen());

    HttpMessage message;
    {
        ScriptedPeer peer (*pair.client, { "POST /mcp HTTP/1.1\r\nX-Thing:  one \r\nx-thing: two\r\n: nameless\r\n"
                                           "no colon here\r\nOrigin:\thttp://a:8080 \r\nContent-Length: 0\r\n\r\n" }, false);
        ASSERT_TRUE (readHttp (*pair.server, message, HttpKind::request, 3000));
    }

    EXPECT_EQ (message.headers.getAllKeys(), juce::StringArray ({ "x-thing", "origin", "content-length" }));
    EXPECT_EQ (message.headers["X-THING"], "two");
    EXPECT_EQ (message.headers["origin"], "http://a:8080");
}

TEST (ReadHttp, AcceptsABodyOfExactlyTheLimit)
{
    SocketPair pair;
    ASSERT_TRUE (pair.isOpen());

    HttpMessage message;
    {
        ScriptedPeer peer (*pair.server, { headerFor ("HTTP/1.1 200 OK", megabyte), std::string (megabyte, 'x') }, false);
        ASSERT_TRUE (readHttp (*pair.client, message, HttpKind::response, 5000));
    }

    EXPECT_EQ (message.body.length(), megabyte);
    EXPECT_TRUE (message.body.containsOnly ("x"));
}

TEST (ReadHttp, UndeclaredResponseStopsOnceOverTheLimit)
{
    SocketPair pair;
    ASSERT_TRUE (pair.isOpen());

    // The peer never closes; reading must stop by size, not by the deadline. What is
    // left unread stays small enough for the socket buffers, so the peer is not blocked.
    HttpMessage message;
    const auto started = juce::Time::getMillisecondCounter();
    {
        ScriptedPeer peer (*pair.server, { "HTTP/1.1 200 OK\r\n\r\n", std::string (megabyte + 20000, 'y') }, false);
        ASSERT_TRUE (readHttp (*pair.client, message, HttpKind::response, 10000));
    }

    EXPECT_GT (message.body.length(), megabyte);
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 8000u);
}

// The deadline covers the whole read: a silent peer, and a peer that keeps the
// header coming a line at a time, both end the read when it passes.
TEST (ReadHttp, OneDeadlineCoversTheWholeRead)
{
    struct Case { const char* name; std::vector<std::string> pieces; };
    const std::vector<Case> cases {
        { "silent", {} },
        { "dribbling", std::vector<std::string> (30, "X-Slow: yes\r\n") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SocketPair pair;
        EXPECT_TRUE (pair.isOpen());

        if (! pair.isOpen())
            continue;

        HttpMessage message;
        const auto started = juce::Time::getMillisecondCounter();
        bool ok = true;
        juce::uint32 elapsed = 0;
        {
            ScriptedPeer peer (*pair.server, c.pieces, false, 50);
            ok = readHttp (*pair.client, message, HttpKind::response, 400);
            elapsed = juce::Time::getMillisecondCounter() - started;
        }

        EXPECT_FALSE (ok);
        EXPECT_GE (elapsed, 350u);
        EXPECT_LT (elapsed, 1200u); // the dribbling peer goes on for 1500 ms
    }
}

TEST (ReadHttp, UndeclaredResponseEndsWithWhatArrivedWhenTheDeadlinePasses)
{
    SocketPair pair;
    ASSERT_TRUE (pair.isOpen());

    HttpMessage message;
    {
        ScriptedPeer peer (*pair.server, { "HTTP/1.1 200 OK\r\n\r\npartial" }, false);
        ASSERT_TRUE (readHttp (*pair.client, message, HttpKind::response, 400));
    }

    EXPECT_EQ (message.status, 200);
    EXPECT_EQ (message.body, "partial");
}

//==============================================================================
TEST (PostToKelvo, SendsTheExactRequestAndReturnsStatusAndBody)
{
    FakeHost host ({ { httpAnswer (200, "{\"ok\":true}") } });
    const Endpoint endpoint { host.port(), "0123456789abcdef0123456789abcdef" };
    const auto body = juce::String::fromUTF8 ("{\"name\":\"caf\xc3\xa9\"}");

    juce::String reply;
    EXPECT_EQ (postToKelvo (endpoint, body, reply, 3000), 200);
    EXPECT_EQ (reply, "{\"ok\":true}");

    const auto expected = "POST /mcp HTTP/1.1\r\n"
                          "Host: 127.0.0.1:" + std::to_string (host.port()) + "\r\n"
                          "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n"
                          "Content-Type: application/json\r\n"
                          "Accept: application/json, text/event-stream\r\n"
                          "Content-Length: 16\r\n"
                          "Connection: close\r\n\r\n"
                          "{\"name\":\"caf\xc3\xa9\"}";
    EXPECT_EQ (host.requests(), std::vector<std::string> { expected });
}

TEST (PostToKelvo, AWholeReplyGivesItsStatusAndBodyAnythingElseZeroAndNoBody)
{
    struct Case
    {
        const char* name;
        FakeHost::Answer answer;
        int timeoutMs;
        int status;
        juce::String reply;
    };

    const std::vector<Case> cases {
        { "refusal keeps its body", { httpAnswer (401, "nope") }, 3000, 401, "nope" },
        { "status that is not a number", { "HTTP/1.1 abc\r\nContent-Length: 2\r\n\r\nhi" }, 3000, 0, "hi" },
        { "closed without answering", { "" }, 3000, 0, "untouched" },
        { "closed before the declared body", { "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc" }, 3000, 0, "untouched" },
        { "declared body over the limit", { "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", 1000 }, 3000, 0, "untouched" },
        { "silent until the deadline", { "", 2000 }, 300, 0, "untouched" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeHost host ({ c.answer });
        juce::String reply ("untouched");
        EXPECT_EQ (postToKelvo ({ host.port(), "0123456789abcdef0123456789abcdef" }, "{}", reply, c.timeoutMs), c.status);
        EXPECT_EQ (reply, c.reply);
    }
}

TEST (PostToKelvo, NobodyListeningGivesZero)
{
    int port = 0;
    {
        juce::StreamingSocket listener;
        ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
        port = listener.getBoundPort();
    }

    for (const auto p : { port, 0, 65536 })
    {
        SCOPED_TRACE (p);
        juce::String reply ("untouched");
        EXPECT_EQ (postToKelvo ({ p, "0123456789abcdef0123456789abcdef" }, "{}", reply, 1000), 0);
        EXPECT_EQ (reply, "untouched");
    }
}

// The host's side of one exchange, as the DAW runs it: readHttp in request mode, then
// a large answer through writeAll on the same socket.
TEST (PostToKelvo, GetsALargeAnswerFromAServerThatReadTheRequestFirst)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
    const auto answerBody = juce::String ("\"") + repeated ('z', megabyte - 2) + "\"";

    HttpMessage request;
    bool served = false;
    std::thread server ([&]
    {
        if (listener.waitUntilReady (true, 3000) != 1)
            return;

        std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());
        served = connection != nullptr
              && readHttp (*connection, request, HttpKind::request, 3000)
              && writeAll (*connection, httpResponse (200, answerBody, "application/json"));
    });

    juce::String reply;
    const auto status = postToKelvo ({ listener.getBoundPort(), makeToken() }, "[1,2,3]", reply, 5000);
    server.join();

    EXPECT_TRUE (served);
    EXPECT_EQ (request.method, "POST");
    EXPECT_EQ (request.path, "/mcp");
    EXPECT_EQ (request.body, "[1,2,3]");
    EXPECT_EQ (status, 200);
    EXPECT_EQ (reply.length(), megabyte);
    EXPECT_TRUE (reply == answerBody);
}

//==============================================================================
TEST (WriteAll, NeedsAConnectedSocket)
{
    juce::StreamingSocket unconnected;
    EXPECT_FALSE (writeAll (unconnected, "x"));

    SocketPair pair;
    ASSERT_TRUE (pair.isOpen());
    EXPECT_TRUE (writeAll (*pair.client, ""));
}

TEST (WriteAll, PeerThatHasGoneAwayFailsWithoutSignal)
{
    SocketPair pair;
    ASSERT_TRUE (pair.isOpen());
    pair.server->close();
    // The close has reached the client once its end reads as ready (at end of file).
    pair.client->waitUntilReady (true, 5000);

    // Without MSG_NOSIGNAL the broken pipe would end this test process.
    EXPECT_FALSE (writeAll (*pair.client, repeated ('q', 4 * megabyte)));
    EXPECT_FALSE (writeAll (*pair.client, "again"));
}

//==============================================================================
TEST (HttpResponse, HasAStatusLineWithItsReasonAndAContentTypeOnlyWithABody)
{
    EXPECT_EQ (httpResponse (202, "", "application/json"),
               "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");

    EXPECT_EQ (httpResponse (200, juce::String::fromUTF8 ("{\"a\":\"\xc3\xa9\"}"), "application/json"),
               juce::String::fromUTF8 ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
                                       "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"a\":\"\xc3\xa9\"}"));

    const std::vector<std::pair<int, const char*>> reasons {
        { 400, "Bad Request" }, { 401, "Unauthorized" }, { 403, "Forbidden" }, { 404, "Not Found" },
        { 405, "Method Not Allowed" }, { 413, "Payload Too Large" }, { 500, "Error" }, { 418, "Error" },
    };

    for (const auto& [status, reason] : reasons)
        EXPECT_TRUE (httpResponse (status, "x", "text/plain").startsWith ("HTTP/1.1 " + juce::String (status) + " " + reason + "\r\n"))
            << status;
}

} // namespace
