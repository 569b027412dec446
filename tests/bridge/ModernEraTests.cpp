// The modern era (2026-07-28) beside the handshake's: which era a message is
// of, what a 2025-era result gets added, and KelvoMCP's own answers to modern
// messages when no DAW is there.

#include "McpMessages.h"
#include "ToolCatalogue.h"
#include "BridgeRunner.h"
#include "Loopback.h"
#include "TempFolder.h"
#include "KelvoVersion.h"
#include "ModernEra.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kelvo::assistant;

namespace
{
// Exact text of the isError tool result for a tools/call that Kelvo doesn't answer. Both passes
// below expect it, so a DAW refusing with HTTP 401 must give the same text as no DAW. Lines are
// compared as strings, so the wording here must match the bridge's.
const juce::String offlineText = "Kelvo isn't open, or its AI assistant connection is off. Open Kelvo and turn it on "
                                 "in Options > AI Assistant, then try again.";

// Revisions as one JSON array, in the order the bridge must list them. It appears in discovery's
// supportedVersions and in the unsupported-version error's data.
const juce::String allVersions = R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])";

// A request line whose params' _meta names `version` (JSON text), with `params` (members as JSON text) before it.
std::string modern (const std::string& id, const std::string& method, const std::string& version,
                    const std::string& params = {})
{
    // `id` and `version` are raw JSON, so a string carries its own quotes and a version can be
    // null or a number. An empty `id` drops the id member and makes the line a notification.
    // `params` members come first, then a comma, then _meta.
    return R"({"jsonrpc":"2.0",)" + (id.empty() ? std::string() : R"("id":)" + id + ",") + R"("method":")" + method
         + R"(","params":{)" + params + (params.empty() ? "" : ",")
         + R"("_meta":{"io.modelcontextprotocol/protocolVersion":)" + version
         + R"(,"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"}}}})";
}

// Both arguments are spliced in unescaped, so a string id is passed with its quotes, as discover
// (R"("d")") does.
juce::String result (const juce::String& id, const juce::String& resultJson)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + resultJson + "}";
}

// Built as text, so member order counts. KELVO_VERSION is joined by literal concatenation, so it
// must expand to a string literal. The instructions pass through the JSON writer to be escaped,
// and ttlMs here differs from a modern tools/list's 300000.
juce::String discover (const juce::String& id)
{
    return result (id, R"({"resultType":"complete","supportedVersions":)" + allVersions
                           + R"(,"capabilities":{"tools":{"listChanged":false}},)"
                             R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kelvo","title":"Kelvo","version":")" KELVO_VERSION R"("}},)"
                             R"("instructions":)" + juce::JSON::toString (instructions())
                           + R"(,"ttlMs":3600000,"cacheScope":"public"})");
}

// `requested` is JSON-quoted here, so a version sent as null or as a number is expected back as
// its text in quotes.
juce::String unsupported (const juce::String& id, const juce::String& requested)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32022,"message":"Unsupported protocol version",)"
           R"("data":{"supported":)" + allVersions + R"(,"requested":)" + juce::JSON::toString (requested) + "}}}";
}

// `after` goes just before the closing brace, so it must begin with a comma. Left empty, it gives
// the plain answer a batch member gets.
juce::String toolError (const juce::String& id, const juce::String& after = {})
{
    return result (id, R"({"content":[{"type":"text","text":)" + juce::JSON::toString (offlineText) + R"(}],"isError":true)"
                           + after + "}");
}

// Definitions are written on one line by the JSON writer, and `after` follows the same
// leading-comma rule as in toolError.
juce::String toolList (const juce::String& id, const juce::String& after = {})
{
    return result (id, R"({"tools":)" + juce::JSON::toString (toolDefinitions(), true) + after + "}");
}

// Unlike discover, this answer puts the server's name and version in serverInfo rather than in
// _meta.
juce::String handshake (const juce::String& id, const juce::String& version)
{
    return result (id, R"({"protocolVersion":")" + version + R"(","capabilities":{"tools":{"listChanged":false}},)"
                       R"("serverInfo":{"name":"kelvo","title":"Kelvo","version":")" KELVO_VERSION R"("},"instructions":)"
                       + juce::JSON::toString (instructions()) + "}");
}

// `method` is spliced unescaped, so callers pass only names that need no JSON escaping.
juce::String methodNotFound (const juce::String& id, const juce::String& method)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"Method not found: )" + method + R"("}})";
}
} // namespace

// Only a params object holding a _meta object with the protocolVersion key makes a message modern.
// A _meta array, a params array, or protocolVersion outside _meta leaves it in the handshake era.
// Once the key is there, only an exact listed revision is modern: a trailing space, an empty
// string, null or an array is unsupported. A missing id or method doesn't matter.
TEST (ModernEra, TheVersionInParamsMetaDecidesTheEra)
{
    const auto H = Era::handshake;
    const auto M = Era::modern;
    const auto U = Era::unsupported;

    struct Case { const char* message; Era era; };
    const Case cases[] = {
        { R"({"id":1,"method":"tools/list"})", H },
        { R"({"id":1,"method":"tools/list","params":{"_meta":{"progressToken":1}}})", H },
        { R"({"id":1,"method":"tools/list","params":{"_meta":[{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}]}})", H },
        { R"({"id":1,"method":"tools/list","params":[{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}]})", H },
        { R"({"id":1,"method":"tools/list","params":{"protocolVersion":"2026-07-28"}})", H },
        { R"({"id":1,"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})", M },
        { R"({"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})", M },
        { R"({"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05"}}})", M },
        { R"({"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-29"}}})", U },
        { R"({"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28 "}}})", U },
        { R"({"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":""}}})", U },
        { R"({"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":null}}})", U },
        { R"({"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":["2026-07-28"]}}})", U },
    };

    // eraOf takes a parsed value, and the message is streamed into the failure so a wrong row
    // names itself.
    for (const auto& c : cases)
        EXPECT_EQ (eraOf (juce::JSON::parse (c.message)), c.era) << c.message;
}

// Members are added after the existing ones, and an existing resultType, ttlMs or cacheScope is
// kept. Tools sort stably by name, with nameless entries first in their old order, so [b1, 7, a,
// b2, {title}] becomes [7, {title}, a, b1, b2]. Non-objects, ping and initialize stay as they are.
TEST (ModernEra, AResultGetsWhatTheModernEraRequiresAndNothingElseChanges)
{
    struct Case { const char* name; const char* method; const char* before; const char* after; };
    const Case cases[] = {
        { "a tool result gets its type, last", "tools/call",
          R"({"content":[],"isError":false})", R"({"content":[],"isError":false,"resultType":"complete"})" },
        { "a type of its own is kept", "tools/call",
          R"({"resultType":"input_required","inputRequests":{}})", R"({"resultType":"input_required","inputRequests":{}})" },
        { "a tool list gets its type and cache hints, its tools ordered by name", "tools/list",
          R"({"tools":[{"name":"stop"},{"name":"play","x":1},{"name":"describe_session"}],"nextCursor":"c"})",
          R"({"tools":[{"name":"describe_session"},{"name":"play","x":1},{"name":"stop"}],"nextCursor":"c",)"
          R"("resultType":"complete","ttlMs":300000,"cacheScope":"public"})" },
        { "the DAW's own hints are kept", "tools/list",
          R"({"cacheScope":"private","tools":[],"ttlMs":5,"resultType":"complete"})",
          R"({"cacheScope":"private","tools":[],"ttlMs":5,"resultType":"complete"})" },
        { "equal and missing names keep their order", "tools/list",
          R"({"tools":[{"name":"b","n":1},7,{"name":"a"},{"name":"b","n":2},{"title":"x"}]})",
          R"({"tools":[7,{"title":"x"},{"name":"a"},{"name":"b","n":1},{"name":"b","n":2}],)"
          R"("resultType":"complete","ttlMs":300000,"cacheScope":"public"})" },
        { "tools that are not a list stay", "tools/list",
          R"({"tools":{"name":"z"}})", R"({"tools":{"name":"z"},"resultType":"complete","ttlMs":300000,"cacheScope":"public"})" },
        { "any other method gets the type only", "resources/list", R"({"resources":[]})", R"({"resources":[],"resultType":"complete"})" },
        { "ping keeps its 2025 answer", "ping", "{}", "{}" },
        { "initialize keeps its 2025 answer", "initialize", R"({"protocolVersion":"2025-06-18"})", R"({"protocolVersion":"2025-06-18"})" },
        { "a result that is not an object stays", "tools/call", "[1,2]", "[1,2]" },
        { "a text result stays", "tools/list", R"("tools")", R"("tools")" },
    };

    for (const auto& c : cases)
    {
        auto value = juce::JSON::parse (c.before);
        // Works in place: the method name picks what is added to `value`.
        completeModernResult (c.method, value);
        // Both sides are reparsed and rewritten on one line, so spacing can't differ but member
        // order still does.
        EXPECT_EQ (juce::JSON::toString (value, true), juce::JSON::toString (juce::JSON::parse (c.after), true)) << c.name;
    }
}

// Every kind of modern message through the real program, with no DAW and with
// a DAW that refuses every message: the exact line each one gets, or none, is
// KelvoMCP's own either way. What KelvoMCP answers itself, Kelvo running or
// not, never reaches the DAW.
TEST (ModernSession, KelvoMcpsOwnAnswersStayItsOwnWithNoDawAndWithOneThatRefuses)
{
    const auto v = std::string (R"("2026-07-28")");

    // `here`: answered by KelvoMCP, Kelvo running or not, and never forwarded.
    enum Where { forwarded, here };
    // An empty `answer` means the case must produce no output line. `where` defaults to forwarded:
    // the line is offered to a DAW when one is configured.
    struct Case { const char* name; std::string line; juce::String answer; /* empty: no line */ Where where = forwarded; };
    // Batch members are answered as in the 2025 era whatever their _meta says. So server/discover
    // there is an unknown method, and the unknown-version tools/call gets the plain offline error
    // with no resultType.
    const std::vector<Case> cases {
        { "server/discover", modern ("1", "server/discover", v), discover ("1"), here },
        { "server/discover naming a 2025 revision", modern (R"("d")", "server/discover", R"("2025-06-18")"), discover (R"("d")"), here },
        { "tools/list", modern ("2", "tools/list", v), toolList ("2", R"(,"resultType":"complete","ttlMs":300000,"cacheScope":"public")") },
        { "tools/call", modern ("3", "tools/call", v, R"("name":"play","arguments":{"from_bar":2})"),
          toolError ("3", R"(,"resultType":"complete")") },
        { "an unknown version", modern ("4", "tools/call", R"("1999-01-01")", R"("name":"stop")"), unsupported ("4", "1999-01-01"), here },
        { "a version that is not text", modern ("5", "tools/list", "20260728"), unsupported ("5", "20260728"), here },
        { "a version of null", modern ("6", "server/discover", "null"), unsupported ("6", "null"), here },
        { "ping keeps its 2025 answer", modern ("7", "ping", v), result ("7", "{}") },
        { "initialize keeps its 2025 answer", modern ("8", "initialize", v, R"("protocolVersion":"2025-03-26")"),
          handshake ("8", "2025-03-26") },
        { "an unknown method", modern ("9", "resources/list", v), methodNotFound ("9", "resources/list") },
        { "a notification", modern ({}, "notifications/cancelled", v, R"("requestId":3)"), {} },
        { "a notification of an unknown version", modern ({}, "notifications/cancelled", R"("3000-01-01")"), {}, here },
        { "server/discover without an id", modern ({}, "server/discover", v), {}, here },
        // The modern era has no batches: one is answered as in the 2025 era, member by member.
        { "a batch mixing eras",
          "[" + modern ("10", "tools/list", v) + R"(,{"jsonrpc":"2.0","id":11,"method":"tools/list"},)"
              + modern ("12", "server/discover", v) + "," + modern ("13", "tools/call", R"("1999-01-01")")
              + R"(,{"jsonrpc":"2.0","id":14,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}])",
          "[" + toolList ("10") + "," + toolList ("11") + "," + methodNotFound ("12", "server/discover") + ","
              + toolError ("13") + "," + handshake ("14", "2025-11-25") + "]" },
        { "server/discover of the 2025 era (no version in _meta) is an unknown method",
          R"({"jsonrpc":"2.0","id":15,"method":"server/discover"})", methodNotFound ("15", "server/discover") },
        { "a handshake asking for 2025-11-25 gets it", R"({"jsonrpc":"2.0","id":16,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
          handshake ("16", "2025-11-25") },
        { "a handshake asking for 2026-07-28 gets the 2025 era's answer to an unknown revision",
          R"({"jsonrpc":"2.0","id":17,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})", handshake ("17", "2025-06-18") },
    };

    // A ping with its own id follows every case, so each case's output (or
    // its absence) stands in a known place.
    std::string input, expected;
    // One label per expected line, in `want`'s order, so a mismatched line names its case.
    std::vector<std::string> caseOfLine;
    // Each trailing ping counts one, and a forwarded case's own line one more. So tools/list adds
    // 2, server/discover adds 1, and a whole batch counts as one line.
    size_t forwardedLines = 0;

    for (size_t i = 0; i < cases.size(); ++i)
    {
        input += cases[i].line + "\n" + R"({"id":"after )" + std::to_string (i) + R"(","method":"ping"})" + "\n";
        forwardedLines += cases[i].where == forwarded ? 2 : 1;

        // A case with no answer adds no line, so the next ping's answer must follow directly.
        if (cases[i].answer.isNotEmpty())
        {
            expected += wireLine (cases[i].answer);
            caseOfLine.push_back (cases[i].name);
        }

        // Expected in both passes, so a ping that reached a refusing DAW still gets an empty
        // result.
        expected += wireLine (result ("\"after " + juce::String ((int) i) + "\"", "{}"));
        caseOfLine.push_back (std::string ("the ping after: ") + cases[i].name);
    }

    enum class Daw { none, refusing };

    for (const auto daw : { Daw::none, Daw::refusing })
    {
        SCOPED_TRACE (daw == Daw::none ? "no DAW" : "a DAW that refuses every message");
        // A fresh temporary home per pass, so only the refusing pass has an endpoint file.
        kelvo::test::TempFolder home;
        // Without the endpoint file the bridge never learns this port, so in the no-DAW pass the
        // host gets no requests.
        linktest::FakeHost host ({ { linktest::httpAnswer (401, "bad token") } });

        if (daw == Daw::refusing)
        {
            // Names the fake host's port and a token, and is written only in the refusing pass.
            const auto endpoint = home.dir.getChildFile (".config/Kelvo/assistant.json");
            ASSERT_TRUE (endpoint.getParentDirectory().createDirectory().wasOk());
            ASSERT_TRUE (endpoint.replaceWithText ("{\"port\": " + juce::String (host.port())
                                                   + ", \"token\": \"0123456789abcdef0123456789abcdef\"}"));
        }

        const auto run = runBridge (input, {}, home.dir);
        // Refusals included, the bridge must still exit successfully.
        EXPECT_TRUE (run.succeeded());

        juce::StringArray got, want;
        got.addLines (juce::String::fromUTF8 (run.out.c_str()));
        want.addLines (juce::String::fromUTF8 (expected.c_str()));
        // Sizes are asserted first because caseOfLine is indexed by the same position as `want`.
        ASSERT_EQ (got.size(), want.size()) << run.out;

        for (int i = 0; i < want.size(); ++i)
            EXPECT_EQ (got[i], want[i]) << caseOfLine[(size_t) i];

        // The DAW is offered the forwarded messages and nothing else, and each
        // refusal is told on standard error.
        std::string refusals;

        // One line of exactly this text per forwarded line, and nothing at all without a DAW.
        for (size_t i = 0; i < (daw == Daw::refusing ? forwardedLines : 0); ++i)
            refusals += "KelvoMCP: Kelvo answered HTTP 401: bad token\n";

        EXPECT_EQ (run.err, refusals);
        const auto requests = host.requests();
        // A `here` case reaching the host would raise this count.
        EXPECT_EQ (requests.size(), daw == Daw::refusing ? forwardedLines : 0u);

        // A message goes to the DAW as the JSON writer writes what was parsed.
        for (const auto& c : cases)
        {
            // The JSON writer's one-line form of the parsed line, with at most 15 decimal places,
            // is what the request bodies are searched for.
            const auto sent = juce::JSON::toString (juce::JSON::parse (juce::String (c.line)), true, 15).toStdString();

            const auto reached = std::any_of (requests.begin(), requests.end(),
                                              [&] (const std::string& request) { return request.find (sent) != std::string::npos; });
            // A line reaches the host only in the refusing pass and only when forwarded.
            EXPECT_EQ (reached, daw == Daw::refusing && c.where == forwarded) << c.name;
        }
    }
}
