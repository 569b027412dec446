#include "HostRequests.h"

#include <algorithm>
#include <limits>

namespace kelvo::updater
{

//==============================================================================
// Version order

namespace
{
    // Leading digits after optional whitespace and one "+"; no digits give 0.
    // Digits past the 32-bit range stay at the largest value instead of wrapping.
    int partValue (const juce::String& part)
    {
        auto p = part.getCharPointer();

        while (p.isWhitespace())
            ++p;

        if (*p == '+')
            ++p;

        juce::int64 value = 0;

        for (; p.isDigit(); ++p)
            value = std::min<juce::int64> (value * 10 + (*p - '0'), std::numeric_limits<int>::max());

        return static_cast<int> (value);
    }
}

int compareVersions (const juce::String& a, const juce::String& b)
{
    // Empty and missing parts are both worth 0, so how empty tokens are
    // counted at either end makes no difference to the outcome.
    const auto partsA = juce::StringArray::fromTokens (versionOfTag (a), ".-", "");
    const auto partsB = juce::StringArray::fromTokens (versionOfTag (b), ".-", "");

    for (int i = 0; i < std::max (partsA.size(), partsB.size()); ++i)
    {
        const auto valueA = partValue (partsA[i]);
        const auto valueB = partValue (partsB[i]);

        if (valueA != valueB)
            return valueA > valueB ? 1 : -1;
    }

    return 0;
}

} // namespace kelvo::updater
