#include "PatcherHarness.h"
#include "Waiting.h"
#include "Display.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace juce
{
// The message loop's own step on Linux: dispatches what is pending and answers
// false when nothing was. JUCE's runDispatchLoopUntil needs modal loops, which
// the library is built without.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace kelvo::test
{

bool runLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    return waitUntil (done, timeoutMs, []
    {
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (2);
    });
}

void runLoopFor (int milliseconds)
{
    runLoopUntil ([] { return false; }, milliseconds);
}

void writeExecutable (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text, false, false, "\n"); // "\r\n" by default, which breaks "#!"
    file.setExecutePermission (true);
}

TarFirstOnPath::TarFirstOnPath (const juce::File& folder, const juce::String& before)
    : savedPath (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"))
{
    // The real tar is found again on the path without this folder.
    writeExecutable (folder.getChildFile ("tar"), "#!/bin/sh\n" + before + "\nPATH=\"${PATH#*:}\" exec tar \"$@\"\n");
    ::setenv ("PATH", (folder.getFullPathName() + ":" + savedPath).toRawUTF8(), 1);
}

TarFirstOnPath::~TarFirstOnPath()
{
    ::setenv ("PATH", savedPath.toRawUTF8(), 1);
}

void makeInstallation (const juce::File& root, const juce::String& version)
{
    root.createDirectory();
    writeExecutable (root.getChildFile ("Kelvo"),
                     "#!/bin/sh\necho \"Kelvo " + version + "\" > \"$(dirname \"$0\")/started.txt\"\n");
    root.getChildFile ("lib").createDirectory();
    root.getChildFile ("lib/engine.txt").replaceWithText ("engine " + version);
    root.getChildFile ("notes.txt").replaceWithText ("my own notes");

    // Sample data that no release changes and that doesn't compress, as in a
    // real release: a delta between two releases is smaller than the archive.
    juce::MemoryBlock sample (64 * 1024);
    juce::Random (1234).fillBitsRandomly (sample.getData(), sample.getSize());
    root.getChildFile ("samples").createDirectory();
    root.getChildFile ("samples/kit.wav").replaceWithData (sample.getData(), sample.getSize());
}

bool makeReleaseArchive (const juce::File& archive, const juce::String& version)
{
    TempFolder build;
    auto top = build.dir.getChildFile ("Kelvo-Linux");
    makeInstallation (top, version);
    top.getChildFile ("notes.txt").deleteFile();

    archive.getParentDirectory().createDirectory();

    if (archive.getFileName().endsWithIgnoreCase (".zip"))
        return run (Command ({ "zip", "-qr", archive.getFullPathName(), "Kelvo-Linux" }).inFolder (build.dir)).succeeded();

    return run (Command ({ "tar", "czf", archive.getFullPathName(), "-C", build.dir.getFullPathName(), "Kelvo-Linux" })).succeeded();
}

bool makeReleaseDelta (const juce::File& oldArchive, const juce::File& newArchive, const juce::File& delta)
{
    return run (Command ({ KELVO_DELTA_PROGRAM, oldArchive.getFullPathName(), newArchive.getFullPathName(),
                           delta.getFullPathName() })).succeeded();
}

juce::var releaseReply (const juce::String& tag, const juce::String& notes, const juce::String& assetName,
                        juce::int64 size, const juce::String& digest, const juce::String& downloadPath)
{
    auto* asset = new juce::DynamicObject();
    asset->setProperty ("name", assetName);

    if (size > 0)
        asset->setProperty ("size", size);

    if (digest.isNotEmpty())
        asset->setProperty ("digest", digest);

    asset->setProperty ("browser_download_url", "{{base}}" + downloadPath);

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("tag_name", tag);
    reply->setProperty ("body", notes);
    reply->setProperty ("html_url", "{{base}}/release");
    reply->setProperty ("assets", juce::Array<juce::var> { juce::var (asset) });
    return juce::var (reply);
}

void lookUpAt (const ReleaseHost& host)
{
    ::setenv ("KELVO_UPDATE_URL", host.url ("/latest").toRawUTF8(), 1);
}

void lookUpReleasesAt (const ReleaseHost& host)
{
    ::setenv ("KELVO_UPDATE_URL", host.url ("/repos/quenbury/kelvo/releases/latest").toRawUTF8(), 1);
}

void lookUpNowhere()
{
    ::setenv ("KELVO_UPDATE_URL", "http://127.0.0.1:1/latest", 1);
}

//==============================================================================
// A private X server for the whole test program: components and fonts are
// created as they are in the real window.
class PatcherDisplay : public kelvo::test::PrivateDisplay
{
public:
    void SetUp() override
    {
        PrivateDisplay::SetUp();

        // JUCE sets up Xlib's threads and its own X error handlers only for a
        // standalone application, which it recognises by this factory being
        // set. Without them a harmless X error (a window manager's atom that a
        // bare server lacks) ends the process. The factory is never called.
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    }
};

[[maybe_unused]] const auto* const display = ::testing::AddGlobalTestEnvironment (new PatcherDisplay());

} // namespace kelvo::test
