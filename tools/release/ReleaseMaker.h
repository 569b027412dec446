#pragma once

// Cutting a release from a build folder: the archive, deltas from the last
// releases (each checked by rebuilding), signatures (each checked) and
// release.json, all in one output folder.

#include "ReleaseSigning.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace kelvo::release
{

/** What `KelvoRelease make` was asked to do. */
struct MakeRequest
{
    juce::String version;          // "1.0.0": no "v"
    juce::File buildDir;           // the installation as built: holds the program "Kelvo"
    juce::File notes;              // the release notes (Markdown)
    juce::File previousDir;        // older archives under their published names, or none
    juce::String previousRepo;     // OWNER/NAME whose published releases are the older ones, or empty
    juce::String api { "https://api.github.com" };
    int deltas = 5;                // deltas from at most this many of the newest older releases
    juce::File key;                // minisign secret key, or none: nothing is signed
    juce::String architecture;     // names the archive and deltas after a machine when not empty
    juce::File out;                // made by make; must not exist or be empty
};

/** One file of the output folder. */
struct MadeAsset
{
    juce::String name;
    juce::int64 size = 0;
    juce::String sha256;  // lower-case hex
    double seconds = 0;   // making it (and checking it)
};

/** What make did besides the assets: deltas left out and why. */
struct MakeReport
{
    std::vector<MadeAsset> assets; // in release.json's order: the archive, then the deltas, each before its signature
    juce::StringArray notes;
};

/** Makes the release of `request` in request.out: the archive
    (archiveNameFor, packed by packArchive under the root folder named like
    the archive without ".tar.gz"), a delta (makeDelta) from each of the
    request.deltas newest older releases, each checked by checkDelta and left
    out (with a note) when it is not smaller than the archive, a ".minisig"
    of each (signAndCheck) when a key is given, and "release.json": the tag
    ("v" + version), name ("Kelvo " + version), notes and the assets with
    their sizes and SHA-256. The key's password is asked for (through
    `password`) before anything is made.

    Refuses, with a sentence and before making anything: a version that is
    no release version, a build folder without a regular file "Kelvo" that
    may be run, or holding anything but files, folders and links (a device,
    FIFO or socket), an output folder inside it, notes that can't be read, an output folder that holds
    anything, an older release that is not older; then fails on the first
    step that does: a previous release whose download or digest is wrong, a
    key that can't be read or whose password is wrong, a delta whose check
    fails. On any failure request.out is removed with all it holds. Blocks. */
juce::Result makeRelease (const MakeRequest& request, const PasswordSource& password, MakeReport& report);

/** The table of what make made: each asset, its size, its share of the
    archive's size and the seconds it took. Pure. */
juce::String madeTable (const MakeReport& report);

/** The SHA-256 of the file, lower-case hex; empty when it can't be read. */
juce::String sha256Hex (const juce::File& file);

} // namespace kelvo::release
