#pragma once

// The text on the progress bar while a file downloads: how much of it came,
// of how much, and, once the rate is known, about how long the rest takes.

#include <juce_core/juce_core.h>

#include <optional>

namespace kelvo::patcher
{

/** A transfer's rate in bytes a second, from the bytes it had done at its
    first report (at `startMs`, a millisecond counter) and those done now (at
    `nowMs`). Empty until a second has passed and bytes came in between:
    before that a rate says little. Pure: any thread. */
std::optional<double> transferRate (juce::int64 bytesAtStart, juce::uint32 startMs,
                                    juce::int64 bytesNow, juce::uint32 nowMs);

/** "<done> of <total> MB" (MB of 1024 × 1024 bytes, one decimal, as the offer
    writes sizes; KB of 1024 bytes when the total is below 1 MB) and, when
    `bytesPerSecond` is given and above 0 and bytes are left, " · about <n> s
    left" (whole seconds, rounded up) or, from 60 s on, " · about <n> min left"
    (rounded to the nearest minute). For example "12.3 of 67.7 MB · about 20 s
    left". Pure: any thread. */
juce::String transferText (juce::int64 bytesDone, juce::int64 bytesTotal, std::optional<double> bytesPerSecond);

} // namespace kelvo::patcher
