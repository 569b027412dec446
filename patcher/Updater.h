#pragma once

// The update engine of Kelvo Patcher: release lookup, version order, download
// and checksum, unpacking, installation layout and replacement. It shows
// nothing; every failure is a juce::Result carrying a sentence for the user.

#include <juce_core/juce_core.h>

#include <functional>

namespace kelvo::updater
{

//==============================================================================
// Release lookup

struct Release
{
    juce::String version;     // tag trimmed, leading "v"/"V" removed
    juce::String tag;         // tag exactly as published
    juce::String notes;
    juce::String pageUrl;
    juce::String assetName;   // this platform's archive
    juce::String downloadUrl; // non-empty exactly when a lookup succeeded
    juce::int64 size = 0;     // published size in bytes, 0 when unknown
    juce::String sha256;      // lower-case hex, empty when none was published
};

juce::String platformTag();
juce::Result parseRelease (const juce::var& json, const juce::String& platform, Release& release);
juce::Result fetchLatest (Release& release, const juce::String& repo);

//==============================================================================
// Version order

/** 1 when a is newer than b, -1 when older, 0 when equal. */
int compareVersions (const juce::String& a, const juce::String& b);

//==============================================================================
// Download and checksum

juce::Result download (const Release& release, const juce::File& target,
                       const std::function<bool (double)>& progress);
juce::Result verify (const Release& release, const juce::File& target);

//==============================================================================
// Archive unpacking

juce::Result unpack (const juce::File& archive, const juce::File& destination);

//==============================================================================
// Installation layout

enum class Layout
{
    macBundle = 0,
    folder = 1
};

Layout defaultLayout();
bool isInstall (const juce::File& dir, Layout layout);
juce::File findInstall();
juce::File stagingDirFor (const juce::File& installRoot, Layout layout);
void cleanUpOldFiles (const juce::File& installRoot, Layout layout);

//==============================================================================
// Installation replacement

juce::Result install (const juce::File& unpackedDir, const juce::File& installRoot, Layout layout);

} // namespace kelvo::updater
