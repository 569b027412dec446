// The two programs' own copies of the text checks, Kelvo Patcher's and
// KelvoMCP's, on one table of inputs: each copy answers as the table says, and
// both answer alike for every input, the hostile inputs kept for the fuzz
// targets too, so that neither can drift from the other.
#include "HostileData.h"

#include <assistant/JsonGuard.h>
#include <assistant/WellFormedText.h>
#include <patcher/base/JsonGuard.h>
#include <patcher/base/WellFormedText.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
namespace patcher = kelvo::updater;
namespace mcp = kelvo::assistant;

std::string repeated (const std::string& text, int times)
{
    std::string result;

    for (int i = 0; i < times; ++i)
        result += text;

    return result;
}

// What parseJson made of the bytes: its error, or the value written out.
juce::String parsed (juce::Result (*parse) (const char*, size_t, juce::var&), const std::string& bytes)
{
    juce::var value;
    const auto result = parse (bytes.data(), bytes.size(), value);
    // Serialised on one line, so the two copies' results, error text included, compare as plain
    // strings.
    return result.failed() ? "failed: " + result.getErrorMessage() : juce::JSON::toString (value, true);
}

// Both copies give the same answers for `bytes`.
void expectAlike (const std::string& bytes, const std::string& what)
{
    SCOPED_TRACE (what);
    EXPECT_EQ (patcher::isValidUtf8 (bytes.data(), bytes.size()), mcp::isValidUtf8 (bytes.data(), bytes.size()));
    EXPECT_EQ (patcher::isSafeJsonText (bytes.data(), bytes.size()), mcp::isSafeJsonText (bytes.data(), bytes.size()));
    EXPECT_EQ (parsed (patcher::parseJson, bytes), parsed (mcp::parseJson, bytes));

    // CharPointer_UTF8 reads up to the first NUL, so wellFormed sees only the bytes before it.
    const auto raw = juce::String (juce::CharPointer_UTF8 (bytes.c_str()));
    EXPECT_EQ (patcher::wellFormed (raw), mcp::wellFormed (raw));

    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());

    // sequenceLength is compared at every non-ASCII position, continuation bytes included, each
    // given only the bytes left to the end.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (p[i] >= 0x80)
            EXPECT_EQ (patcher::sequenceLength (p + i, bytes.size() - i), mcp::sequenceLength (p + i, bytes.size() - i)) << "at " << i;
}

TEST (TextCopies, BothCopiesCheckUtf8NestingAndNumbersAlike)
{
    struct Row { const char* what; std::string bytes; bool utf8, safeJson; };
    // Rows give what both checks must answer; by them nesting deeper than 512 is unsafe, brackets
    // inside double- or single-quoted strings don't count, an integer part up to
    // 9223372036854775807 (2^63 − 1) passes with any leading zeros, and a ten-digit exponent is
    // refused. The NUL row's length of 6 keeps the NUL and the "[[" after it in the data, and both
    // checks must still pass.
    const Row rows[] {
        { "empty",                           "",                                 true,  true },
        { "an object",                       R"({"a":[1,2.5e3,"x"]})",           true,  true },
        { "two-, three- and four-byte",      "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]", true, true },
        { "a NUL ends the text",             std::string ("[1]\0[[", 6),       true,  true },
        { "a lone lead byte",                "[\"\xc3\"]",                       false, false },
        { "a stray continuation byte",       "[\"\x80\"]",                       false, false },
        { "an overlong encoding",            "[\"\xc1\xa9\"]",                   false, false },
        { "an encoded surrogate",            "[\"\xed\xa0\x80\"]",               false, false },
        { "beyond U+10FFFF",                 "[\"\xf4\x90\x80\x80\"]",           false, false },
        { "a truncated sequence at the end", "\xe2\x82",                         false, false },
        { "nesting 512 deep",                repeated ("[", 512) + repeated ("]", 512), true, true },
        { "nesting 513 deep",                repeated ("[", 513) + repeated ("]", 513), true, false },
        { "brackets inside a string",        "[\"" + repeated ("[", 600) + "\"]", true, true },
        { "brackets inside single quotes",   "['" + repeated ("{", 600) + "']", true, true },
        { "the largest integer part",        "[9223372036854775807]",            true,  true },
        { "one beyond it",                   "[9223372036854775808]",            true,  false },
        { "leading zeros before it",         "[0009223372036854775807]",         true,  true },
        { "a nine-digit exponent",           "[1e123456789]",                    true,  true },
        { "a ten-digit exponent",            "[1e1234567890]",                   true,  false },
        { "a minus sign before no digit",    "[-]",                              true,  false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        const auto* data = row.bytes.data();
        const auto size = row.bytes.size();

        EXPECT_EQ (patcher::isValidUtf8 (data, size), row.utf8);
        EXPECT_EQ (mcp::isValidUtf8 (data, size), row.utf8);
        EXPECT_EQ (patcher::isSafeJsonText (data, size), row.safeJson);
        EXPECT_EQ (mcp::isSafeJsonText (data, size), row.safeJson);
        // expectAlike also runs on the table rows, so the copies must agree on parseJson,
        // wellFormed and sequenceLength for them too.
        expectAlike (row.bytes, row.what);
    }
}

// The repair turns each byte outside a well-formed sequence into U+FFFD.
TEST (TextCopies, BothCopiesRepairAlike)
{
    // Trace: 'a' stays, \xc3 followed by 'z' is no sequence and becomes EF BF BD, 'z' and the
    // three bytes E2 82 AC stay, and the stray \x80 becomes EF BF BD.
    const auto raw = juce::String (juce::CharPointer_UTF8 ("a\xc3z\xe2\x82\xac\x80"));
    const auto repaired = juce::String (juce::CharPointer_UTF8 ("a\xef\xbf\xbdz\xe2\x82\xac\xef\xbf\xbd"));

    EXPECT_EQ (patcher::wellFormed (raw), repaired);
    EXPECT_EQ (mcp::wellFormed (raw), repaired);
}

TEST (TextCopies, BothCopiesAnswerAlikeForTheHostileInputs)
{
    // bridge_line and lookup are the fuzz targets whose kept inputs are replayed here.
    for (const auto* target : { "bridge_line", "lookup" })
    {
        // The result of hostileInput with an empty name is searched as the target's folder, taking
        // only its direct files.
        const auto files = kelvo::test::hostileInput (target, {}).findChildFiles (juce::File::findFiles, false);
        // An empty folder would let the loop pass without checking anything, so it counts as a
        // failure.
        EXPECT_FALSE (files.isEmpty()) << target;

        // Each input is traced by its full path, so a disagreement names the file to replay.
        for (const auto& file : files)
            expectAlike (kelvo::test::hostileBytes (target, file.getFileName()), file.getFullPathName().toStdString());
    }
}

} // namespace
