// The endpoint file and the access token.

#include "AssistantShared.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kelvo::assistant;

namespace
{
const juce::String token32 ("0123456789abcdef0123456789abcdef");

using kelvo::test::TempFolder;

int modeOf (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? static_cast<int> (info.st_mode & 07777) : -1;
}

// The file is the owner's alone and reads back as the endpoint written.
void expectReadsBack (const juce::File& file, int port, const juce::String& token)
{
    EXPECT_EQ (modeOf (file), 0600);
    const auto endpoint = readEndpoint (file);
    ASSERT_TRUE (endpoint.has_value());
    EXPECT_EQ (endpoint->port, port);
    EXPECT_EQ (endpoint->token, token);
}

TEST (EndpointFile, writtenFileHasTheFixedLayoutAndReadsBack)
{
    TempFolder temp;
    const auto file = temp.dir.getChildFile ("settings/Kelvo/assistant.json"); // parents are created

    ASSERT_TRUE (writeEndpoint ({ 51234, token32 }, file));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    EXPECT_EQ (bytes.toString(), "{\r\n"
                                 "  \"port\": 51234,\r\n"
                                 "  \"token\": \"0123456789abcdef0123456789abcdef\",\r\n"
                                 "  \"note\": \"Written by Kelvo while its AI assistant connection is on. Keep this key private.\"\r\n"
                                 "}");
    expectReadsBack (file, 51234, token32);
}

TEST (EndpointFile, rewritingAWiderLongerFileLeavesOnlyTheNewContentOwnerOnly)
{
    TempFolder temp;
    const auto file = temp.dir.getChildFile ("assistant.json");
    ASSERT_TRUE (file.replaceWithText (juce::String::repeatedString ("old content ", 100)));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0644), 0);

    const auto token = makeToken();
    ASSERT_TRUE (writeEndpoint ({ 8080, token }, file));

    EXPECT_FALSE (file.loadFileAsString().contains ("old content"));
    expectReadsBack (file, 8080, token);
}

TEST (EndpointFile, writeFailsWhereNoFileCanBe)
{
    TempFolder temp;
    const auto plainFile = temp.dir.getChildFile ("plain");
    ASSERT_TRUE (plainFile.replaceWithText ("x"));

    EXPECT_FALSE (writeEndpoint ({ 8080, token32 }, plainFile.getChildFile ("assistant.json")));
}

TEST (EndpointFile, readAcceptsOnlyAUsablePortAndToken)
{
    struct Case { const char* name; juce::String text; std::optional<int> port; };

    const auto withPort = [] (const juce::String& port) { return "{\"port\": " + port + ", \"token\": \"" + token32 + "\"}"; };

    const std::vector<Case> cases {
        { "port 1", withPort ("1"), 1 },
        { "port 65535", withPort ("65535"), 65535 },
        { "port 0", withPort ("0"), std::nullopt },
        { "port 65536", withPort ("65536"), std::nullopt },
        { "port -1", withPort ("-1"), std::nullopt },
        { "port that wraps to 1 as 32 bits", withPort ("4294967297"), std::nullopt },
        { "port beyond 64 bits", withPort ("18446744073709551617"), std::nullopt },
        { "nested deeper than any parser stack", "{\"x\": " + juce::String::repeatedString ("[", 100000) + ", " + withPort ("80").substring (1), std::nullopt },
        { "after a byte order mark", juce::String::fromUTF8 ("\xef\xbb\xbf") + withPort ("80"), 80 },
        { "nested as deep as allowed", "{\"x\": " + juce::String::repeatedString ("[", 511) + juce::String::repeatedString ("]", 511) + ", " + withPort ("80").substring (1), 80 },
        { "port as numeric text", withPort ("\"8080\""), 8080 },
        { "port missing", "{\"token\": \"" + token32 + "\"}", std::nullopt },
        { "token of 31", "{\"port\": 80, \"token\": \"" + token32.dropLastCharacters (1) + "\"}", std::nullopt },
        { "token of 32 counted in characters", "{\"port\": 80, \"token\": \"" + juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 32) + "\"}", 80 },
        { "token missing", "{\"port\": 80}", std::nullopt },
        { "array", "[80, \"" + token32 + "\"]", std::nullopt },
        { "not JSON", "port=80 token=" + token32, std::nullopt },
        { "empty", "", std::nullopt },
    };

    TempFolder temp;
    const auto file = temp.dir.getChildFile ("assistant.json");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_TRUE (file.replaceWithText (c.text));
        const auto endpoint = readEndpoint (file);
        EXPECT_EQ (endpoint.has_value(), c.port.has_value());

        if (endpoint && c.port)
        {
            EXPECT_EQ (endpoint->port, *c.port);
        }
    }

    EXPECT_FALSE (readEndpoint (temp.dir.getChildFile ("missing.json")).has_value());
    EXPECT_FALSE (readEndpoint (temp.dir).has_value());
}

TEST (Token, sixtyFourLowerCaseHexDigitsEveryTime)
{
    // Every eighth-token group below 0x10000000 needs a leading zero; over this many
    // tokens some certainly do, so a lost zero would show as a short token.
    juce::StringArray tokens;

    for (int i = 0; i < 300; ++i)
    {
        const auto token = makeToken();
        ASSERT_EQ (token.length(), 64) << token;
        ASSERT_TRUE (token.containsOnly ("0123456789abcdef")) << token;
        tokens.addIfNotAlreadyThere (token);
    }

    EXPECT_EQ (tokens.size(), 300);
}

TEST (Token, matching)
{
    struct Case { juce::String first, second; bool match; };
    const std::vector<Case> cases {
        { token32, token32, true },
        { token32, token32 + "0", false },
        { token32 + "0", token32, false },
        { token32, token32.dropLastCharacters (1) + "0", false },
        { "", "", false },
        { "", token32, false },
        { token32, "", false },
        { juce::String::fromUTF8 ("\xc3\xa9"), juce::String::fromUTF8 ("\xc3\xa9"), true },
        { juce::String::fromUTF8 ("\xc3\xa9"), juce::String::fromUTF8 ("\xc3\xa8"), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (tokensMatch (c.first, c.second), c.match) << "'" << c.first << "' vs '" << c.second << "'";
}

} // namespace
