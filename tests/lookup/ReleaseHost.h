#pragma once

#include "TempFolder.h"

#include <juce_core/juce_core.h>

#include <sys/types.h>

using kelvo::test::TempFolder;

// tools/release_host.py on a free loopback port for the life of one test.
// Scripted responses and the request log live in a private folder; the host
// stops by itself after a minute should the test die before its destructor.
class ReleaseHost
{
public:
    // With a release folder and tag, the host also serves /latest and /download/<name>.
    explicit ReleaseHost (const juce::File& releaseDir = {}, const juce::String& tag = {},
                          const juce::String& notes = {});
    ~ReleaseHost();

    ReleaseHost (const ReleaseHost&) = delete;
    ReleaseHost& operator= (const ReleaseHost&) = delete;

    int port() const { return portNumber; }
    juce::String url (const juce::String& path) const;

    // Replaces the scripted responses; "{{base}}" in them stands for http://127.0.0.1:PORT.
    void script (const juce::String& json) const;

    // One parsed object per request seen so far: method, path, headers.
    juce::Array<juce::var> requests() const;

private:
    TempFolder work;
    pid_t pid = -1;
    int portNumber = 0;
};

// A loopback port that nothing listens on.
int closedPort();
