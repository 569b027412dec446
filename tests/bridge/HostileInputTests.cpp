/*
 * Feeds the bridge malformed, oversized and deeply nested lines, each followed by a plain ping,
 * and checks that each line gets at most its one answer and that the ping after it is still
 * answered. runBridge gives back the exit state, the status and both output streams for each run.
 * A second test checks that a 10 MB id is echoed back on a single line.
 */
#include "BridgeRunner.h"

#include <gtest/gtest.h>

namespace
{
const juce::String parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// Reserves the final size first, since strings of up to 10 MB are built this way.
std::string repeated (const std::string& piece, size_t times)
{
    std::string text;
    text.reserve (piece.size() * times);

    for (size_t i = 0; i < times; ++i)
        text += piece;

    return text;
}

// Depth d gives d opening brackets then d closing ones, so a depth of 2 gives "[[]]".
std::string nestedArrays (size_t depth)
{
    return repeated ("[", depth) + repeated ("]", depth);
}
} // namespace

// Every line, however malformed, gets the one answer it is due or none, and
// the bridge goes on to answer the next line.
TEST (HostileInput, EachLineGetsAtMostItsOneAnswerAndTheLoopGoesOn)
{
    const auto tenMegabytes = size_t (10) * 1024 * 1024;
    const auto ping = std::string (R"({"id":1,"method":"ping"})");
    const auto pong = juce::String (R"({"jsonrpc":"2.0","id":1,"result":{}})");

    struct Case { const char* name; std::string line; juce::String answer; };
    // An empty answer means the line must get none. Bytes after a first complete message are
    // ignored, as the NUL and two-message cases show. Nesting 511 arrays inside params is
    // accepted, but 512 is refused.
    const Case cases[] = {
        { "invalid UTF-8", "\xff\xfe\xc3", parseError },
        { "invalid UTF-8 inside a string", R"({"id":1,"method":"ping","params":{"x":")" "\xff\xc3\x28\xe2\x82" R"("}})", parseError },
        { "NUL byte after a message", ping + std::string ("\0{garbage", 9), pong },
        { "NUL byte first", std::string ("\0", 1) + ping, {} },
        { "escaped NUL in a string", R"({"id":1,"method":"ping","params":{"x":"\u0000"}})", parseError },
        { "control characters", "\x01\x02\x1b[2J", parseError },
        { "escaped line breaks in the id", R"({"id":"a\nb\r\u2028","method":"ping"})",
          R"({"jsonrpc":"2.0","id":"a\nb\r\u2028","result":{}})" },
        { "lone surrogate escape in the id", R"({"id":"\ud83d","method":"ping"})", R"({"jsonrpc":"2.0","id":"\ud83d","result":{}})" },
        { "a number", "5", parseError },
        { "a negative fraction", "-1.5e3", parseError },
        { "a string", R"("ping")", parseError },
        { "null", "null", parseError },
        { "true", "true", parseError },
        { "unterminated object", R"({"id":1,"method":"ping")", parseError },
        { "unterminated string", R"({"id":1,"method":"ping)", parseError },
        { "empty member name", R"({"":1,"id":1,"method":"ping"})", parseError },
        { "two messages on one line", ping + R"({"id":2,"method":"ping"})", pong },
        { "million open brackets", repeated ("[", 1000000), parseError },
        { "million open objects", repeated (R"({"a":)", 1000000), parseError },
        { "million balanced brackets", nestedArrays (1000000), parseError },
        { "deep nesting behind a single-quoted string", "['\"', " + repeated ("[", 1000000), parseError },
        { "deep nesting behind an escaped quote", R"([" \" ", )" + repeated ("{\"a\":", 1000000), parseError },
        { "nesting as deep as allowed", R"({"id":1,"method":"ping","params":)" + nestedArrays (511) + "}", pong },
        { "nesting one level too deep", R"({"id":1,"method":"ping","params":)" + nestedArrays (512) + "}", parseError },
        { "brackets inside strings do not count", R"({"id":1,"method":"ping","params":")" + repeated ("[{", 5000) + R"("})", pong },
        { "10 MB of garbage", repeated ("x", tenMegabytes), parseError },
        { "10 MB request", R"({"id":1,"method":"ping","params":{"pad":")" + repeated ("p", tenMegabytes) + R"("}})", pong },
        { "10 MB batch of numbers", "[" + repeated ("1,", tenMegabytes / 2) + "1]", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = runBridge (c.line + "\n" + R"({"id":"next","method":"ping"})" + "\n");

        // A case with no answer expects only the pong for the following ping.
        const auto expected = (c.answer.isEmpty() ? std::string() : wireLine (c.answer))
                              + wireLine (R"({"jsonrpc":"2.0","id":"next","result":{}})");
        EXPECT_TRUE (run.exited);
        EXPECT_EQ (run.status, 0);
        EXPECT_EQ (run.err, "");

        // Output is compared only when small, so a failure that echoes megabytes reports its size
        // instead of printing it.
        if (run.out.size() < 100000)
            EXPECT_EQ (run.out, expected);
        else
            ADD_FAILURE() << "unexpected output of " << run.out.size() << " bytes";
    }
}

// A long answer, such as a request's 10 MB id echoed back, is still exactly one line.
TEST (HostileInput, AHugeIdIsEchoedOnOneLine)
{
    // 10 MiB of 'i', the size of the largest requests in the test above.
    const auto id = std::string (10 * 1024 * 1024, 'i');
    const auto run = runBridge (R"({"id":")" + id + R"(","method":"nope"})" + "\n");

    EXPECT_TRUE (run.exited);
    // The whole output must match, with a single trailing newline, so a line break anywhere inside
    // the long answer fails the test.
    EXPECT_EQ (run.out, R"({"jsonrpc": "2.0", "id": ")" + id
                            + R"(", "error": {"code": -32601, "message": "Method not found: nope"}})" + "\n");
    EXPECT_EQ (run.err, "");
}
