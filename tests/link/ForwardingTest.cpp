// KelvoMCP in front of a scripted host: what it forwards, and what it does with the answers.

#include "EndpointFile.h"
#include "SettingsPaths.h"
#include "BridgeRunner.h"
#include "HostileEndpoint.h"
#include "Loopback.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace linktest;

namespace
{
// 64 characters, the length makeToken produces.
const juce::String token64 ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// A private HOME for one bridge process; the endpoint file goes where the bridge looks.
struct PrivateHome
{
    // `temp` is declared before `folder`, so the folder exists when `folder` copies its path.
    kelvo::test::TempFolder temp;
    const juce::File folder = temp.dir;

    // The bridge is run with this folder as its home, so this is the path it reads.
    juce::File endpointFile() const { return folder.getChildFile (".config/Kelvo/assistant.json"); }

    // The endpoint is written as plain text rather than through the library's writer. This lets
    // tests place out-of-range ports and bad tokens; failures to write are not checked here.
    void writeEndpoint (int port, const juce::String& token) const
    {
        const auto file = endpointFile();
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("{\"port\": " + juce::String (port) + ", \"token\": \"" + token + "\"}");
    }
};

// The input becomes the bridge's standard input, and the home folder its home.
BridgeRun runBridge (const PrivateHome& home, const std::string& input)
{
    return ::runBridge (input, {}, home.folder);
}

// A run counts as a normal end only if the process exited by itself with status 0.
bool exitedByItself (const BridgeRun& run)
{
    return run.exited && run.status == 0;
}

// The bridge's output is read as UTF-8 before parsing.
juce::var parsedLine (const std::string& text)
{
    return juce::JSON::parse (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
}

// Its local answer is {"jsonrpc": "2.0", "id": 7, "result": {}}, as the expected outputs below
// show.
const char* const pingLine = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n";

//==============================================================================
TEST (Forwarding, SendsTheMessageAsSingleLineJsonInTheExactRequest)
{
    PrivateHome home;
    // The host has one scripted answer, so only one request is expected across both runs.
    FakeHost host ({ { httpAnswer (202, "") } });
    home.writeEndpoint (host.port(), token64);

    // Input that ends inside an unfinished object is no message: the bridge exits normally and
    // connects to nothing.
    const auto run = runBridge (home, "  {\"jsonrpc\":\"2.0\", \"id\":5,\n");
    ASSERT_TRUE (exitedByItself (run));
    ASSERT_TRUE (host.requests().empty()); // that line was not JSON, so nothing went out

    // Extra blanks and a CR LF ending. The body below shows the bridge re-serialises the message
    // instead of forwarding its bytes.
    const auto second = runBridge (home, "{ \"jsonrpc\" : \"2.0\",\"method\":\"tools/call\",\"id\":5,"
                                         "\"params\":{\"name\":\"play\",\"arguments\":{\"x\":1.5}} }\r\n");
    ASSERT_TRUE (exitedByItself (second));

    // The re-serialised form puts a blank after each comma and colon. Content-Length counts this
    // body's bytes.
    const std::string body = "{\"jsonrpc\": \"2.0\", \"method\": \"tools/call\", \"id\": 5, "
                             "\"params\": {\"name\": \"play\", \"arguments\": {\"x\": 1.5}}}";
    // Header order and values must match exactly; Connection: close means one message per
    // connection.
    const auto expected = "POST /mcp HTTP/1.1\r\n"
                          "Host: 127.0.0.1:" + std::to_string (host.port()) + "\r\n"
                          "Authorization: Bearer " + token64.toStdString() + "\r\n"
                          "Content-Type: application/json\r\n"
                          "Accept: application/json, text/event-stream\r\n"
                          "Content-Length: " + std::to_string (body.size()) + "\r\n"
                          "Connection: close\r\n\r\n" + body;
    EXPECT_EQ (host.requests(), std::vector<std::string> { expected });
    // A 202 produces nothing on either stream.
    EXPECT_EQ (second.out, "");
    EXPECT_EQ (second.err, "");
}

TEST (Forwarding, EachHostAnswerIsRelayedDroppedOrAnsweredLocallyWithItsDiagnostic)
{
    struct Case
    {
        const char* name;
        std::string input;
        std::string answer;
        std::string out; // exact standard output
        std::string err; // exact standard error
    };

    // The host's compact JSON comes out re-serialised with blanks, as the first expected output
    // shows; the content is unchanged.
    const std::string relayed = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"from\":\"host\",\"n\":[1,2]}}";

    // A body that is not JSON, or null, produces nothing. A refusal such as 401 produces one
    // diagnostic line plus the local answer for the id, while a notification has no id and gets
    // only the diagnostic. A body cut short of its Content-Length (1 of 50 bytes) gets the local
    // answer and no diagnostic.
    const std::vector<Case> cases {
        { "200 is relayed unchanged", pingLine, httpAnswer (200, relayed),
          "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {\"from\": \"host\", \"n\": [1, 2]}}\n", "" },
        { "200 with null writes nothing", pingLine, httpAnswer (200, "null"), "", "" },
        { "200 with a body that is not JSON writes nothing", pingLine, httpAnswer (200, "<html>"), "", "" },
        { "200 nested far too deeply writes nothing and does not crash", pingLine,
          httpAnswer (200, std::string (1000000, '[')), "", "" },
        { "202 to a request with an id writes nothing", pingLine, httpAnswer (202, ""), "", "" },
        { "an empty batch is forwarded and the answer relayed", "[]\n", httpAnswer (200, "[{\"id\":1}]"),
          "[{\"id\": 1}]\n", "" },
        { "401: one diagnostic line, then the local answer", pingLine, httpAnswer (401, "bad token"),
          "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {}}\n", "KelvoMCP: Kelvo answered HTTP 401: bad token\n" },
        { "413 for a notification: the diagnostic only", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n",
          httpAnswer (413, ""), "", "KelvoMCP: Kelvo answered HTTP 413: \n" },
        { "an answer that never completes: local answer, no diagnostic", pingLine,
          "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {}}\n", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PrivateHome home;
        FakeHost host ({ { c.answer } });
        home.writeEndpoint (host.port(), token64);

        const auto run = runBridge (home, c.input);
        EXPECT_TRUE (exitedByItself (run));
        EXPECT_EQ (run.out, c.out);
        EXPECT_EQ (run.err, c.err);
        // Each case sends exactly one request, whatever the answer.
        EXPECT_EQ (host.requests().size(), 1u);
    }
}

// The DAW speaks the 2025 era. A modern request reaches it as it came, _meta
// and all, and its result goes out with what the modern era requires added.
TEST (Forwarding, AModernRequestGoesAsItCameAndItsResultIsCompleted)
{
    // This _meta marks a request as of the modern era; a request without it is treated as of the
    // 2025 era.
    const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
    // The given params go before _meta, separated by a comma only when there are any.
    const auto modernLine = [&] (int id, const std::string& method, const std::string& params = {})
    {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string (id) + R"(,"method":")" + method + R"(","params":{)" + params
             + (params.empty() ? "" : ",") + meta + "}}";
    };
    const auto reply = [] (int id, const std::string& result)
    {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string (id) + R"(,"result":)" + result + "}";
    };
    // Only the tools are sorted by name; an array inside a tool, such as x, keeps its order.
    const std::string unordered = R"({"tools":[{"name":"stop"},{"name":"describe_session","x":[2,1]}]})";
    const std::string ordered = R"({"tools":[{"name":"describe_session","x":[2,1]},{"name":"stop"}])";

    struct Case { const char* name; std::string line; std::string answer; std::string out; };
    // A modern tools/list gains resultType, ttlMs 300000 (five minutes) and cacheScope public
    // after the tools, while tools/call gains only resultType. Keys the host already sent keep
    // their values. Errors, ping, replies that are not one object, batches and 2025-era requests
    // pass unchanged.
    const std::vector<Case> cases {
        { "tools/list: type, cache hints and the tools by name", modernLine (1, "tools/list"),
          httpAnswer (200, reply (1, unordered)),
          wireLine (reply (1, ordered + R"(,"resultType":"complete","ttlMs":300000,"cacheScope":"public"})")) },
        { "the same list of the 2025 era goes out untouched", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
          httpAnswer (200, reply (1, unordered)), wireLine (reply (1, unordered)) },
        { "tools/call: the type only", modernLine (2, "tools/call", R"("name":"stop")"),
          httpAnswer (200, reply (2, R"({"content":[],"isError":false})")),
          wireLine (reply (2, R"({"content":[],"isError":false,"resultType":"complete"})")) },
        { "the DAW's own type and hints are kept", modernLine (3, "tools/list"),
          httpAnswer (200, reply (3, R"({"ttlMs":0,"tools":[],"cacheScope":"private","resultType":"complete"})")),
          wireLine (reply (3, R"({"ttlMs":0,"tools":[],"cacheScope":"private","resultType":"complete"})")) },
        { "an error passes as it is", modernLine (4, "tools/call", R"("name":"x")"),
          httpAnswer (200, R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: x"}})"),
          wireLine (R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: x"}})") },
        { "ping keeps its 2025 answer", modernLine (5, "ping"), httpAnswer (200, reply (5, "{}")), wireLine (reply (5, "{}")) },
        { "a reply that is not one object passes as it is", modernLine (6, "tools/list"),
          httpAnswer (200, "[" + reply (6, unordered) + "]"), wireLine ("[" + reply (6, unordered) + "]") },
        { "a batch is of the 2025 era: its reply passes as it is", "[" + modernLine (7, "tools/list") + "]",
          httpAnswer (200, "[" + reply (7, unordered) + "]"), wireLine ("[" + reply (7, unordered) + "]") },
        { "a notification: the DAW's 202 leaves nothing", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)" + meta + "}}",
          httpAnswer (202, ""), "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PrivateHome home;
        FakeHost host ({ { c.answer } });
        home.writeEndpoint (host.port(), token64);

        const auto run = runBridge (home, c.line + "\n");
        EXPECT_TRUE (exitedByItself (run));
        EXPECT_EQ (run.out, c.out);
        EXPECT_EQ (run.err, "");

        // The message went as the 2025 era's do: as it came, in single-line JSON.
        const auto sent = wireLine (c.line);
        ASSERT_EQ (host.requests().size(), 1u);
        EXPECT_TRUE (juce::String (host.requests()[0]).endsWith ("\r\n\r\n" + sent.substr (0, sent.size() - 1)))
            << host.requests()[0];
    }
}

// A refused tools/call gets an error result, not an empty one. It keeps the string id and tells
// the user where in the options to look.
TEST (Forwarding, RefusedToolCallGetsTheOfflineToolError)
{
    PrivateHome home;
    FakeHost host ({ { httpAnswer (401, "unauthorized") } });
    home.writeEndpoint (host.port(), token64);

    const auto run = runBridge (home, "{\"jsonrpc\":\"2.0\",\"id\":\"c1\",\"method\":\"tools/call\",\"params\":{\"name\":\"play\"}}\n");

    EXPECT_EQ (run.err, "KelvoMCP: Kelvo answered HTTP 401: unauthorized\n");
    const auto answer = parsedLine (run.out);
    EXPECT_EQ (answer["id"].toString(), "c1");
    EXPECT_TRUE ((bool) answer["result"]["isError"]);
    EXPECT_TRUE (run.out.find ("Options > AI Assistant") != std::string::npos) << run.out;
}

TEST (Forwarding, UnusableEndpointMeansNoConnectionAtAll)
{
    // One host serves both cases, and its request list must stay empty throughout.
    FakeHost host ({ { httpAnswer (200, "{\"from\":\"host\"}") } });

    struct Case { const char* name; int port; juce::String token; const char* why; };
    // Adding 65536 puts any real port out of range. The 31-character token fails on length alone.
    const std::vector<Case> cases {
        { "token of 31 characters", host.port(), token64.substring (0, 31),
          "its token is not 32 to 512 printable characters without spaces" },
        { "port out of range", host.port() + 65536, token64, "it holds no usable port and token" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PrivateHome home;
        home.writeEndpoint (c.port, c.token);

        const auto run = runBridge (home, pingLine);
        EXPECT_EQ (run.out, "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {}}\n");
        // The diagnostic names the endpoint file and the reason, and ends with a full stop and a
        // newline.
        EXPECT_EQ (run.err, "KelvoMCP: not using " + home.endpointFile().getFullPathName().toStdString() + ": " + c.why + ".\n");
    }

    EXPECT_TRUE (host.requests().empty());
}

TEST (Forwarding, UntrustworthyEndpointFilesGetLocalAnswersPromptlyAndNoConnection)
{
    // Two pings are sent, so two local answers are expected.
    const auto localPongs = wireLines ({ R"({"jsonrpc": "2.0", "id": 7, "result": {}})", R"({"jsonrpc": "2.0", "id": 7, "result": {}})" });

    for (const auto& hostile : kelvo::test::hostileEndpointFiles())
    {
        SCOPED_TRACE (hostile.name);

        if (kelvo::test::cannotMakeHere (hostile))
            continue;

        PrivateHome home;
        FakeHost host ({ { httpAnswer (200, "{\"from\":\"host\"}") } });
        const auto file = home.endpointFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (hostile.make (file, kelvo::test::endpointJson (host.port(), token64)));

        const auto start = juce::Time::getMillisecondCounterHiRes();
        // Two messages are sent, but the diagnostic is printed once, as the newline count below
        // requires.
        const auto run = runBridge (home, std::string (pingLine) + pingLine);
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);

        EXPECT_TRUE (exitedByItself (run));
        EXPECT_EQ (run.out, localPongs);
        // One line, however many messages found the file so.
        const auto prefix = "KelvoMCP: not using " + file.getFullPathName().toStdString() + ": ";
        // rfind from position 0 is 0 only when the error output starts with the prefix.
        EXPECT_EQ (run.err.rfind (prefix, 0), 0u) << run.err;
        EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE (host.requests().empty());
    }
}

// The system's Python, which another user can run (a per-user one, as under
// pyenv, may lie in a home folder closed to others).
const char* const systemPython = "/usr/bin/python3";

// A listener on `address` (127.0.0.1, or :: for both IPv6 and IPv4) run as
// `user` through setpriv (or as this process when no user is given): it prints its port, takes every connection, keeps
// what arrives and closes it, and when its input ends prints all it received
// as hex. It stops by itself after 30 seconds.
kelvo::test::Command loopbackListener (const char* user, const char* address)
{
    // The 0.2 s select lets the script notice its input ending between connections. Each
    // connection is read once, for at most 2 s. Printing hex keeps any bytes received intact
    // through the text pipe.
    const char* const script = R"(
import select, socket, sys, time
address = sys.argv[1]
server = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
if ":" in address:
    server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
server.bind((address, 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
received, end = b"", time.time() + 30
while time.time() < end:
    ready = select.select([server, sys.stdin], [], [], 0.2)[0]
    if sys.stdin in ready:
        break
    if server in ready:
        connection = server.accept()[0]
        connection.settimeout(2)
        try:
            received += connection.recv(65536)
        except OSError:
            pass
        connection.close()
print("received " + received.hex(), flush=True)
)";

    juce::StringArray arguments;

    // With no user given, the listener runs as this process's own user.
    if (user != nullptr)
        arguments.addArray ({ "setpriv", "--reuid=" + juce::String (user), "--regid=nogroup", "--clear-groups" });

    arguments.addArray ({ systemPython, "-c", script, address });
    // The 40 s limit exceeds the script's own 30 s stop, so the child normally ends by itself.
    return kelvo::test::Command (arguments).inFolder (juce::File ("/")).withTimeLimit (40000);
}

TEST (Forwarding, AListenerOfAnotherUserNeverGetsTheToken)
{
    if (const auto why = kelvo::test::whyNoSecondUser(); ! why.empty())
        GTEST_SKIP() << why;

    if (! juce::File (systemPython).existsAsFile())
        GTEST_SKIP() << "needs " << systemPython << " for a listener of the user nobody";

    // The two cases for this user show the listener would record the token, so an empty record for
    // nobody comes from the bridge refusing to send.
    struct Case { const char* name; const char* user; const char* address; bool getsToken; };
    const std::vector<Case> cases {
        { "the user nobody on 127.0.0.1", "nobody", "127.0.0.1", false },
        { "the user nobody on :: (IPv6 and IPv4)", "nobody", "::", false },
        { "this user, to show the listener would see the token", nullptr, "127.0.0.1", true },
        { "this user on ::", nullptr, "::", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        kelvo::test::Child listener (loopbackListener (c.user, c.address), kelvo::test::Child::Streams::pipes);
        const auto port = juce::String (listener.readLine (5000)).getIntValue();
        ASSERT_GT (port, 0) << "the listener did not start: " << listener.finish().err;

        PrivateHome home;
        home.writeEndpoint (port, token64);
        // The home is written after the listener starts, because the endpoint needs its port.
        const auto run = runBridge (home, std::string (pingLine) + pingLine);
        // The listener prints what it received only once its input ends, so the output is
        // collected after the bridge has run.
        const auto heard = listener.finish();

        ASSERT_EQ (heard.out.rfind ("received ", 0), 0u) << heard.out << heard.err;
        // Nine characters are "received ", so the rest is the hex of everything received.
        const auto received = juce::String (heard.out.substr (9)).trim();
        juce::MemoryBlock bytes;
        bytes.loadFromHexString (received);
        EXPECT_EQ (bytes.toString().contains (token64), c.getsToken) << bytes.toString();

        // Every case gets local answers: even this user's listener closes without an HTTP answer.
        EXPECT_EQ (run.out, wireLines ({ R"({"jsonrpc": "2.0", "id": 7, "result": {}})", R"({"jsonrpc": "2.0", "id": 7, "result": {}})" }));

        if (! c.getsToken)
        {
            EXPECT_EQ (bytes.getSize(), 0u) << "nothing at all is sent";
            EXPECT_EQ (run.err, "KelvoMCP: Kelvo can't be reached: the listener on 127.0.0.1:" + std::to_string (port)
                                    + " belongs to another user, so the token was not sent.\n");
        }
    }
}

TEST (Forwarding, EachMessageIsForwardedOnItsOwnConnectionInOrder)
{
    PrivateHome home;
    // Each connection takes the next answer in order, so the ping gets the 500.
    FakeHost host ({ { httpAnswer (200, "{\"n\":1}") }, { httpAnswer (500, "boom") }, { httpAnswer (200, "{\"n\":3}") } });
    home.writeEndpoint (host.port(), token64);

    const auto run = runBridge (home, "{\"id\":1,\"method\":\"a\"}\n{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"c\"}\n");

    // The answer of the 500 is replaced by the local answer for id 2; the answers for messages 1
    // and 3 are relayed in order.
    EXPECT_EQ (run.out, "{\"n\": 1}\n{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n{\"n\": 3}\n");
    // Only the 500 produces a diagnostic line.
    EXPECT_EQ (run.err, "KelvoMCP: Kelvo answered HTTP 500: boom\n");
    EXPECT_EQ (host.requests().size(), 3u);
}

} // namespace
