/*
 * Thin wrappers over rename and fsync, plus a presence test that counts dangling links.
 */
#include "EntryMoves.h"
#include "SystemCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kelvo::updater
{

bool occupied (const juce::File& f)
{
    return f.exists() || f.isSymbolicLink();
}

bool moveEntry (const juce::File& from, const juce::File& to)
{
    return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
}

bool syncToDisk (const juce::File& f)
{
    // Opened read-only, so the same call works for folders as well as for files.
    const FileDescriptor fd (open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC));
    return fd.isOpen() && fsync (fd.get()) == 0;
}

} // namespace kelvo::updater
