#pragma once

// A download handed on as it arrives (Download.cpp): the sink that takes its
// bytes and the download that feeds one. The engine's own: not for use
// outside it.

#include "Updater.h"
#include <functional>

namespace kelvo::updater
{

/** Takes a download's bytes, in order, right after each piece is written to
    the file. */
class DownloadSink
{
public:
    virtual ~DownloadSink() = default;

    /** The file starts at byte 0: before its first byte, and again when the
        transfer starts over. A failure stops the transfer with its sentence. */
    virtual juce::Result restart() = 0;

    /** The next `size` bytes of the file. `stillWanted` must be asked at
        least every 100 ms while this waits; once it says false, this returns
        at once (any failure: the transfer's own sentence wins). A failure
        stops the transfer with its sentence. */
    virtual juce::Result take (const char* data, size_t size, const std::function<bool()>& stillWanted) = 0;
};

/** download() with the default pacing, handing every byte of the file
    (not of its signature) to `sink` as soon as it is written. Its bounds,
    resumption, progress and failures are download()'s, and a failure of
    `sink` stops it with the sink's sentence (the file keeps what was
    written). */
juce::Result downloadInto (const ReleaseAsset& asset, const juce::File& target,
                           const DownloadProgress& progress, DownloadSink& sink);

} // namespace kelvo::updater
