#include "UpdaterInternal.h"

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

    if (result.wasOk())
    {
        if (progress)
            progress ("Installing...", 0.97);

        const std::function<juce::Result()> installStep = [&] { return install (unpackedDirIn (staging), installRoot, layout); };
        result = runStep ? runStep (installStep) : installStep();
    }

    staging.deleteRecursively (false);
    return result;
}

} // namespace kelvo::updater
