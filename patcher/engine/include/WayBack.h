#pragma once

// The way back to the version an installation had before its last update:
// the installation's record of it read, the version to offer, and the
// installation of that release again. Part of the update engine's
// interface, as Updater.h is; it shows nothing, and every failure is a
// juce::Result carrying a sentence for the user.
//
// A release by its tag is asked for beside the latest release: when its
// address ends in "/releases/latest" (GitHub's, or KELVO_UPDATE_URL's), at
// "<that>/releases/tags/<tag>". Another address has none.

#include "Updater.h"

#include <VersionChange.h>

#include <optional>

namespace kelvo::updater
{

//==============================================================================
// The way back

// VersionChange: VersionChange.h. The record itself is the installation's
// (Installation.h, where the contracts of these two are): the engine
// declares them again for the screen and the app.
juce::File versionChangeFileFor (const juce::File& installRoot, Layout layout);
std::optional<VersionChange> readVersionChange (const juce::File& installRoot, Layout layout);

/** When installing the release of `releaseVersion` over `installedVersion`
    is the way back that the record offers (its "installed" and "had", each
    equal to it as text once normalised by versionOfTag), the
    entries the update it undoes added (its "added"); empty otherwise. Any
    thread. */
juce::StringArray addedByUpdateUndone (const juce::File& installRoot, Layout layout, const juce::String& installedVersion,
                                       const juce::String& releaseVersion);

/** The version to offer going back to: the record's "had", when
    `installRoot` is an installation (isInstall), the record names
    `installedVersion` as what it installed (compareVersions equal and as text
    once normalised) and "had" is older. Empty otherwise. Any thread. */
std::optional<juce::String> wayBackFor (const juce::File& installRoot, Layout layout, const juce::String& installedVersion);

/** Asks the release host for the release of `version` by its tag, "v" +
    version first and, when that is not found, `version` itself, and fills
    `release` as fetchLatest does. Fails as fetchLatest does, with "Kelvo
    <version> is no longer published." when neither tag is found or there
    is no address for it, and with "GitHub sent something unexpected." (the
    record emptied) when the release found names another version, and as
    keepToHttps (HostRequests.h) when its addresses leave https. Blocks:
    call it from a worker thread. */
juce::Result fetchReleaseOf (const juce::String& version, const juce::String& repo, Release& release);

/** Installs the release of `version` (see fetchReleaseOf) over the
    installation of `installedVersion`, through updateInstallation: the same
    checks (size, digest and, with a key pinned, a signature whose trusted
    comment names `version` and the file), the same wait for a running Kelvo,
    progress, cancel and crash safety, the same failures, and the record
    removed once it succeeded. The lookup reports "Asking GitHub for Kelvo
    <version>..." at 0 first. Nothing else installs an older version. Blocks:
    call it from a worker thread. */
juce::Result goBackTo (const juce::String& version, const juce::String& installedVersion, const juce::String& repo,
                       const juce::File& installRoot, Layout layout,
                       const UpdateProgress& progress);

} // namespace kelvo::updater
