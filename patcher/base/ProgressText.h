#pragma once

// How an update's progress and sizes are worded for the user, in the window
// and on a terminal alike: how much of a file came, of how much, at what
// speed, and, once the rate is known, about how long the rest takes.

#include <juce_core/juce_core.h>

#include <optional>

namespace kelvo::updater
{

/** A download's size as the offer and the check write it: "12.3 MB",
    "306 bytes" (juce::File::descriptionOfSizeInBytes). Pure: any thread. */
juce::String sizeText (juce::int64 bytes);

/** A transfer's rate in bytes a second, from the bytes it had done at its
    first report (at `startMs`, a millisecond counter) and those done now (at
    `nowMs`). Empty until a second has passed and bytes came in between:
    before that a rate says little. Pure: any thread. */
std::optional<double> transferRate (juce::int64 bytesAtStart, juce::uint32 startMs,
                                    juce::int64 bytesNow, juce::uint32 nowMs);

/** Whether a transfer's text names its speed: the window's bar has no room
    for it, a terminal's line has. */
enum class Speed
{
    hidden,
    shown
};

/** "<done> of <total> MB" (MB of 1024 × 1024 bytes, one decimal, as the offer
    writes sizes; KB of 1024 bytes when the total is below 1 MB); with
    Speed::shown and a rate above 0, " · <rate> MB/s" (KB/s below 1 MB a
    second, one decimal); and, when `bytesPerSecond` is given and above 0 and
    bytes are left, " · about <n> s left" (whole seconds, rounded up) or, from
    60 s on, " · about <n> min left" (rounded to the nearest minute). For
    example "12.3 of 67.7 MB · about 20 s left". Pure: any thread. */
juce::String transferText (juce::int64 bytesDone, juce::int64 bytesTotal, std::optional<double> bytesPerSecond,
                           Speed speed = Speed::hidden);

/** The text of one transfer after another, as reports of it come: the rate
    is measured from its first report, and afresh for a new file (another
    total) or the same one started over (fewer bytes than before). One owner,
    one thread. */
class TransferMeter
{
public:
    /** transferText for this report, made at `nowMs` (a millisecond counter).
        Empty when the total is unknown (0). */
    juce::String describe (juce::int64 bytesDone, juce::int64 bytesTotal, juce::uint32 nowMs, Speed speed = Speed::hidden);

    /** Forgets the transfer: the next report starts a new one. */
    void reset();

private:
    juce::int64 startBytes = 0, startTotal = 0, lastBytes = 0;
    juce::uint32 startMs = 0;
};

} // namespace kelvo::updater
