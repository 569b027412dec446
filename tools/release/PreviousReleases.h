#pragma once

// The older releases a new one gets deltas from: their archives, from a
// local folder or downloaded from the release host.

#include <juce_core/juce_core.h>

#include <vector>

namespace kelvo::release
{

/** An older release's archive, on disk. */
struct PreviousRelease
{
    juce::String version;
    juce::File archive;
};

/** Whether `text` is a version a release may carry: numbers joined by "."
    (two to four of them), optionally followed by "-" and letters, digits
    and "."s ("1.2.0", "2.0.0-beta.1"). Pure. */
bool isReleaseVersion (const juce::String& text);

/** "Kelvo-<version>-Linux.tar.gz", or "...-Linux-<architecture>.tar.gz" when
    `architecture` is not empty. Pure. */
juce::String archiveNameFor (const juce::String& version, const juce::String& architecture);

/** The archives in `folder` named archiveNameFor (<version>, architecture)
    for a release version, newest first. Fails with a sentence when the
    folder can't be read. */
juce::Result previousFromFolder (const juce::File& folder, const juce::String& architecture,
                                 std::vector<PreviousRelease>& found);

/** The archives of the published releases of `repo` (OWNER/NAME) on the
    release host at `api` (GitHub's REST API, or another address of it), as
    its release list names them (drafts and pre-releases left out; the
    archive chosen as the patcher chooses it), newest first, at most `count`
    of the newest, downloaded into `folder` and checked against their
    published size and SHA-256 digest. A release that names no digest is
    left out, and `notes` says so. Fails with a sentence naming the release
    and the step; a release not older than `newVersion` fails too ("Kelvo
    <new> is not newer than the published <version>."). Blocks. */
juce::Result previousFromHost (const juce::String& api, const juce::String& repo, const juce::String& newVersion,
                               int count, const juce::File& folder, std::vector<PreviousRelease>& found,
                               juce::StringArray& notes);

} // namespace kelvo::release
