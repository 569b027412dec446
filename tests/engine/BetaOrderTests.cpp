#include <Updater.h>

#include <gtest/gtest.h>

#include <vector>

using namespace kelvo::updater;

namespace
{
// Oldest first; each entry is newer than every one before it, and those in
// one row are equal to each other.
const std::vector<std::vector<const char*>> ascending {
    { "", "0", "0.0", "v0.0.0" },
    { "0.9.9-beta", "0.9.9-beta+build.7" },
    { "0.9.9" },
    { "1.0.0-", "v1.0.0-" },                 // a hyphen with no label: an empty list, before any label
    { "1.0.0-0", "1.0.0-00", "1.0.0-000" },  // leading zeros count for nothing
    { "1.0.0-7" },
    { "1.0.0-18446744073709551615" },        // past 64 bits: still a number, never wrapped
    { "1.0.0-18446744073709551616", "1.0.0-018446744073709551616" },
    { "1.0.0-." },                           // empty identifiers: text, before any other text
    { "1.0.0-.." },
    { "1.0.0-.alpha" },
    { "1.0.0-Alpha" },                       // ASCII: capitals before small letters
    { "1.0.0-alpha", "v1.0.0-alpha", " V1.0.0-alpha+001 " },
    { "1.0.0-alpha.1" },
    { "1.0.0-alpha.beta" },
    { "1.0.0-beta" },
    { "1.0.0-beta.2" },
    { "1.0.0-beta.11" },
    { "1.0.0-rc.1" },
    { "1.0.0-rc.1.0" },                      // a longer list after its start
    { "1.0.0", "1.0", "1", "1.0.0+20130313144700", "v1.0.0+exp.sha.5114f85", "1.0.0.0" },
    { "1.0.1-alpha" },
    { "1.2.5" },
    { "1.3.0-beta.2" },
    { "1.3.0-beta.10" },
    { "1.3.0-rc.1" },
    { "1.3.0-rc.2" },
    { "1.3.0" },
    { "1.10.0-alpha" },
    { "2147483648.0" },                      // past 32 bits in the core, too
    { "99999999999999999999999.0-rc.1" },
    { "99999999999999999999999.0" },
};
} // namespace

TEST (BetaOrder, OrdersPreReleasesAsSemanticVersioningDoes)
{
    for (size_t i = 0; i < ascending.size(); ++i)
        for (size_t j = 0; j < ascending.size(); ++j)
            for (const auto* a : ascending[i])
                for (const auto* b : ascending[j])
                {
                    const auto expected = i < j ? -1 : (i > j ? 1 : 0);
                    EXPECT_EQ (compareBetaVersions (a, b), expected) << "\"" << a << "\" vs \"" << b << "\"";
                }
}

TEST (BetaOrder, IsAntisymmetricAndTransitiveOverMalformedText)
{
    const std::vector<juce::String> texts { "1.0.0-", "1.0.0-.", "1.0.0-..1", "1.0.0-a..b", "1.0.0--", "1.0.0-+",
                                            "1.0.0-beta.01", "1.0.0-beta.1", "1.0.0-beta.-1", "-1", "+", "v", "vv",
                                            "1.0.0-\xc3\xa9", "1.0.0-\xff", "1.x.0", "x", "1.0.0-beta+rc", "1.0.0-0x10",
                                            "1.0.0-99999999999999999999999999999999999999", "1.0.0-999999999999999999999999999999999999990" };

    for (const auto& a : texts)
    {
        EXPECT_EQ (compareBetaVersions (a, a), 0) << a;

        for (const auto& b : texts)
        {
            const auto ab = compareBetaVersions (a, b);
            EXPECT_EQ (ab, -compareBetaVersions (b, a)) << a << " vs " << b;

            for (const auto& c : texts)
                if (ab <= 0 && compareBetaVersions (b, c) <= 0)
                    EXPECT_LE (compareBetaVersions (a, c), 0) << a << " <= " << b << " <= " << c;
        }
    }
}

TEST (BetaOrder, LeavesTheStableOrderAsItWas)
{
    // The stable channel's order counts a label for nothing; the beta order
    // puts the release after its pre-releases.
    EXPECT_EQ (compareVersions ("1.3.0-rc2", "1.3.0"), 0);
    EXPECT_EQ (compareBetaVersions ("1.3.0-rc2", "1.3.0"), -1);
    EXPECT_EQ (compareVersions ("1.2.0-2", "1.2.0"), 1);
    EXPECT_EQ (compareBetaVersions ("1.2.0-2", "1.2.0"), -1);
}
