#include "UpdaterInternal.h"
#include "ReleaseHistory.h"

namespace kelvo::updater
{

//==============================================================================
// The whole update: staging folder, release brought in, installation, tidying up.

juce::Result updateInstallation (const Release& release, const juce::String& installedVersion,
                                 const juce::File& installRoot, Layout layout,
                                 const UpdateProgress& progress, const InstallStepRunner& runStep)
{
    const auto staging = stagingDirFor (installRoot, layout);
    staging.deleteRecursively (false);

    if (staging.createDirectory().failed())
        return juce::Result::fail ("Couldn't write next to " + installRoot.getFullPathName()
                                   + ". Check that you can write to that folder.");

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
        // within the same step: quitting waits for both.
        const std::function<juce::Result()> installStep = [&]
        {
            auto installed = install (unpackedDirIn (staging), installRoot, layout);

            if (installed.wasOk())
                rememberVersionChange (installRoot, layout, { installedVersion, release.version });

            return installed;
        };
        result = runStep ? runStep (installStep) : installStep();
    }

    staging.deleteRecursively (false);
    return result;
}

} // namespace kelvo::updater
