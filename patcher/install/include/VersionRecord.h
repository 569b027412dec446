#pragma once

// The record of the version an installation had (VersionRecord.cpp), and the
// one call that installs a release and records that change. Part of the
// installation layer's interface: Installation.h includes it.

#include <InstallLayout.h>
#include <VersionChange.h>

#include <juce_core/juce_core.h>

#include <optional>

namespace kelvo::updater
{

//==============================================================================
// The record of the version an installation had

// VersionChange and isRecordableVersion: VersionChange.h, the words the
// engine shares for the way back. versionChangeFileFor and readVersionChange
// are the ones the engine offers the screen and the app (WayBack.h
// declares them again for them); their contracts are here.

/** Where an installation remembers its last update: ".kelvo-previous" inside
    a folder installation (beside the record of swaps), ".<name>.previous"
    beside a bundle. Only names it. */
juce::File versionChangeFileFor (const juce::File& installRoot, Layout layout);

/** Reads the record as anyone may have written it: not through a link,
    without waiting on a FIFO, a regular file of at most 4 KiB, its lines
    "had <version>" and "installed <version>" (each a recordable version,
    isRecordableVersion), and any number of lines "added <name>" (a name of
    one level, not "." or "..", without control characters); other lines are
    ignored. Empty when there is no such record. Any thread. */
std::optional<VersionChange> readVersionChange (const juce::File& installRoot, Layout layout);

/** Whether the version a change installed is newer than the one it replaced
    (by the engine's version order): only such a change offers a way back. */
enum class ChangeDirection
{
    newer,
    notNewer
};

/** Notes, after a successful installation of `installed` over `had`, the
    change in the installation: the record is written (a new file renamed
    into place, its "added" lines as far as the record stays within 4 KiB;
    run by root, given the installation's owner) when the change went to a
    newer version, and removed otherwise, so that going back leaves no way
    "back" to a newer version. Whether it worked is not reported: the record
    only ever offers a way back. */
void rememberVersionChange (const juce::File& installRoot, Layout layout, const VersionChange& change, ChangeDirection direction);

/** One update's change of version, as installVersion records it. */
struct VersionStep
{
    juce::String had;             // the version the installation holds
    juce::String installed;       // the version of the release being installed
    ChangeDirection direction = ChangeDirection::notNewer;
    juce::StringArray undoneAdded; // when this update is the way back that the record offers, the
                                   // record's "added" (the entries the undone update put in); else empty
};

/** install() (Installation.h), and in the same call, once it succeeded, the installation's
    record of that change: in a folder, the entries of `step.undoneAdded` that
    the release (findReleaseRoot of `unpackedDir`) does not have are removed
    (each renamed to "<name>.old", which cleanUpOldFiles deletes at the next
    start should this be cut short, then deleted, links themselves, never
    their targets; failures not reported), so that the installation is that
    release's again; then rememberVersionChange notes `had` and `installed`
    with the entries that now stand directly inside the installation and did
    not before (the patcher's ".kelvo-" files and "*.old" aside). Fails as
    install() does, and then records nothing. Blocks: call it from a worker
    thread. */
juce::Result installVersion (const juce::File& unpackedDir, const juce::File& installRoot, Layout layout, const VersionStep& step);

} // namespace kelvo::updater
