/*
 * Checks length first, then containsOnly against an ASCII list, so any other character fails.
 */
#include "VersionChange.h"

namespace kelvo::updater
{

bool isRecordableVersion (const juce::String& version)
{
    return version.isNotEmpty() && version.length() <= 64
        && version.containsOnly ("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+_");
}

} // namespace kelvo::updater
