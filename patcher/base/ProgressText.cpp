/*
 * Words a transfer's progress. transferText builds the "done of total" text with an optional speed
 * and time left, and transferRate measures a rate from two readings of a wrapping millisecond
 * counter. TransferMeter keeps the first reading of each transfer so that describe can feed both.
 * Each report updates the meter's state, so one meter serves one caller.
 */
#include "ProgressText.h"

#include <cmath>

namespace kelvo::updater
{

namespace
{
    constexpr double kilobyte = 1024.0;
    constexpr double megabyte = 1024.0 * 1024.0;

    juce::String dot() { return juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")); }

    juce::String timeLeft (double seconds)
    {
        // The time is rounded up and is at least 1 s: 0.2 s reads "about 1 s left", and 59.4 s
        // becomes 60, so it moves to minutes as "about 1 min left".
        const auto whole = juce::jmax (1.0, std::ceil (seconds));

        if (whole < 60.0)
            return "about " + juce::String (static_cast<int> (whole)) + " s left";

        // std::round rounds halves away from zero, so 90 s gives 2 min.
        return "about " + juce::String (static_cast<int> (std::round (whole / 60.0))) + " min left";
    }

    juce::String speedText (double bytesPerSecond)
    {
        if (bytesPerSecond >= megabyte)
            return juce::String (bytesPerSecond / megabyte, 1) + " MB/s";

        return juce::String (bytesPerSecond / kilobyte, 1) + " KB/s";
    }
} // namespace

juce::String sizeText (juce::int64 bytes)
{
    return juce::File::descriptionOfSizeInBytes (bytes);
}

std::optional<double> transferRate (juce::int64 bytesAtStart, juce::uint32 startMs,
                                    juce::int64 bytesNow, juce::uint32 nowMs)
{
    // The counter wraps; the difference of two readings does not.
    const auto elapsedMs = static_cast<juce::uint32> (nowMs - startMs);

    // For example, 1,500,000 more bytes after 1500 ms give 1,000,000 bytes a second; at 999 ms
    // there is no rate yet.
    if (elapsedMs < 1000 || bytesNow <= bytesAtStart)
        return {};

    return static_cast<double> (bytesNow - bytesAtStart) * 1000.0 / static_cast<double> (elapsedMs);
}

juce::String transferText (juce::int64 bytesDone, juce::int64 bytesTotal, std::optional<double> bytesPerSecond, Speed speed)
{
    // The unit follows the total alone, so the done and total amounts share it: a 500,000-byte
    // total is written in KB, as 488.3.
    const auto unit = bytesTotal >= static_cast<juce::int64> (megabyte) ? megabyte : kilobyte;
    const auto amount = [unit] (juce::int64 bytes) { return juce::String (static_cast<double> (bytes) / unit, 1); };

    auto text = amount (bytesDone) + " of " + amount (bytesTotal) + (unit == megabyte ? " MB" : " KB");
    const auto known = bytesPerSecond && *bytesPerSecond > 0.0;
    // When more was done than the total, left is 0 or below and no time is shown.
    const auto left = bytesTotal - bytesDone;

    if (known && speed == Speed::shown)
        text << dot() << speedText (*bytesPerSecond);

    if (known && left > 0)
        text << dot() << timeLeft (static_cast<double> (left) / *bytesPerSecond);

    return text;
}

juce::String TransferMeter::describe (juce::int64 bytesDone, juce::int64 bytesTotal, juce::uint32 nowMs, Speed speed)
{
    if (bytesTotal <= 0)
        return {};

    // A new file, or the same one started over: the rate is measured afresh.
    if (bytesTotal != startTotal || bytesDone < lastBytes)
    {
        startBytes = bytesDone;
        startTotal = bytesTotal;
        startMs = nowMs;
    }

    // Keeping the last count lets the next report notice a restart by seeing fewer bytes.
    lastBytes = bytesDone;
    return transferText (bytesDone, bytesTotal, transferRate (startBytes, startMs, bytesDone, nowMs), speed);
}

// A fresh meter has startTotal 0, and describe only gets past its first check with a total above
// 0, so the next report always starts a new measurement.
void TransferMeter::reset()
{
    *this = TransferMeter();
}

} // namespace kelvo::updater
