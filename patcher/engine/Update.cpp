#include "Prepare.h"
#include "WayBack.h"
#include "Installation.h"
#include "InstallSteps.h"
#include "RemoveTree.h"

namespace kelvo::updater
{

//==============================================================================
// The whole update: staging folder, release brought in, installation, tidying up.

namespace
{
    // The update itself: staging folder, release brought in, installation.
    juce::Result update (const Release& release, const juce::String& installedVersion,
                         const juce::File& installRoot, Layout layout, const UpdateProgress& progress)
    {
        const auto staging = stagingDirFor (installRoot, layout);

        if (! makeStagingDir (staging))
            return juce::Result::fail ("Couldn't write next to " + installRoot.getFullPathName()
                                       + ". Check that you can write to that folder.");

        const auto unpacked = unpackedDirIn (staging);
        auto result = prepareRelease (release, installedVersion, installRoot, staging, progress);

        // Files of a running Kelvo are not swapped under it: with everything
        // downloaded, the update waits here until it has quit.
        if (result.wasOk())
            result = waitForProgramsToQuit (installRoot, [&progress, told = false] (const juce::String& status) mutable
            {
                const auto goOn = ! progress || progress (told ? juce::String() : status, TransferProgress { 0.95 });
                told = true;
                return goOn;
            });

        if (result.wasOk())
        {
            if (progress)
                progress ("Installing...", TransferProgress { 0.97 });

            // The installation remembers the version it had, for the way back,
            // within the same step: quitting waits for both. Going back also
            // takes away what the update it undoes had added.
            const VersionStep step { installedVersion, release.version,
                                     compareVersions (release.version, installedVersion) > 0 ? ChangeDirection::newer
                                                                                             : ChangeDirection::notNewer,
                                     addedByUpdateUndone (installRoot, layout, installedVersion, release.version) };
            const std::function<juce::Result()> installStep = [&] { return installVersion (unpacked, installRoot, layout, step); };
            result = patcher::runToCompletion (installStep);
        }

        removeTree (staging);
        return result;
    }
} // namespace

UpdateOutcome updateInstallation (const Release& release, const juce::String& installedVersion,
                                  const juce::File& installRoot, Layout layout,
                                  const UpdateProgress& progress)
{
    auto result = update (release, installedVersion, installRoot, layout, progress);
    const auto installed = result.wasOk() ? release.version : installedVersion;
    return { result, wayBackFor (installRoot, layout, installed) };
}

void tidyUpAfterUpdate (const juce::File& installRoot, Layout layout)
{
    // Its "Kelvo" may be moved aside in a folder an update cut short; once
    // the record is dealt with, the folder is whole again.
    if (installRoot == juce::File() || ! (isInstall (installRoot, layout) || hasUnfinishedInstall (installRoot, layout)))
        return;

    patcher::runToCompletion ([&installRoot, layout]
    {
        cleanUpOldFiles (installRoot, layout);
        return juce::Result::ok();
    });
}

} // namespace kelvo::updater
