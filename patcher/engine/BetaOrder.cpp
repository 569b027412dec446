// The beta channel's version order: pre-release labels counted, as
// Semantic Versioning orders them.

#include "HostRequests.h"
#include "Updater.h"

#include <algorithm>
#include <string>

namespace kelvo::updater
{

namespace
{
    int signOf (int value)
    {
        return (value > 0) - (value < 0);
    }

    // Two runs of decimal digits as numbers of any length: no overflow, and
    // leading zeros count for nothing.
    int compareDigits (const juce::String& a, const juce::String& b)
    {
        const auto trimmedA = a.trimCharactersAtStart ("0");
        const auto trimmedB = b.trimCharactersAtStart ("0");

        if (trimmedA.length() != trimmedB.length())
            return trimmedA.length() < trimmedB.length() ? -1 : 1;

        return signOf (trimmedA.compare (trimmedB));
    }

    const char* const digits = "0123456789";

    // A core's part is worth its leading digits; none are worth 0.
    int compareCoreParts (const juce::String& a, const juce::String& b)
    {
        return compareDigits (a.initialSectionContainingOnly (digits), b.initialSectionContainingOnly (digits));
    }

    bool isNumeric (const juce::String& identifier)
    {
        return identifier.isNotEmpty() && identifier.containsOnly (digits);
    }

    int compareIdentifiers (const juce::String& a, const juce::String& b)
    {
        const auto numericA = isNumeric (a);
        const auto numericB = isNumeric (b);

        if (numericA && numericB)
            return compareDigits (a, b);

        if (numericA != numericB)
            return numericA ? -1 : 1;

        // Byte order of the UTF-8 text, which is ASCII order for ASCII.
        return signOf (a.toStdString().compare (b.toStdString()));
    }

    struct SplitVersion
    {
        juce::StringArray core;
        bool hasLabel = false;
        juce::StringArray label;
    };

    SplitVersion split (const juce::String& text)
    {
        const auto version = versionOfTag (text).upToFirstOccurrenceOf ("+", false, false);
        const auto hyphen = version.indexOfChar ('-');
        SplitVersion split;
        split.core = juce::StringArray::fromTokens (hyphen < 0 ? version : version.substring (0, hyphen), ".", "");

        if (hyphen >= 0)
        {
            split.hasLabel = true;
            split.label = juce::StringArray::fromTokens (version.substring (hyphen + 1), ".", "");
        }

        return split;
    }

    // Missing parts of a core are worth 0, so "1.2" equals "1.2.0".
    int compareCores (const juce::StringArray& a, const juce::StringArray& b)
    {
        for (int i = 0; i < std::max (a.size(), b.size()); ++i)
            if (const auto order = compareCoreParts (a[i], b[i]); order != 0)
                return order;

        return 0;
    }

    int compareLabels (const juce::StringArray& a, const juce::StringArray& b)
    {
        for (int i = 0; i < std::min (a.size(), b.size()); ++i)
            if (const auto order = compareIdentifiers (a[i], b[i]); order != 0)
                return order;

        return signOf (a.size() - b.size());
    }
} // namespace

int compareBetaVersions (const juce::String& a, const juce::String& b)
{
    const auto splitA = split (a);
    const auto splitB = split (b);

    if (const auto order = compareCores (splitA.core, splitB.core); order != 0)
        return order;

    if (splitA.hasLabel != splitB.hasLabel)
        return splitA.hasLabel ? -1 : 1;

    return compareLabels (splitA.label, splitB.label);
}

} // namespace kelvo::updater
