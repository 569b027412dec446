#pragma once

// What `KelvoPatcher --check` found, and the two ways it prints it: one line
// for a person, or one JSON object for a program (Kelvo itself, a script).

#include "ReleaseHistory.h"

#include <optional>
#include <vector>

namespace kelvo::patcher
{

/** A check's findings. */
struct CheckReport
{
    juce::String installed;
    std::optional<juce::String> latest;        // none when the lookup failed
    bool updateAvailable = false;              // the latest release is newer than the installed one
    std::optional<juce::int64> archiveSize;    // the archive's published size; none when unknown
    std::optional<juce::int64> deltaSize;      // the size of the delta from the installed version; none without one
    juce::String releasePage;                  // empty when unknown
    std::vector<kelvo::updater::VersionNotes> notes; // every release since the installed one, newest first
    bool canInstall = false;                   // this account can change the installation
    std::optional<juce::String> error;         // why the check failed, or why the update can't be installed here
};

/** The status a check ends with: 100 when an update is available, else 1
    when it failed, else 0 (up to date). */
int exitStatusOf (const CheckReport& report);

/** "Kelvo <latest> is available (you have <installed>): <archive size>, or
    <delta size> as a delta." (each size part only when known, sizes as the
    offer writes them), or "Kelvo <installed> is up to date."; empty when the
    lookup failed. Pure. */
juce::String availabilityLine (const CheckReport& report);

/** One JSON object on one line, its members in this order: "installed",
    "latest", "update_available", "archive_size", "delta_size",
    "release_page", "notes" (objects of "version", "date" and "notes"),
    "can_install", "error"; null stands for none (and for an unknown date or
    page). Pure. */
juce::String toJson (const CheckReport& report);

} // namespace kelvo::patcher
