// Hostile replies and version texts (ill-formed UTF-8, deep nesting, numbers
// beyond JUCE's range), and the bounds that keep such input away from JUCE's
// string and JSON code.
#include "HostileData.h"
#include "ReleaseHost.h"

#include <Updater.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
// The message that parseReply and fetchLatest give for a reply they refuse; the tests compare
// against it exactly.
const juce::String unexpected = "GitHub sent something unexpected.";
// Its name marks the Linux build that parse asks for, so a reply carrying it succeeds when nothing
// else is wrong.
const std::string linuxAsset = R"({"name":"Kelvo-2.0-Linux.zip","browser_download_url":"https://h/a.zip","size":7})";

std::string hostileFile (const char* name)
{
    // Callers drop the first byte, the mode byte, with substr (1).
    return hostileBytes ("lookup", name);
}

// A reply with `member` as an extra top-level member before the tag.
std::string replyWith (const std::string& member, const std::string& tag = R"("v2.0")")
{
    // For example, replyWith (R"("x":1)") gives {"x":1,"tag_name":"v2.0","assets":[...]}. Passing
    // a bare number as the tag tests how numeric tags are read.
    return "{" + member + R"(,"tag_name":)" + tag + R"(,"assets":[)" + linuxAsset + "]}";
}

std::string nested (size_t depth)
{
    // For example, nested (2) is "[[]]": depth opening brackets followed by as many closing ones.
    return std::string (depth, '[') + std::string (depth, ']');
}

juce::Result parse (const std::string& reply, Release& record)
{
    return parseReply (reply.data(), reply.size(), "Linux", record);
}

bool isEmptyRecord (const Release& r)
{
    // True when each field that the filled record below sets has been cleared.
    return r.version.isEmpty() && r.tag.isEmpty() && r.notes.isEmpty() && r.pageUrl.isEmpty() && r.assetName.isEmpty()
        && r.downloadUrl.isEmpty() && r.size == 0 && r.sha256.isEmpty();
}
} // namespace

// The reproducers hold a mode byte first (even: a reply); the rest is the reply.
TEST (HostileReply, RepliesThatOnceBrokeTheParserAreUnexpected)
{
    for (const auto* name : { "reply-tag-integer-beyond-64-bits", "reply-exponent-beyond-int", "reply-100000-brackets" })
    {
        SCOPED_TRACE (name);
        const auto reply = hostileFile (name).substr (1);
        // Every field is filled, so the check after parsing shows that a refusal empties the
        // record.
        Release record { "old", "vold", "n", "p", "a", "u", 1, "s" };

        EXPECT_EQ (parse (reply, record).getErrorMessage(), unexpected);
        EXPECT_TRUE (isEmptyRecord (record));
    }
}

// JUCE's own number conversions overflow on these; a size that is not a whole
// number of bytes is unknown, for the archive and for a delta alike.
TEST (HostileReply, SizesThatAreNoWholeNumberOfBytesAreUnknown)
{
    struct Case { const char* size; juce::int64 read; };

    // Whole numbers are read in any spelling: 1e3 as 1000, 4096.0 as 4096, and " 42 " as 42.
    // Fractions, negatives, values past 9007199254740992 (2^53, still kept), non-numbers and
    // arrays read as 0.
    const Case cases[] = {
        { "1.e53", 0 }, { "-1e300", 0 }, { "1e19", 0 }, { "9007199254740994.0", 0 }, { "2.5", 0 }, { "-5", 0 },
        { R"("-9223372036854775808")", 0 }, { R"("99999999999999999999")", 0 }, { R"("12abc")", 0 }, { R"("-3")", 0 },
        { "true", 0 }, { "null", 0 }, { "[7]", 0 },
        { "9007199254740992", 9007199254740992LL }, { "1e3", 1000 }, { "4096.0", 4096 }, { R"(" 42 ")", 42 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.size);
        const std::string archive = R"({"name":"Kelvo-2.0-Linux.zip","browser_download_url":"u","size":)" + std::string (c.size) + "}";
        const std::string delta = R"({"name":"Kelvo-1.0-to-2.0-Linux.delta","browser_download_url":"d","size":)" + std::string (c.size) + "}";
        Release record;

        // An unreadable size is not an error: the reply parses, and the size is only unknown.
        ASSERT_TRUE (parse (R"({"tag_name":"v2.0","assets":[)" + archive + "," + delta + "]}", record).wasOk());
        EXPECT_EQ (record.size, c.read);
        ASSERT_EQ (record.deltas.size(), 1u);
        EXPECT_EQ (record.deltas[0].size, c.read);
    }

    Release record;
    // A stored size beyond 64 bits also parses, with size 0.
    EXPECT_TRUE (parse (hostileFile ("reply-size-beyond-64-bits").substr (1), record).wasOk());
    EXPECT_EQ (record.size, 0);
}

TEST (HostileReply, RepliesWithinTheParsersBoundsAreReadAndOthersAreUnexpected)
{
    struct Case { const char* what; std::string reply; juce::String message; juce::String version; };
    // The largest signed 64-bit value, 2^63 − 1; one above it is refused.
    const std::string nineteenDigits = "9223372036854775807";

    // The bounds traced here: a tag up to 2^63 − 1, leading zeros ignored. Exponents of up to nine
    // digits pass, ten are refused. 511 nested arrays pass, 512 are refused. A byte order mark is
    // skipped, and reading stops at a NUL byte.
    const Case cases[] = {
        { "plain reply", replyWith (R"("x":1)"), {}, "2.0" },
        { "largest 64-bit tag", replyWith (R"("x":1)", nineteenDigits), {}, nineteenDigits },
        { "largest 64-bit tag with leading zeros", replyWith (R"("x":1)", "000" + nineteenDigits), {}, nineteenDigits },
        { "tag one above the 64-bit range", replyWith (R"("x":1)", "9223372036854775808"), unexpected, {} },
        { "number beyond 64 bits before a fraction", replyWith (R"("x":12345678901234567890.5)"), unexpected, {} },
        { "long fraction", replyWith (R"("x":0.)" + std::string (500, '3')), {}, "2.0" },
        { "exponent of nine digits", replyWith (R"("x":1e999999999)"), {}, "2.0" },
        { "exponent of nine digits after zeros", replyWith (R"("x":1E-0000000000999999999)"), {}, "2.0" },
        { "exponent of ten digits", replyWith (R"("x":0e1000000000)"), unexpected, {} },
        { "minus sign without digits", replyWith (R"("x":-a)"), unexpected, {} },
        { "digits in strings are text", replyWith (R"("x":"99999999999999999999999e99999999999")"), {}, "2.0" },
        { "nesting as deep as allowed", replyWith (R"("x":)" + nested (511)), {}, "2.0" },
        { "nesting one level too deep", replyWith (R"("x":)" + nested (512)), unexpected, {} },
        { "brackets in strings do not count", replyWith (R"("x":")" + std::string (2000, '[') + "\""), {}, "2.0" },
        { "invalid UTF-8 in the notes", replyWith (R"("body":"caf)" "\xe9" "\""), unexpected, {} },
        { "overlong UTF-8 in the tag", replyWith (R"("x":1)", "\"v\xc1\xa9" "1\""), unexpected, {} },
        { "UTF-8 in the notes", replyWith (R"("body":"caf)" "\xc3\xa9 \xf0\x9f\x8e\xb9" "\""), {}, "2.0" },
        { "byte order mark", "\xef\xbb\xbf" + replyWith (R"("x":1)"), {}, "2.0" },
        { "anything after a NUL byte is not read", replyWith (R"("x":1)") + std::string ("\0\xff[[[", 5), {}, "2.0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Release record;
        const auto result = parse (c.reply, record);

        EXPECT_EQ (result.getErrorMessage(), c.message);
        // A refused reply leaves the version empty, which is why those cases expect {}.
        EXPECT_EQ (record.version, c.version);
    }
}

TEST (HostileReply, AtMostSixteenMebibytesAreRead)
{
    // Exactly 16 MiB, the JSON padded with trailing spaces, is read; one more byte is refused.
    const size_t limit = 16 * 1024 * 1024;
    auto reply = replyWith (R"("x":1)");
    reply.resize (limit, ' ');

    Release record;
    EXPECT_TRUE (parse (reply, record).wasOk());

    reply.push_back (' ');
    EXPECT_EQ (parse (reply, record).getErrorMessage(), unexpected);
}

// The host streams a valid reply followed by white space: one that ends within
// the bound is read, a longer one stops the reading with the message.
TEST (HostileReply, AReplyUpToTheBoundIsReadAndALongerOneIsUnexpected)
{
    TempFolder files;
    const size_t limit = 16 * 1024 * 1024;
    ReleaseHost host;
    // The file is streamed without a Content-Length, so the bound has to hold while reading: 16
    // MiB succeeds, and 64 MiB gets the message.
    setenv ("KELVO_UPDATE_URL", host.url ("/latest").toRawUTF8(), 1);

    for (const auto& [what, bytes, message] : { std::tuple<const char*, size_t, juce::String> { "within the bound", limit, {} },
                                                { "beyond the bound", 64 * 1024 * 1024, unexpected } })
    {
        SCOPED_TRACE (what);
        auto reply = replyWith (R"("x":1)");
        reply.resize (bytes, ' ');
        const auto file = files.dir.getChildFile ("reply.json");
        ASSERT_TRUE (file.replaceWithData (reply.data(), reply.size()));
        host.script (R"({"/latest":{"length":false,"body_file":)" + juce::JSON::toString (file.getFullPathName()) + "}}");

        Release record;
        EXPECT_EQ (fetchLatest (record, "quenbury/kelvo").getErrorMessage(), message);
    }
}

// Version texts made of raw bytes that are not UTF-8, as a juce::String may hold
// them: the overlong sequences count as characters that are not digits.
TEST (HostileReply, VersionsWithBytesThatAreNotUtf8StillCompareInOneOrder)
{
    const auto bytes = hostileFile ("versions-overlong-utf8").substr (1);
    juce::StringArray versions;

    // Splits at NUL bytes, and an empty piece becomes an empty string. For example, "a\0b" gives
    // "a" (start 0 to 1), then "b" (start 2 to npos, clamped to 3); start 4 ends the loop.
    for (size_t start = 0; start <= bytes.size();)
    {
        const auto end = std::min (bytes.find ('\0', start), bytes.size());
        const auto piece = bytes.substr (start, end - start);
        versions.add (piece.empty() ? juce::String() : juce::String::fromUTF8 (piece.data(), (int) piece.size()));
        start = end + 1;
    }

    versions.add (juce::String::fromUTF8 ("v2.\xc1\xb1", 5)); // an overlong "1" is not the digit 1
    // A lone lead byte before a digit.
    versions.add (juce::String::fromUTF8 ("\xfb" "3", 2));

    for (const auto& v : versions)
    {
        SCOPED_TRACE (v.toRawUTF8());
        // Every version, however ill-formed, compares equal to itself.
        EXPECT_EQ (compareVersions (v, v), 0);
    }

    // The first piece compares as "0". The overlong "v2." entry equals "2.0" and sorts below
    // "2.1". The last entry compares equal to "0".
    EXPECT_EQ (compareVersions (versions[0], "0"), 0);
    EXPECT_EQ (compareVersions (versions[0], "0.1"), -1);
    EXPECT_EQ (compareVersions (versions[versions.size() - 2], "2.0"), 0);
    EXPECT_EQ (compareVersions (versions[versions.size() - 2], "2.1"), -1);
    EXPECT_EQ (compareVersions ("0", versions[versions.size() - 1]), 0);
}
