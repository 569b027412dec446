// Lines whose bytes are refused before JUCE's parser sees them: text that is
// not UTF-8, and numbers beyond what the parser holds, among them lines that
// would make JUCE read past the end of a buffer or overflow inside the parser.
#include "BridgeRunner.h"
#include "HostileData.h"

#include <gtest/gtest.h>

namespace
{
// The answer every refused line gets: an error whose id is null, since the request's id is never
// read from bytes that were refused before parsing.
const juce::String parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// Looks the bytes up by name in the shared hostile data set, within its "bridge_line" group.
std::string hostileLine (const char* name)
{
    return kelvo::test::hostileBytes ("bridge_line", name);
}

// Splices the id in as raw JSON text, so a case can put any bytes or any number where the id goes.
std::string pingWithId (const std::string& id)
{
    return R"({"id":)" + id + R"(,"method":"ping"})";
}

// The id given here is the form the bridge writes back, which may differ from the one sent: an id
// of 000000000000000000000042 comes back as 42, and 0.5 followed by 400 zeros comes back as 0.5.
juce::String pongWithId (const std::string& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
}
} // namespace

TEST (ByteChecks, EachLineGetsItsAnswerAndTheLoopGoesOn)
{
    // Is 2^63 - 1, the widest magnitude kept; one more is refused in either sign, so
    // -9223372036854775808 is refused as well.
    const std::string largest = "9223372036854775807";

    struct Case { const char* what; std::string line; juce::String answer; };
    // Each case pairs one line with the one answer due for it; a valid four-byte UTF-8 character
    // is accepted and written back as a surrogate-pair escape.
    const Case cases[] = {
        { "a lone lead byte", hostileLine ("lone-lead-byte"), parseError },
        { "a lead byte after an escape in a string", hostileLine ("escape-before-lead-byte"), parseError },
        { "an integer beyond 64 bits", hostileLine ("integer-beyond-64-bits"), parseError },
        { "an overlong encoding", pingWithId ("\"\xc1\xa9\""), parseError },
        { "an encoded surrogate", pingWithId ("\"\xed\xa0\x80\""), parseError },
        { "a code point beyond U+10FFFF", pingWithId ("\"\xf4\x90\x80\x80\""), parseError },
        { "a truncated sequence at the end", pingWithId ("1") + "\xe2\x82", parseError },
        { "a four-byte sequence", pingWithId ("\"\xf0\x9f\x8e\xb9\""), pongWithId (R"("\ud83c\udfb9")") },
        { "the largest 64-bit id", pingWithId (largest), pongWithId (largest) },
        { "the smallest 64-bit id but one", pingWithId ("-" + largest), pongWithId ("-" + largest) },
        { "an id one above the 64-bit range", pingWithId ("9223372036854775808"), parseError },
        { "an id one below the 64-bit range", pingWithId ("-9223372036854775808"), parseError },
        { "leading zeros do not count", pingWithId ("000000000000000000000042"), pongWithId ("42") },
        { "a long fraction", pingWithId ("0.5" + std::string (400, '0')), pongWithId ("0.5") },
        { "an exponent of nine digits", pingWithId ("1e-999999999"), pongWithId ("0.0") },
        { "an exponent of ten digits", pingWithId ("1e-1000000000"), parseError },
        { "a minus sign before white space and digits", pingWithId ("- 7"), pongWithId ("-7") },
        { "a minus sign before anything else", pingWithId ("-x"), parseError },
        { "digits in a string are text", pingWithId (R"("99999999999999999999e99999999999")"),
          pongWithId (R"("99999999999999999999e99999999999")") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A second ping follows each case, so every case also proves that the loop read past the
        // first line and still answers.
        const auto run = runBridge (c.line + "\n" + R"({"id":"next","method":"ping"})" + "\n");

        EXPECT_TRUE (run.exited);
        EXPECT_EQ (run.err, "");
        EXPECT_EQ (run.out, wireLine (c.answer) + wireLine (R"({"jsonrpc":"2.0","id":"next","result":{}})"));
    }
}
