/*
 * Builds a fixed release record for a given address, and a progress recorder whose callback logs
 * every fraction and answers false to cancel.
 */
#include "DownloadHelpers.h"

namespace kelvo::test
{

kelvo::updater::Release releaseAt (const juce::String& url, juce::int64 size, const juce::String& sha256)
{
    kelvo::updater::Release r;
    r.version = "1.5.0";
    r.tag = "v1.5.0";
    r.assetName = "Kelvo-Linux.zip";
    r.downloadUrl = url;
    r.size = size;
    r.sha256 = sha256;
    return r;
}

std::function<bool (double)> Recorder::callback()
{
    return [this] (double fraction)
    {
        // Compared before the push, against the previous fraction: 0.4 then 0.4 is a repeat.
        const bool repeat = ! calls.empty() && fraction == calls.back();
        calls.push_back (fraction);
        // With stopAtCall 3, the third call answers false, and so does every later one.
        const bool stop = stopAtCall != 0 && (int) calls.size() >= stopAtCall;
        return ! stop && ! (cancelOnRepeat && repeat);
    };
}

int Recorder::fallsBack() const
{
    int falls = 0;

    // Counts descents between neighbours: 0.2, 0.5, 0.1, 0.4 gives 1.
    for (size_t i = 1; i < calls.size(); ++i)
        falls += calls[i] < calls[i - 1] ? 1 : 0;

    return falls;
}

} // namespace kelvo::test
