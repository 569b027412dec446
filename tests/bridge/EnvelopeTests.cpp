/*
 * Checks the JSON-RPC envelopes and tool results built by rpcResult, rpcError and toolText, the
 * list of protocol versions, and the instructions text. Envelopes are compared as the JSON
 * writer's one-line text, so member order and escaping are part of each check. A final test points
 * HOME at a temporary folder and checks where the settings folder and endpoint file lie.
 */
#include "McpMessages.h"
#include "SettingsPaths.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

using namespace kelvo::assistant;

namespace
{
std::string written (const juce::var& value)
{
    // One line with up to 15 decimal places: the form every comparison in this file expects.
    return juce::JSON::toString (value, true, 15).toStdString();
}
} // namespace

TEST (Envelopes, ResultWritesMembersInOrderWithNullId)
{
    EXPECT_EQ (written (rpcResult ({}, new juce::DynamicObject())),
               R"({"jsonrpc": "2.0", "id": null, "result": {}})");
}

TEST (Envelopes, ResultAndErrorKeepTheIdsType)
{
    struct Case { juce::var id; const char* writtenId; };
    // The id goes into the envelope as given: the string "7" stays a string, the number 7 stays a
    // number, and an object id is written whole.
    const Case cases[] = {
        { "7", R"("7")" },
        { 7, "7" },
        { 2.5, "2.5" },
        { juce::var(), "null" },
        { juce::JSON::parse (R"({"a": [1]})"), R"({"a": [1]})" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (written (rpcError (c.id, -32601, "Method not found: x")),
                   std::string (R"({"jsonrpc": "2.0", "id": )") + c.writtenId
                       + R"(, "error": {"code": -32601, "message": "Method not found: x"}})");
        EXPECT_EQ (written (rpcResult (c.id, true)),
                   std::string (R"({"jsonrpc": "2.0", "id": )") + c.writtenId + R"(, "result": true})");
    }
}

TEST (Envelopes, ErrorCodeIsAnIntegerAndMessageIsEscaped)
{
    const auto error = rpcError ({}, -32700, "Parse \"error\"\nnext");
    // The code must be an integer var, so it is written as -32700 and not as a fraction.
    EXPECT_TRUE (error["error"]["code"].isInt());
    EXPECT_EQ (written (error),
               R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse \"error\"\nnext"}})");
}

TEST (Envelopes, ToolTextAlwaysCarriesTheErrorFlag)
{
    EXPECT_EQ (written (toolText ("done", false)),
               R"({"content": [{"type": "text", "text": "done"}], "isError": false})");
    EXPECT_EQ (written (toolText ("failed", true)),
               R"({"content": [{"type": "text", "text": "failed"}], "isError": true})");
}

TEST (Envelopes, ProtocolVersionsAreListedNewestFirst)
{
    const juce::StringArray expected { "2025-06-18", "2025-03-26", "2024-11-05" };
    EXPECT_EQ (protocolVersions(), expected);
    // A second call must give the same list.
    EXPECT_EQ (protocolVersions(), expected);
}

TEST (Envelopes, InstructionsAreOneParagraphOf558Characters)
{
    const auto text = instructions();
    EXPECT_EQ (text.length(), 558);
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_TRUE (text.startsWith ("Kelvo is a small DAW (digital audio workstation). "));
    EXPECT_TRUE (text.endsWith ("only hear it while armed or with monitoring set to In."));
}

TEST (SettingsLocation, EndpointFileLiesUnderHomeConfigAndNothingIsCreated)
{
    const kelvo::test::TempFolder temp;
    const auto home = temp.dir;
    ASSERT_TRUE (home.isDirectory());

    // HOME is saved, pointed at the temporary folder for the two calls, then restored; an unset
    // HOME is restored as an empty value.
    const juce::String previous (std::getenv ("HOME") != nullptr ? std::getenv ("HOME") : "");
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    const auto folder = settingsFolder();
    const auto file = endpointFile();
    setenv ("HOME", previous.toRawUTF8(), 1);

    EXPECT_EQ (folder, home.getChildFile (".config/Kelvo"));
    EXPECT_EQ (file, home.getChildFile (".config/Kelvo/assistant.json"));
    // Working out the paths alone must not create any folder.
    EXPECT_FALSE (home.getChildFile (".config").exists());
}
