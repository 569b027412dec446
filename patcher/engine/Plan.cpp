#include "Updater.h"

namespace kelvo::updater
{

//==============================================================================
// What an update would do: the offer a check makes, and what it downloads.

namespace
{
    UpdatePlan downloadOf (const Release& release, const juce::String& installedVersion)
    {
        UpdatePlan plan;

        if (const auto delta = deltaFor (release, installedVersion))
        {
            plan.source = UpdateSource::delta;
            plan.downloadName = delta->name;
            plan.downloadSize = delta->size;
        }
        else
        {
            plan.downloadName = release.assetName;
            plan.downloadSize = release.size;
        }

        return plan;
    }

    // The first of the checks before an update that fails, else ok.
    juce::Result checkUpdatePossible (const Release& release, const juce::File& installRoot)
    {
        // A release this build would refuse is not offered.
        if (const auto signature = checkSignaturePublished (release); signature.failed())
            return signature;

        // Nor one that this account could not install: it would fail half-way,
        // naming neither cause nor remedy.
        return checkInstallChangeable (installRoot);
    }
}

UpdatePlan planUpdate (const Release& release, const juce::String& installedVersion,
                       const juce::File& installRoot, Layout layout)
{
    auto plan = downloadOf (release, installedVersion);

    if (! isInstall (installRoot, layout))
        return plan;

    if (compareVersions (release.version, installedVersion) <= 0)
    {
        plan.offer = UpdateOffer::upToDate;
        return plan;
    }

    const auto possible = checkUpdatePossible (release, installRoot);
    plan.offer = possible.wasOk() ? UpdateOffer::update : UpdateOffer::pageOnly;
    plan.why = possible.getErrorMessage();
    return plan;
}

} // namespace kelvo::updater
