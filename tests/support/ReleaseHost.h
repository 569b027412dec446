#pragma once

#include "Process.h"
#include "TempFolder.h"

#include <juce_core/juce_core.h>

namespace kelvo::test
{

// A certificate (PEM, its chain after it) and its key, for a host that speaks https.
struct TlsIdentity
{
    juce::File certificate, key;
};

// tools/release_host.py on a free loopback port for the life of the object.
// Its scripted responses and its request log live in a private folder; it
// stops with the object, and by itself after two minutes should the test
// program die first. A host that did not start is a test failure.
class ReleaseHost
{
public:
    // A host that answers only what is scripted.
    ReleaseHost();

    // The same in https, showing `identity`.
    explicit ReleaseHost (const TlsIdentity& identity);

    // A host that also serves the regular files of `releaseDir` as the release
    // `tag`: /latest, /download/<name> and /release. The files are read at
    // each request, so the folder may be filled after the start.
    ReleaseHost (const juce::File& releaseDir, const juce::String& tag, const juce::String& notes = {});

    // The same in https, showing `identity`: every address it names is https.
    ReleaseHost (const juce::File& releaseDir, const juce::String& tag, const TlsIdentity& identity);

    // A host that serves the releases of `releases` (a JSON array, newest
    // first, of objects with "tag" and optionally "dir", "notes", "draft",
    // "prerelease", "published_at": see tools/release_host.py) as GitHub's
    // REST API does under /repos/quenbury/kelvo/releases: the list, the
    // latest and each by its tag. A release's files download from
    // /download/<tag>/<name>.
    explicit ReleaseHost (const juce::var& releases);

    // A host started with these options of tools/release_host.py besides
    // the port, lifetime, script and logs (for example the writing API's
    // --token-file and --publish-dir).
    struct Options { juce::StringArray arguments; };
    explicit ReleaseHost (const Options& options);

    ReleaseHost (const ReleaseHost&) = delete;
    ReleaseHost& operator= (const ReleaseHost&) = delete;

    int port() const { return portNumber; }

    // http://127.0.0.1:PORT (https:// for a host with a TlsIdentity) followed by `path`.
    juce::String url (const juce::String& path) const;

    // Replaces the scripted responses (see tools/release_host.py); "{{base}}"
    // in them stands for url (""). The host reads them anew at
    // every request.
    void script (const juce::String& json) const;
    void script (const juce::var& responses) const;
    void script (const char* json) const { script (juce::String (json)); }

    // One parsed object per request seen so far: method, path, headers.
    juce::Array<juce::var> requests() const;

    // What was asked for under /download/ so far, in order, each as the
    // path after it ("<name>", or "<tag>/<name>" for a host of releases).
    juce::StringArray downloads() const;

    // One parsed object per reply that is over (sent whole or cut off), in
    // the order they ended: path, status and "sent", the body bytes written.
    juce::Array<juce::var> replies() const;

    // The body bytes sent in the first reply to `path` that is over, waiting
    // up to `waitMs` for it to end; -1 when none ended in that time.
    juce::int64 bytesSentFor (const juce::String& path, int waitMs = 10000) const;

private:
    void start (const juce::StringArray& arguments);

    TempFolder work { "kelvo-release-host" };
    std::unique_ptr<Child> process;
    int portNumber = 0;
    juce::String scheme { "http" };
};

// A loopback port that nothing listens on.
int closedPort();

// A loopback port that listens but never accepts, for the life of the object:
// a connection made to it waits in the queue, where hasBeenConnectedTo() sees it.
class SilentListener
{
public:
    SilentListener();
    ~SilentListener();

    SilentListener (const SilentListener&) = delete;
    SilentListener& operator= (const SilentListener&) = delete;

    int port() const { return portNumber; }

    // Whether a connection has arrived, or arrives within `waitMs`.
    bool hasBeenConnectedTo (int waitMs = 200) const;

private:
    int fd = -1;
    int portNumber = 0;
};

} // namespace kelvo::test
