#include "TerminalCommands.h"
#include "CancelSignals.h"
#include "CheckReport.h"
#include "InstanceLock.h"
#include "KelvoVersion.h"
#include "ProgressLine.h"

#include <iostream>

namespace kelvo::patcher
{

using namespace kelvo::updater;

namespace
{
    void say (std::ostream& stream, const juce::String& text)
    {
        stream << text.toStdString() << "\n" << std::flush;
    }

    // What succeeded goes to standard output, unless only failures are wanted.
    void report (const CommandLine& line, const juce::String& text)
    {
        if (line.verbosity != Verbosity::quiet)
            say (std::cout, text);
    }

    // The version the installation holds. The patcher ships inside it and is
    // replaced with it, so its own version is the installation's; a patcher
    // run from elsewhere (--install) reads what the installation's last update
    // installed, when it remembers one, or takes its own version as the window does.
    juce::String installedVersionIn (const juce::File& installRoot)
    {
        if (installRoot != findInstall())
            if (const auto change = readVersionChange (installRoot, defaultLayout()))
                return change->installed;

        return KELVO_VERSION;
    }

    juce::String noInstallationIn (const juce::File& installRoot)
    {
        return "The patcher couldn't find a Kelvo installation to update in " + installRoot.getFullPathName() + ".";
    }

    // What a lookup found, as the window's check has it: the latest release
    // and the engine's plan for it.
    struct Found
    {
        juce::Result result;
        Release release;
        UpdatePlan plan;
    };

    Found lookUp (const juce::File& installRoot, const juce::String& installedVersion)
    {
        Found found { juce::Result::ok(), {}, {} };
        found.result = fetchLatest (found.release, kelvoRepository);

        if (found.result.wasOk())
            found.plan = planUpdate (found.release, installedVersion, installRoot, defaultLayout());

        return found;
    }

    CheckReport reportOf (const Found& found, const juce::File& installRoot, const juce::String& installedVersion)
    {
        CheckReport report;
        report.installed = installedVersion;

        if (found.result.failed())
        {
            report.error = found.result.getErrorMessage();
            return report;
        }

        const auto& release = found.release;
        report.latest = release.version;
        report.releasePage = release.pageUrl;

        if (release.size > 0)
            report.archiveSize = release.size;

        if (const auto delta = deltaFor (release, installedVersion); delta.has_value() && delta->size > 0)
            report.deltaSize = delta->size;

        report.canInstall = isInstall (installRoot, defaultLayout()) && checkInstallChangeable (installRoot).wasOk();

        switch (found.plan.offer)
        {
            case UpdateOffer::noInstallation: report.error = noInstallationIn (installRoot); break;
            case UpdateOffer::upToDate:       break;
            case UpdateOffer::pageOnly:       report.updateAvailable = true; report.error = found.plan.why; break;
            case UpdateOffer::update:         report.updateAvailable = true; break;
        }

        if (report.updateAvailable)
            report.notes = fetchNotesSince (release, installedVersion, kelvoRepository).releases;

        return report;
    }

    void printCheck (const CommandLine& line, const CheckReport& check)
    {
        if (line.output == Output::json)
            return say (std::cout, toJson (check));

        if (check.updateAvailable || ! check.error.has_value())
            report (line, availabilityLine (check));

        if (check.error.has_value())
            say (std::cerr, *check.error);
    }

    // The sentence for a script that finds Kelvo running and must not wait.
    void sayKelvoIsRunning()
    {
        say (std::cerr, "Kelvo is running, so nothing was installed. Quit Kelvo and try again, or add --wait "
                        "to wait for it to quit.");
    }

    using InstallWork = std::function<juce::Result (const UpdateProgress& progress)>;

    // Runs an update or the way back with the line's rules: progress on
    // standard error, a signal or a running Kelvo (unless waited for) as a
    // cancel through the engine's progress callback, and the outcome printed.
    // `steps` are the window's title and first status for it.
    int installFromTerminal (const CommandLine& line, const juce::File& installRoot, ProgressLine& progress,
                             const juce::String& version, const juce::StringArray& steps, const InstallWork& work)
    {
        const auto waitForKelvo = line.whenKelvoRuns == WhenKelvoRuns::wait;

        // Told before anything is downloaded; a Kelvo started meanwhile is met
        // by the engine's own wait below.
        if (! waitForKelvo && ! programsRunningFrom (installRoot).empty())
        {
            progress.end();
            sayKelvoIsRunning();
            return kelvoIsRunning;
        }

        for (const auto& step : steps)
            progress.step (step);

        auto kelvoStoppedIt = false;
        const auto result = work ([&] (const juce::String& status, const TransferProgress& transfer)
        {
            if (status == kelvoRunningStatus() && ! waitForKelvo)
            {
                kelvoStoppedIt = true;
                return false;
            }

            progress.show (status, transfer);
            return cancelSignal() == 0;
        });
        progress.end();

        const auto installed = "Kelvo " + version + " is installed.";

        if (const auto signal = cancelSignal(); signal != 0)
        {
            // Too late to cancel: the installation had begun, and ran to its end.
            if (result.wasOk())
                report (line, installed);
            else
                say (std::cerr, "Update cancelled. Nothing was changed.");

            return exitStatusFor (signal);
        }

        if (kelvoStoppedIt)
        {
            sayKelvoIsRunning();
            return kelvoIsRunning;
        }

        if (result.failed())
        {
            say (std::cerr, result.getErrorMessage() + "\nYour current Kelvo is unchanged.");
            return failed;
        }

        report (line, installed);
        return succeeded;
    }

    int failWith (ProgressLine& progress, const juce::String& why)
    {
        progress.end();
        say (std::cerr, why);
        return failed;
    }
} // namespace

int checkFromTerminal (const CommandLine& line, const juce::File& installRoot)
{
    // A check changes nothing, and Ctrl+C ends it at once, but for this step:
    // it may finish or undo an update that was cut short.
    holdSignalsDuring ([&] { tidyUpAfterUpdate (installRoot, defaultLayout()); });
    const auto installedVersion = installedVersionIn (installRoot);
    const auto check = reportOf (lookUp (installRoot, installedVersion), installRoot, installedVersion);
    printCheck (line, check);
    return exitStatusOf (check);
}

int updateFromTerminal (const CommandLine& line, const juce::File& installRoot)
{
    noteCancelSignals();
    ProgressLine progress (std::cerr, progressStyleForStandardError (line.verbosity), standardErrorColumns());
    progress.step ("Asking GitHub for the latest Kelvo...");
    tidyUpAfterUpdate (installRoot, defaultLayout());
    const auto installedVersion = installedVersionIn (installRoot);
    const auto found = lookUp (installRoot, installedVersion);

    if (const auto signal = cancelSignal(); signal != 0)
    {
        progress.end();
        say (std::cerr, "Update cancelled. Nothing was changed.");
        return exitStatusFor (signal);
    }

    if (found.result.failed())
        return failWith (progress, found.result.getErrorMessage());

    switch (found.plan.offer)
    {
        case UpdateOffer::noInstallation: return failWith (progress, noInstallationIn (installRoot));
        case UpdateOffer::pageOnly:       return failWith (progress, found.plan.why);
        case UpdateOffer::upToDate:
            progress.end();
            report (line, "Kelvo " + installedVersion + " is up to date.");
            return succeeded;
        case UpdateOffer::update:
            break;
    }

    const auto& version = found.release.version;
    return installFromTerminal (line, installRoot, progress, version, { "Updating to Kelvo " + version, downloadingText },
                                [&] (const UpdateProgress& report)
    {
        return updateInstallation (found.release, installedVersion, installRoot, defaultLayout(), report).result;
    });
}

int goBackFromTerminal (const CommandLine& line, const juce::File& installRoot)
{
    noteCancelSignals();
    ProgressLine progress (std::cerr, progressStyleForStandardError (line.verbosity), standardErrorColumns());
    tidyUpAfterUpdate (installRoot, defaultLayout());
    const auto installedVersion = installedVersionIn (installRoot);
    const auto wayBack = wayBackFor (installRoot, defaultLayout(), installedVersion);

    if (! wayBack.has_value())
        return failWith (progress, "There is no earlier version to go back to.");

    return installFromTerminal (line, installRoot, progress, *wayBack, { "Going back to Kelvo " + *wayBack },
                                [&] (const UpdateProgress& report)
    {
        return goBackTo (*wayBack, installedVersion, kelvoRepository, installRoot, defaultLayout(), report);
    });
}

int runWithoutWindow (const CommandLine& line)
{
    // As the window does, one patcher per user: a window or another command
    // may be changing the same installation. Without a lock (an unusable
    // settings folder) it runs all the same.
    if (holdInstanceLock() == InstanceLock::heldByAnother)
    {
        const juce::String why { "Kelvo Patcher is already running." };

        if (line.request == Request::check && line.output == Output::json)
            say (std::cout, toJson ({ KELVO_VERSION, {}, false, {}, {}, {}, {}, false, why }));
        else
            say (std::cerr, why);

        return failed;
    }

    const auto installRoot = line.installRoot.value_or (findInstall());

    switch (line.request)
    {
        case Request::check:  return checkFromTerminal (line, installRoot);
        case Request::update: return updateFromTerminal (line, installRoot);
        case Request::goBack: return goBackFromTerminal (line, installRoot);
        case Request::openWindow:
        case Request::showVersion:
        case Request::showHelp:
            break;
    }

    return failed;
}

} // namespace kelvo::patcher
