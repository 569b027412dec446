/*
 * Formats download progress for display. transferRate turns two readings of bytes done and a
 * millisecond counter into bytes a second. transferText writes the done and total sizes in one
 * shared unit, and adds a rough time left when given a positive rate.
 */
#include "ProgressText.h"

#include <cmath>

namespace kelvo::patcher
{

namespace
{
    constexpr double kilobyte = 1024.0;
    constexpr double megabyte = 1024.0 * 1024.0;

    juce::String timeLeft (double seconds)
    {
        // The time is rounded up and is never below 1, so 0.2 s reads "about 1 s left". 59.4 s
        // becomes 60 and so switches to minutes: round(60 / 60) gives "about 1 min left", and 90 s
        // gives 2 min.
        const auto whole = juce::jmax (1.0, std::ceil (seconds));

        if (whole < 60.0)
            return "about " + juce::String (static_cast<int> (whole)) + " s left";

        return "about " + juce::String (static_cast<int> (std::round (whole / 60.0))) + " min left";
    }
} // namespace

std::optional<double> transferRate (juce::int64 bytesAtStart, juce::uint32 startMs,
                                    juce::int64 bytesNow, juce::uint32 nowMs)
{
    // The counter wraps; the difference of two readings does not.
    const auto elapsedMs = static_cast<juce::uint32> (nowMs - startMs);

    // A gap under a second, or no bytes gained, gives no rate. For example, 500000 bytes over 2000
    // ms gives 500000 × 1000 / 2000 = 250000 bytes a second.
    if (elapsedMs < 1000 || bytesNow <= bytesAtStart)
        return {};

    return static_cast<double> (bytesNow - bytesAtStart) * 1000.0 / static_cast<double> (elapsedMs);
}

juce::String transferText (juce::int64 bytesDone, juce::int64 bytesTotal, std::optional<double> bytesPerSecond)
{
    // The total picks the unit for both figures: 524288 of 3145728 bytes reads "0.5 of 3.0 MB".
    const auto unit = bytesTotal >= static_cast<juce::int64> (megabyte) ? megabyte : kilobyte;
    const auto amount = [unit] (juce::int64 bytes) { return juce::String (static_cast<double> (bytes) / unit, 1); };

    auto text = amount (bytesDone) + " of " + amount (bytesTotal) + (unit == megabyte ? " MB" : " KB");
    const auto left = bytesTotal - bytesDone;

    // With 5000000 bytes left at 250000 bytes a second, the time left is 20 s.
    if (bytesPerSecond && *bytesPerSecond > 0.0 && left > 0)
        text << juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")) << timeLeft (static_cast<double> (left) / *bytesPerSecond);

    return text;
}

} // namespace kelvo::patcher
