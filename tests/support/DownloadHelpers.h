#pragma once

// What the download tests share: a release record for an address, and a
// progress callback that records each fraction it is given.

#include <Updater.h>

#include <functional>
#include <vector>

namespace kelvo::test
{

// Release 1.5.0 ("v1.5.0") whose archive "Kelvo-Linux.zip" is at `url`, with
// the published size (0: none) and SHA-256 digest (empty: none).
kelvo::updater::Release releaseAt (const juce::String& url, juce::int64 size = 0, const juce::String& sha256 = {});

// Records every fraction download() reports, and cancels when told to.
struct Recorder
{
    std::vector<double> calls;
    int stopAtCall = 0;          // cancel at this call (counted from 1); 0: never
    bool cancelOnRepeat = false; // cancel at the first call that repeats the last fraction: a pause

    std::function<bool (double)> callback();

    // Places where the fraction fell back, as it does only when the file starts over.
    int fallsBack() const;
};

} // namespace kelvo::test
