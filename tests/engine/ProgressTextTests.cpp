// The progress bar's text while a file downloads: sizes, and the time left
// once the rate is known.

#include "ProgressText.h"

#include <gtest/gtest.h>

namespace
{
using namespace kelvo::updater;

constexpr juce::int64 mb = 1024 * 1024;

juce::String dot() { return juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")); }

TEST (ProgressText, ShowsSizesAndARoundedTimeLeft)
{
    struct Row { juce::int64 done, total; std::optional<double> rate; juce::String expected; };

    const Row rows[] = {
        { 0, 71 * mb - 3 * mb / 10, {}, "0.0 of 70.7 MB" },                                  // no rate yet
        { 12 * mb + 3 * mb / 10, 67 * mb + 7 * mb / 10, 2.8 * mb, "12.3 of 67.7 MB" + dot() + "about 20 s left" },
        { 66 * mb, 67 * mb, 1.0 * mb, "66.0 of 67.0 MB" + dot() + "about 1 s left" },
        { 67 * mb - 1, 67 * mb, 1.0 * mb, "67.0 of 67.0 MB" + dot() + "about 1 s left" },      // a byte left: at least 1 s
        { 67 * mb, 67 * mb, 1.0 * mb, "67.0 of 67.0 MB" },                                  // nothing left
        { 0, 200 * mb, 1.0 * mb, "0.0 of 200.0 MB" + dot() + "about 3 min left" },           // 200 s
        { 0, 100 * mb, 1.0 * mb, "0.0 of 100.0 MB" + dot() + "about 2 min left" },           // 100 s
        { 0, 59 * mb, 1.0 * mb, "0.0 of 59.0 MB" + dot() + "about 59 s left" },
        { 0, 60 * mb, 1.0 * mb, "0.0 of 60.0 MB" + dot() + "about 1 min left" },
        { 512, 1536, 100.0, "0.5 of 1.5 KB" + dot() + "about 11 s left" },                  // below 1 MB: KB
        { 10, 100, 0.0, "0.0 of 0.1 KB" },                                                 // a rate of 0 says nothing
    };

    for (const auto& row : rows)
        EXPECT_EQ (transferText (row.done, row.total, row.rate), row.expected) << row.expected;
}

TEST (ProgressText, RateOnlyAfterASecondWithBytes)
{
    struct Row { juce::int64 from; juce::uint32 startMs; juce::int64 now; juce::uint32 nowMs; std::optional<double> expected; };

    const Row rows[] = {
        { 0, 5000, 900000, 5999, {} },                         // under a second
        { 65536, 5000, 65536, 9000, {} },                      // no bytes since
        { 65536, 5000, 65536 + 3000000, 7000, 1500000.0 },     // 3 MB in 2 s
        { 0, 0xFFFFFC18u, 1000, 1000, 500.0 },                 // the counter wrapped: 2 s
    };

    for (const auto& row : rows)
        EXPECT_EQ (transferRate (row.from, row.startMs, row.now, row.nowMs), row.expected) << row.startMs << " " << row.nowMs;
}

} // namespace
