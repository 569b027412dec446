#pragma once

// What the patcher's screen tests run on: a private X server, the message loop,
// the local release host, and installation trees and release archives on disk.

#include "ReleaseHost.h"
#include "TempFolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <stdexcept>

namespace kelvo::test
{

// Dispatches messages until `done` answers true or `timeoutMs` has passed;
// answers `done()` at the end.
bool runLoopUntil (const std::function<bool()>& done, int timeoutMs);
void runLoopFor (int milliseconds);

// The child of `parent` with this component ID. A missing control, or one of
// another type, throws, which fails the test that asked.
template <typename Control>
Control& controlOf (const juce::Component& parent, const juce::String& id)
{
    if (auto* control = dynamic_cast<Control*> (parent.findChildWithID (id)))
        return *control;

    throw std::logic_error ("no control with the ID " + id.toStdString());
}

void writeExecutable (const juce::File& file, const juce::String& text);

// For the life of the object, the search path starts with `folder`, which
// holds a "tar" that runs the shell lines `before` and then the real tar.
class TarFirstOnPath
{
public:
    TarFirstOnPath (const juce::File& folder, const juce::String& before);
    ~TarFirstOnPath();

    TarFirstOnPath (const TarFirstOnPath&) = delete;
    TarFirstOnPath& operator= (const TarFirstOnPath&) = delete;

private:
    juce::String savedPath;
};

// An installation folder holding an executable "Kelvo" that reports `version`
// and writes "started.txt" beside itself when run, a user file "notes.txt" and
// 64 kB of noise in "samples/kit.wav", the same in every version.
void makeInstallation (const juce::File& root, const juce::String& version);

// A release archive of an installation at `version`, wrapped in the folder
// "Kelvo-Linux" and holding a "lib" folder; made with tar or zip by the ending
// of `archive`'s name.
bool makeReleaseArchive (const juce::File& archive, const juce::String& version);

// The delta from the release in `oldArchive` to the one in `newArchive`, made
// at `delta` by the vendor's program KelvoDelta; false when it failed.
bool makeReleaseDelta (const juce::File& oldArchive, const juce::File& newArchive, const juce::File& delta);

// A latest-release reply whose one asset lies on the host under
// `downloadPath`; the asset has no "size" when `size` is 0 and no "digest"
// when `digest` is empty.
juce::var releaseReply (const juce::String& tag, const juce::String& notes, const juce::String& assetName,
                        juce::int64 size, const juce::String& digest, const juce::String& downloadPath);

// Points the patcher's lookups (KELVO_UPDATE_URL) at the host's "/latest".
void lookUpAt (const ReleaseHost& host);

// Points the patcher's lookups at the host's GitHub-shaped address,
// "/repos/quenbury/kelvo/releases/latest", so that the release list and the
// releases by tag are asked for beside it.
void lookUpReleasesAt (const ReleaseHost& host);

// Points the patcher's lookups at a loopback port that nothing listens on.
void lookUpNowhere();

} // namespace kelvo::test
