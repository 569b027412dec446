// The endpoint file and the access token.

#include "EndpointFile.h"
#include "HostileEndpoint.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvo::assistant;

namespace
{
// 32 characters is the shortest token readEndpoint accepts; the "token of 31" case is refused.
const juce::String token32 ("0123456789abcdef0123456789abcdef");

using kelvo::test::TempFolder;

// The text is read as UTF-8, so a two-byte character counts once. For example, "\xc3\xa9" repeated
// 32 times gives 32 characters but 64 bytes.
juce::String repeatedText (const char* utf8, int times)
{
    return juce::String::repeatedString (juce::String::fromUTF8 (utf8), times);
}

// The mask keeps the permission bits along with setuid, setgid and sticky. A failed stat gives -1,
// which never equals 0600.
int modeOf (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? static_cast<int> (info.st_mode & 07777) : -1;
}

// The file is the owner's alone and reads back as the endpoint written.
void expectReadsBack (const juce::File& file, int port, const juce::String& token)
{
    // 0600 is required whatever mode or umask the file was written under.
    EXPECT_EQ (modeOf (file), 0600);
    const auto endpoint = readEndpoint (file);
    ASSERT_TRUE (endpoint.has_value());
    EXPECT_EQ (endpoint->port, port);
    EXPECT_EQ (endpoint->token, token);
}

TEST (EndpointFile, WrittenFileHasTheFixedLayoutAndReadsBack)
{
    TempFolder temp;
    // Neither parent folder exists beforehand, so writeEndpoint has to create them.
    const auto file = temp.dir.getChildFile ("settings/Kelvo/assistant.json"); // parents are created

    ASSERT_TRUE (writeEndpoint ({ 51234, token32 }, file));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    // The exact bytes: CR LF line ends, two-space indent, and no newline after the closing brace.
    // Any change to the writer's layout fails here.
    EXPECT_EQ (bytes.toString(), "{\r\n"
                                 "  \"port\": 51234,\r\n"
                                 "  \"token\": \"0123456789abcdef0123456789abcdef\",\r\n"
                                 "  \"note\": \"Written by Kelvo while its AI assistant connection is on. Keep this key private.\"\r\n"
                                 "}");
    expectReadsBack (file, 51234, token32);
}

// The old file is longer than the new content and readable by others, so the rewrite must both
// truncate and restrict the mode.
TEST (EndpointFile, RewritingAWiderLongerFileLeavesOnlyTheNewContentOwnerOnly)
{
    TempFolder temp;
    const auto file = temp.dir.getChildFile ("assistant.json");
    // 1200 bytes of old text, far more than the endpoint needs. A writer that overwrote without
    // truncating would leave "old content" after the new JSON.
    ASSERT_TRUE (file.replaceWithText (juce::String::repeatedString ("old content ", 100)));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0644), 0);

    const auto token = makeToken();
    ASSERT_TRUE (writeEndpoint ({ 8080, token }, file));

    EXPECT_FALSE (file.loadFileAsString().contains ("old content"));
    expectReadsBack (file, 8080, token);
}

// The target's parent is a regular file, so no folder can be made there and writeEndpoint must
// return false.
TEST (EndpointFile, WriteFailsWhereNoFileCanBe)
{
    TempFolder temp;
    const auto plainFile = temp.dir.getChildFile ("plain");
    ASSERT_TRUE (plainFile.replaceWithText ("x"));

    EXPECT_FALSE (writeEndpoint ({ 8080, token32 }, plainFile.getChildFile ("assistant.json")));
}

TEST (EndpointFile, ReadAcceptsOnlyAUsablePortAndToken)
{
    using P = EndpointProblem;
    // An empty port means readEndpoint must return no value; otherwise it must return that port.
    struct Case { const char* name; juce::String text; std::optional<int> port; P problem; };

    // The port text is inserted raw, so it can be a quoted string or a number outside any integer
    // type.
    const auto withPort = [] (const juce::String& port) { return "{\"port\": " + port + ", \"token\": \"" + token32 + "\"}"; };
    const auto withToken = [] (const juce::String& token) { return "{\"port\": 80, \"token\": \"" + token + "\"}"; };

    const std::vector<Case> cases {
        { "port 1", withPort ("1"), 1, P::none },
        { "port 65535", withPort ("65535"), 65535, P::none },
        { "port 0", withPort ("0"), std::nullopt, P::noPortAndToken },
        { "port 65536", withPort ("65536"), std::nullopt, P::noPortAndToken },
        { "port -1", withPort ("-1"), std::nullopt, P::noPortAndToken },
        { "port that wraps to 1 as 32 bits", withPort ("4294967297"), std::nullopt, P::noPortAndToken },
        { "port beyond 64 bits", withPort ("18446744073709551617"), std::nullopt, P::noPortAndToken },
        { "nested deeper than any parser stack", "{\"x\": " + juce::String::repeatedString ("[", 60000) + ", " + withPort ("80").substring (1), std::nullopt, P::noPortAndToken },
        { "after a byte order mark", juce::String::fromUTF8 ("\xef\xbb\xbf") + withPort ("80"), 80, P::none },
        { "nested as deep as allowed", "{\"x\": " + juce::String::repeatedString ("[", 511) + juce::String::repeatedString ("]", 511) + ", " + withPort ("80").substring (1), 80, P::none },
        { "port as numeric text", withPort ("\"8080\""), 8080, P::none },
        { "port missing", "{\"token\": \"" + token32 + "\"}", std::nullopt, P::noPortAndToken },
        { "token missing", "{\"port\": 80}", std::nullopt, P::noPortAndToken },
        { "array", "[80, \"" + token32 + "\"]", std::nullopt, P::noPortAndToken },
        { "not JSON", "port=80 token=" + token32, std::nullopt, P::noPortAndToken },
        { "empty", "", std::nullopt, P::noPortAndToken },
        { "token of 31", withToken (token32.dropLastCharacters (1)), std::nullopt, P::badToken },
        { "token of 512", withToken (repeatedText ("~!", 256)), 80, P::none },
        { "token of 513", withToken (repeatedText ("a", 513)), std::nullopt, P::badToken },
        { "token of 32 characters that are not ASCII", withToken (repeatedText ("\xc3\xa9", 32)), std::nullopt, P::badToken },
        { "token with CR LF and a header after it", withToken (token32 + "\\r\\nX-Injected: 1"), std::nullopt, P::badToken },
        { "token with a blank", withToken (token32 + " x"), std::nullopt, P::badToken },
        { "token with a tab", withToken (token32 + "\\t"), std::nullopt, P::badToken },
        { "token with DEL", withToken (token32 + "\\u007f"), std::nullopt, P::badToken },
    };

    TempFolder temp;
    const auto file = temp.dir.getChildFile ("assistant.json");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // One file is rewritten for each case; the trace names the case that fails.
        EXPECT_TRUE (file.replaceWithText (c.text));
        // Starting from `missing`, a value no case here expects, exposes a read that never sets
        // the problem.
        auto problem = P::missing;
        const auto endpoint = readEndpoint (file, problem);
        EXPECT_EQ (endpoint.has_value(), c.port.has_value());
        EXPECT_EQ (problem, c.problem);

        if (endpoint && c.port)
        {
            EXPECT_EQ (endpoint->port, *c.port);
        }
    }
}

// Each hostile file must be refused within one second. A FIFO or a link to /dev/zero would
// otherwise block or read without end.
TEST (EndpointFile, HostileFilesAreRefusedPromptlyAndSayWhy)
{
    using P = EndpointProblem;
    // A hostile file with no entry here fails the count assertion below instead of being silently
    // skipped.
    const std::map<std::string, P> expected {
        { "a FIFO", P::notRegularFile },
        { "a link to /dev/zero", P::symbolicLink },
        { "a file of 600 MB", P::tooLarge },
        { "a file of another user", P::anotherUsersFile },
        { "a file anyone may write (0666)", P::writableByOthers },
        { "a link to a good file", P::symbolicLink },
        { "a token with CR LF", P::badToken },
    };

    for (const auto& hostile : kelvo::test::hostileEndpointFiles())
    {
        SCOPED_TRACE (hostile.name);

        // Files this environment can't create are passed over, not failed.
        if (kelvo::test::cannotMakeHere (hostile))
            continue;

        TempFolder temp;
        const auto file = temp.dir.getChildFile ("assistant.json");
        ASSERT_TRUE (hostile.make (file, kelvo::test::endpointJson (80, token32)));

        const auto start = juce::Time::getMillisecondCounterHiRes();
        auto problem = P::none;
        EXPECT_FALSE (readEndpoint (file, problem).has_value());
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);
        ASSERT_EQ (expected.count (hostile.name), 1u);
        EXPECT_EQ (problem, expected.at (hostile.name));
    }
}

TEST (EndpointFile, OnlyARegularPrivateFileOfAtMost64KiBIsTaken)
{
    using P = EndpointProblem;
    struct Case { const char* name; std::function<bool (const juce::File&)> make; P problem; };

    const auto good = kelvo::test::endpointJson (80, token32);
    // chmod runs after writing, so the mode is exactly the one given, whatever the umask.
    const auto withMode = [good] (mode_t mode)
    {
        return [good, mode] (const juce::File& f) { return f.replaceWithText (good) && ::chmod (f.getFullPathName().toRawUTF8(), mode) == 0; };
    };
    // The endpoint padded with blanks to exactly `size` bytes.
    const auto ofSize = [good] (int size)
    {
        // The padding is ASCII blanks, so the character count equals the byte count; ofSize
        // (65536) gives a file of exactly 64 KiB.
        return [good, size] (const juce::File& f) { return f.replaceWithText (good + juce::String::repeatedString (" ", size - good.length())); };
    };

    // A dangling link reports symbolicLink, not missing, so links are judged before existence.
    // Read access for others (0644) and read-only (0400) are accepted; only write access for group
    // or others is refused. The limit is inclusive: 65536 bytes pass and 65537 fail.
    const std::vector<Case> cases {
        { "no file", [] (const juce::File&) { return true; }, P::missing },
        { "a folder", [] (const juce::File& f) { return f.createDirectory().wasOk(); }, P::notRegularFile },
        { "a link to nowhere", [] (const juce::File& f) { return ::symlink ("nowhere", f.getFullPathName().toRawUTF8()) == 0; }, P::symbolicLink },
        { "group may write (0620)", withMode (0620), P::writableByOthers },
        { "others may write (0602)", withMode (0602), P::writableByOthers },
        { "others may read (0644)", withMode (0644), P::none },
        { "read-only (0400)", withMode (0400), P::none },
        { "exactly 64 KiB", ofSize (65536), P::none },
        { "one byte more", ofSize (65537), P::tooLarge },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        const auto file = temp.dir.getChildFile ("assistant.json");
        ASSERT_TRUE (c.make (file));

        auto problem = P::missing;
        const auto endpoint = readEndpoint (file, problem);
        EXPECT_EQ (problem, c.problem);
        // A value comes back exactly when no problem is reported.
        EXPECT_EQ (endpoint.has_value(), c.problem == P::none);
    }
}

TEST (EndpointFile, WritingReplacesALinkWithoutTouchingItsTarget)
{
    TempFolder temp;
    const auto target = temp.dir.getChildFile ("bashrc");
    const auto file = temp.dir.getChildFile ("assistant.json");
    ASSERT_TRUE (target.replaceWithText ("export PATH=/usr/bin"));
    ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), 0644), 0);
    // The endpoint path starts out as a link to another file of the user's.
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);

    ASSERT_TRUE (writeEndpoint ({ 8080, token32 }, file));

    // The link's target keeps its content and mode, so the writer never opened it.
    EXPECT_EQ (target.loadFileAsString(), "export PATH=/usr/bin");
    EXPECT_EQ (modeOf (target), 0644);
    EXPECT_FALSE (file.isSymbolicLink());
    expectReadsBack (file, 8080, token32);
    // Nothing is left beside it: the new file was renamed into place.
    EXPECT_EQ (temp.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2);
}

// umask 0277 removes the owner's write bit: a file created with 0600 would come out 0400. Only a
// writer that sets the mode itself ends at 0600.
TEST (EndpointFile, TheFileIsOwnerOnlyEvenUnderAUmaskThatTakesTheOwnersBits)
{
    TempFolder temp;
    const auto file = temp.dir.getChildFile ("assistant.json");
    // The umask is restored right after the write and before any assertion, so a failure can't
    // leave later tests under it.
    const auto previous = ::umask (0277);
    const auto written = writeEndpoint ({ 8080, token32 }, file);
    ::umask (previous);

    ASSERT_TRUE (written);
    expectReadsBack (file, 8080, token32);
}

TEST (Token, IsSixtyFourLowerCaseHexDigitsEveryTime)
{
    // Every eighth-token group below 0x10000000 needs a leading zero; over this many
    // tokens some certainly do, so a lost zero would show as a short token.
    juce::StringArray tokens;

    // 300 tokens gives many groups with leading zeros, per the comment above.
    for (int i = 0; i < 300; ++i)
    {
        const auto token = makeToken();
        ASSERT_EQ (token.length(), 64) << token;
        ASSERT_TRUE (token.containsOnly ("0123456789abcdef")) << token;
        tokens.addIfNotAlreadyThere (token);
    }

    // All 300 must be distinct; a repeat would show the tokens are not random.
    EXPECT_EQ (tokens.size(), 300);
}

TEST (Token, OnlyTheSameNonEmptyTextMatches)
{
    struct Case { juce::String first, second; bool match; };
    // Two empty texts never match. The non-ASCII pairs check that whole characters are compared.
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

    // The quoted pair after a failure shows which case it was.
    for (const auto& c : cases)
        EXPECT_EQ (tokensMatch (c.first, c.second), c.match) << "'" << c.first << "' vs '" << c.second << "'";
}

} // namespace
