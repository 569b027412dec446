#include "McpMessages.h"
#include "ToolCatalogue.h"
#include "BridgeRunner.h"
#include "KelvoVersion.h"

#include <gtest/gtest.h>

using namespace kelvo::assistant;

namespace
{
const juce::String offlineText = "Kelvo isn't open, or its AI assistant connection is off. Open Kelvo and turn it on "
                                 "in Options > AI Assistant, then try again.";

// The bridge's own answers as values, built with the envelope, catalogue and
// handshake functions; the JSON writer's text of these is the reference.
juce::var referenceAnswer (const juce::var& request)
{
    const auto id = request["id"];
    const auto method = request["method"].toString();

    if (method == "initialize")
        return rpcResult (id, handshakeResult (request["params"], KELVO_VERSION));

    if (method == "ping")
        return rpcResult (id, new juce::DynamicObject());

    if (method == "tools/list")
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("tools", toolDefinitions());
        return rpcResult (id, juce::var (result));
    }

    if (method == "tools/call")
        return rpcResult (id, toolText (offlineText, true));

    return rpcError (id, -32601, "Method not found: " + method);
}
} // namespace

// Every kind of answer, for ids of every JSON type and the awkward cases of
// each, alone and in a batch, must be exactly what the JSON writer makes of it.
TEST (AnswerText, IsTheSameBytesAsTheJsonWriterForAnyId)
{
    const char* const ids[] = {
        // Integers whose magnitude is beyond 9223372036854775807 are refused before
        // the parser sees them (ByteCheckTests), so the widest ids here are the
        // widest it holds, and a larger number is written with an exponent.
        "0", "7", "-1", "2147483647", "2147483648", "-2147483649", "9223372036854775807", "-9223372036854775807",
        "1.2345678901234568e23", "2.5", "-0.0", "1.0", "1e3", "0.1", "1e-7",
        R"("")", R"("abc")", R"("7")", R"("quote \" backslash \\ slash \/ line\nfeed tab\t cr\r")",
        R"("\u00e9t\u00e9 \ud83d\ude00 \u0001")", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"",
        "null", "true", "false", R"({"a":[1,"x",null],"b":{}})", R"([1,"two"])", "[]", "{}",
    };

    const char* const calls[] = {
        R"("method":"ping")",
        R"("method":"tools/list")",
        R"("method":"tools/call","params":{"name":"play","arguments":{"from_bar":3}})",
        R"("method":"initialize","params":{"protocolVersion":"2025-03-26"})",
        R"("method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}})",
        R"("method":"initialize","params":{"protocolVersion":"1999-01-01"})",
        R"("method":"initialize")",
        R"("method":"no such \"method\"")",
    };

    std::string input, expected;

    for (const auto* id : ids)
    {
        std::string batch;
        juce::Array<juce::var> batchAnswers;

        for (const auto* call : calls)
        {
            const auto line = std::string (R"({"jsonrpc":"2.0","id":)") + id + "," + call + "}";
            const auto request = juce::JSON::parse (juce::String::fromUTF8 (line.c_str()));
            ASSERT_TRUE (request.isObject()) << line;

            input += line + "\n";
            expected += wireLine (juce::JSON::toString (referenceAnswer (request), true, 15));

            batch += (batch.empty() ? "[" : ",") + line;
            batchAnswers.add (referenceAnswer (request));
        }

        input += batch + "]\n";
        expected += juce::JSON::toString (batchAnswers, true, 15).toStdString() + "\n";
    }

    const auto run = runBridge (input);
    EXPECT_TRUE (run.exited);
    EXPECT_EQ (run.status, 0);
    EXPECT_EQ (run.err, "");

    // Line by line, so that a difference names its request.
    juce::StringArray inputLines, got, want;
    inputLines.addLines (juce::String::fromUTF8 (input.c_str()));
    got.addLines (juce::String::fromUTF8 (run.out.c_str()));
    want.addLines (juce::String::fromUTF8 (expected.c_str()));

    ASSERT_EQ (got.size(), want.size());
    for (int i = 0; i < want.size(); ++i)
        EXPECT_EQ (got[i], want[i]) << "request: " << inputLines[i];
}
