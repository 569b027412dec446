/*
 * Runs the bridge on whole inputs with no reachable Kelvo and checks every answer line exactly.
 * The tests cover the handshake's choice of revision, locally answered methods and ids, whitespace
 * between lines, and batches. expectOutput also requires a clean exit and an empty standard error.
 * The last test drives a live bridge to show each answer is written before the next request comes.
 */
#include "McpMessages.h"
#include "ToolCatalogue.h"
#include "BridgeRunner.h"
#include "KelvoVersion.h"

#include <gtest/gtest.h>

namespace
{
// Must match the bridge's offline wording exactly, since output is compared as strings.
const juce::String offlineText = "Kelvo isn't open, or its AI assistant connection is off. Open Kelvo and turn it on "
                                 "in Options > AI Assistant, then try again.";

juce::String handshake (const juce::String& id, const juce::String& version)
{
    // Member order is part of the expected text, and KELVO_VERSION joins by literal concatenation.
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":")" + version
           + R"(","capabilities":{"tools":{"listChanged":false}},)"
             R"("serverInfo":{"name":"kelvo","title":"Kelvo","version":")" KELVO_VERSION R"("},"instructions":)"
           + juce::JSON::toString (kelvo::assistant::instructions()) + "}}";
}

juce::String toolList (const juce::String& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":)"
           + juce::JSON::toString (kelvo::assistant::toolDefinitions(), true) + "}}";
}

juce::String offlineToolError (const juce::String& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":)"
           + juce::JSON::toString (offlineText) + R"(}],"isError":true}})";
}

// `methodJson` is the message as JSON text already, so callers supply its quotes and escaping.
juce::String methodNotFound (const juce::String& id, const juce::String& methodJson)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":)" + methodJson + "}}";
}

juce::String pong (const juce::String& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
}

// Every case here must exit with status 0 and write nothing to standard error, offline tool errors
// included.
void expectOutput (const std::string& input, const std::string& expected)
{
    const auto run = runBridge (input);
    EXPECT_TRUE (run.exited);
    EXPECT_EQ (run.status, 0);
    EXPECT_EQ (run.out, expected);
    EXPECT_EQ (run.err, "");
}
} // namespace

// Only a string equal to a known revision is echoed. An unknown one, a trailing space, a number,
// an empty or non-object params, or no params at all gets the fallback.
TEST (Session, HandshakeEchoesAKnownRevisionAndOtherwiseOffersTheNewest)
{
    struct Case { const char* params; const char* chosen; };
    const Case cases[] = {
        { R"(,"params":{"protocolVersion":"2025-03-26"})", "2025-03-26" },
        { R"(,"params":{"protocolVersion":"2024-11-05"})", "2024-11-05" },
        { R"(,"params":{"protocolVersion":"2025-06-18","capabilities":{}})", "2025-06-18" },
        { R"(,"params":{"protocolVersion":"1999-01-01"})", "2025-06-18" },
        { R"(,"params":{"protocolVersion":"2025-03-26 "})", "2025-06-18" },
        { R"(,"params":{"protocolVersion":20250326})", "2025-06-18" },
        { R"(,"params":{})", "2025-06-18" },
        { R"(,"params":5)", "2025-06-18" },
        { "", "2025-06-18" },
    };

    std::string input, expected;

    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        // An empty `params` leaves the member out, so the last row is initialize with no params.
        input += R"({"jsonrpc":"2.0","id":)" + std::to_string (i) + R"(,"method":"initialize")" + cases[i].params + "}\n";
        expected += wireLine (handshake (juce::String (i), cases[i].chosen));
    }

    expectOutput (input, expected);
}

// Methods match case-sensitively, so Ping is unknown. A reply-shaped line gets an empty method
// name, and a non-string method is written into the message by the JSON writer. Lines without an
// id get no answer. An id of null or of any JSON type is echoed, and with a duplicate id key the
// last one counts.
TEST (Session, AnswersPingToolsAndUnknownMethodsWithoutTheDaw)
{
    const std::string input =
        R"({"jsonrpc":"2.0","id":"abc","method":"ping"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"describe_session","arguments":{}}})" "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"no_such_tool"}})" "\n"
        R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})" "\n"
        R"({"jsonrpc":"2.0","id":6,"method":"Ping"})" "\n"
        R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"
        R"({"jsonrpc":"2.0","id":8,"method":42})" "\n"
        R"({"jsonrpc":"2.0","id":9,"method":{"a":[1]}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"method":"tools/call","params":{"name":"stop"}})" "\n"
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n"
        R"({"id":{"k":[1,"two",null]},"method":"ping"})" "\n"
        R"({"jsonrpc":"1.0","id":1.25,"method":"ping"})" "\n"
        R"({"id":false,"method":"ping","id":"last"})" "\n";

    // One answer per line with an id, in input order; the lines without one leave no gap.
    expectOutput (input, wireLines ({
        pong (R"("abc")"),
        toolList ("2"),
        offlineToolError ("3"),
        offlineToolError ("4"),
        methodNotFound ("5", R"("Method not found: resources/list")"),
        methodNotFound ("6", R"("Method not found: Ping")"),
        methodNotFound ("7", R"("Method not found: ")"),
        methodNotFound ("8", R"("Method not found: 42")"),
        methodNotFound ("9", R"("Method not found: {\"a\": [1]}")"),
        pong ("null"),
        pong (R"({"k":[1,"two",null]})"),
        pong ("1.25"),
        pong (R"("last")"),
    }));
}

TEST (Session, BlankLinesCarriageReturnsAndAFinalLineWithoutLineFeedAreRead)
{
    // Whitespace-only lines give nothing, and CRLF and spaces or tabs around a message are
    // accepted. The last message is answered with no line feed after it.
    const std::string input = "\n   \n\t\r\n\r\n"
                              "{\"id\":1,\"method\":\"ping\"}\r\n"
                              "  \t{\"id\":2,\"method\":\"ping\"}  \n"
                              "{\"id\":3,\"method\":\"ping\"}";

    expectOutput (input, wireLines ({ pong ("1"), pong ("2"), pong ("3") }));
}

TEST (Session, BatchesAnswerTheirRequestsInOrderAsOneLine)
{
    struct Case { const char* line; juce::String answer; };
    // Empty batches, all-notification batches, and non-object or nested-array members give
    // nothing. Otherwise the answers form one array in member order, and {"id":null} still gets
    // method not found.
    const Case cases[] = {
        { "[]", {} },
        { R"([{"id":1,"method":"ping"},{"method":"x"},5])", "[" + pong ("1") + "]" },
        { R"([{"method":"a"},{"method":"b","params":{}}])", {} },
        { R"([5,"x",null,true,[],[{"id":1,"method":"ping"}]])", {} },
        { R"([{"id":1,"method":"tools/call"},{"id":2,"method":"nope"},{"id":null},{"method":"ping"},{"id":"x","method":"ping"}])",
          "[" + offlineToolError ("1") + "," + methodNotFound ("2", R"("Method not found: nope")") + ","
              + methodNotFound ("null", R"("Method not found: ")") + "," + pong (R"("x")") + "]" },
        { R"([{"id":"h","method":"initialize","params":{"protocolVersion":"2024-11-05"}}])",
          "[" + handshake (R"("h")", "2024-11-05") + "]" },
    };

    // A ping with its own id follows every batch, so each batch's output (or
    // its absence) stands in a known place.
    std::string input, expected;

    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        input += std::string (cases[i].line) + "\n" + R"({"id":"after )" + std::to_string (i) + R"(","method":"ping"})" + "\n";

        if (cases[i].answer.isNotEmpty())
            expected += wireLine (cases[i].answer);

        expected += wireLine (pong ("\"after " + juce::String (i) + "\""));
    }

    expectOutput (input, expected);
}

// A client waits for each answer before it writes the next request, so every
// answer has to leave the bridge while its input is still open.
TEST (Session, EachAnswerArrivesBeforeTheNextRequest)
{
    // Input stays open between writes, so each answer must be flushed on its own.
    LiveBridge bridge;

    ASSERT_TRUE (bridge.writeLine (R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"));
    // readLine drops the line end that wireLine's text has.
    EXPECT_EQ (bridge.readLine (10000) + "\n", wireLine (handshake ("1", "2025-03-26")));

    // The notification gets no answer, so the next line read must be the batch's.
    ASSERT_TRUE (bridge.writeLine (R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    ASSERT_TRUE (bridge.writeLine (R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])"));
    EXPECT_EQ (bridge.readLine (10000) + "\n", wireLine ("[" + pong ("2") + "]"));

    ASSERT_TRUE (bridge.writeLine (R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"stop"}})"));
    EXPECT_EQ (bridge.readLine (10000) + "\n", wireLine (offlineToolError ("3")));

    // Everything was read already, so the rest of the output must be empty.
    const auto run = bridge.finish();
    EXPECT_TRUE (run.exited);
    EXPECT_EQ (run.status, 0);
    EXPECT_EQ (run.out, "");
    EXPECT_EQ (run.err, "");
}
