/*
 * Streams a file through `take`, reusing one buffer, and stops at the first open, read or callback
 * failure.
 */
#include "ChunkedRead.h"

namespace kelvo::updater
{

bool readInChunks (const juce::File& file, int chunkBytes,
                   const std::function<bool (const void* data, size_t size)>& take)
{
    juce::FileInputStream in (file);

    if (! in.openedOk())
        return false;

    juce::HeapBlock<char> chunk (chunkBytes);

    for (int count; (count = in.read (chunk.get(), chunkBytes)) > 0;)
        if (! take (chunk.get(), static_cast<size_t> (count)))
            return false;

    // A failed read also ends the loop, so only the stream's status tells it from a clean end.
    return in.getStatus().wasOk();
}

} // namespace kelvo::updater
