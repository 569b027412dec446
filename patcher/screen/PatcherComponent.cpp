/*
 * Drives the patcher's one window through checking, offering, installing and going back. Each step
 * shows a message and sets the two buttons, then hands its slow work to inBackground with copies
 * of the release, version and root, and a finishing method reads the result and picks the next
 * screen. checkNumber ties late release-notes answers to the check that asked for them. The shared
 * cancelled flag is read by the worker's progress callback, set by Cancel and by destruction, and
 * cleared when installing starts. wayBack holds the version the installation may return to and
 * decides whether the back button shows.
 */
#include "PatcherComponent.h"
#include "KelvoVersion.h"
#include "Look.h"
#include "NotesView.h"
#include "OtherPrograms.h"
#include "ReleaseNotes.h"

#include <utility>

namespace kelvo::patcher
{

using namespace kelvo::updater;

namespace
{
    // Built once from kelvoRepository and passed to every lookup: fetchLatest, fetchNotesSince and
    // goBackTo.
    const juce::String repository { kelvoRepository };

    // What the update's thread works with: copies taken on the message thread.
    struct UpdateJob
    {
        Release release;
        juce::String installedVersion;
        juce::File installRoot;
        // The same flag the component holds, not a copy of its value: Cancel and the destructor
        // set it, and the worker's progress callback reads it.
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    using Report = std::function<void (const juce::String& status, const TransferProgress& progress)>;

    // The engine's progress callback on the update's thread: texts always go
    // through, bare progress at most every 80 ms; false once cancelled.
    UpdateProgress throttled (const Report& report, std::shared_ptr<std::atomic<bool>> cancelled)
    {
        // lastReport lives in the lambda, so each throttled callback keeps its own clock, and the
        // unsigned subtraction stays right when the millisecond counter wraps. Example: after a
        // report at 1000 ms, bare progress at 1050 ms is dropped and at 1090 ms is sent, since 90
        // > 80.
        return [report, cancelled, lastReport = juce::uint32 (0)] (const juce::String& status, const TransferProgress& progress) mutable
        {
            if (status.isNotEmpty() || juce::Time::getMillisecondCounter() - lastReport > 80)
            {
                lastReport = juce::Time::getMillisecondCounter();
                report (status, progress);
            }

            // Checked on every call, reported or not, so a cancel is seen at the engine's next
            // progress step.
            return ! cancelled->load();
        };
    }

    // Runs on the update's thread: the engine's whole update, and the way
    // back it leaves.
    UpdateOutcome runUpdate (const UpdateJob& job, const Report& report)
    {
        return updateInstallation (job.release, job.installedVersion, job.installRoot, defaultLayout(),
                                   throttled (report, job.cancelled));
    }

    // Runs on the update's thread: the way back to `version`.
    juce::Result runGoBack (const UpdateJob& job, const juce::String& version, const Report& report)
    {
        return goBackTo (version, job.installedVersion, repository, job.installRoot, defaultLayout(),
                         throttled (report, job.cancelled));
    }

    // What a check found: the lookup's result and release, what updating to
    // that release would do, and the version the installation may go back to.
    struct Found
    {
        juce::Result result;
        Release release;
        UpdatePlan plan;
        std::optional<juce::String> wayBack;
    };

    // Runs on the check's thread. With Tidy::first, what an earlier update
    // left is dealt with first, as an installation step that quitting waits
    // for; the check then finds a cut-short installation whole.
    Found runCheck (PatcherComponent::Tidy tidy, const juce::File& installRoot, const juce::String& installedVersion)
    {
        if (tidy == PatcherComponent::Tidy::first)
            tidyUpAfterUpdate (installRoot, defaultLayout());

        // The plan stays empty unless the lookup succeeded; checkFinished reads it only then.
        Found found { juce::Result::ok(), {}, {}, {} };
        found.result = fetchLatest (found.release, repository);

        if (found.result.wasOk())
            found.plan = planUpdate (found.release, installedVersion, installRoot, defaultLayout());

        // Asked whether or not the lookup worked, so a failed check can still offer the way back
        // (showCheckFailed calls offerWayBack).
        found.wayBack = wayBackFor (installRoot, defaultLayout(), installedVersion);
        return found;
    }

    // Code is a cooler shade of the text, apart from the accent of links.
    kelvo::notes::NotesStyle notesStyle()
    {
        return { colours::text, juce::Colour (0xFFB4C8DA), colours::accent, 12.5f };
    }
} // namespace

void requestQuit()
{
    // Does nothing when there is no JUCEApplication instance.
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

//==============================================================================
PatcherComponent::PatcherComponent (const juce::File& root, StartedBy starter)
    : installRoot (root), startedBy (starter), currentVersion (KELVO_VERSION)
{
    // The names by which tests find each control, whatever the order of the children.
    titleLabel.setComponentID ("title");
    messageLabel.setComponentID ("message");
    notesEditor.setComponentID ("notes");
    progressBar.setComponentID ("progress");
    primaryButton.setComponentID ("primary");
    secondaryButton.setComponentID ("secondary");
    notesLink.setComponentID ("notes-link");
    backButton.setComponentID ("back");

    titleLabel.setFont (fontOf (17.0f, juce::Font::bold));
    addAndMakeVisible (titleLabel);

    messageLabel.setFont (fontOf (13.5f, juce::Font::plain));
    messageLabel.setJustificationType (juce::Justification::topLeft);
    // A minimum scale of 1 stops the label squashing long messages narrower to fit.
    messageLabel.setMinimumHorizontalScale (1.0f);
    addAndMakeVisible (messageLabel);

    notesEditor.setMultiLine (true, true);
    notesEditor.setReadOnly (true);
    notesEditor.setScrollbarsShown (true);
    notesEditor.setCaretVisible (false);
    notesEditor.setFont (fontOf (12.5f, juce::Font::plain));
    // Hidden until showNotes fills it; check hides it again.
    addChildComponent (notesEditor);

    // Hidden until startInstalling; the layout gives it room only while visible.
    addChildComponent (progressBar);

    // A line under the notes, shown when they may not reach back to the
    // installed version; it opens the release page (never a URL of its own).
    notesLink.setButtonText ("See the notes of every release on the release page");
    notesLink.setFont (fontOf (12.5f, juce::Font::plain), false, juce::Justification::centredLeft);
    notesLink.setColour (juce::HyperlinkButton::textColourId, colours::accent);
    notesLink.setWantsKeyboardFocus (false);
    notesLink.onClick = [this] { openReleasePage(); };
    addChildComponent (notesLink);

    // Buttons never take keyboard focus, so no focused button handles a key itself: Return and
    // Escape fall to keyPressed below.
    for (auto* button : { &primaryButton, &secondaryButton })
    {
        button->setWantsKeyboardFocus (false);
        addAndMakeVisible (*button);
    }

    backButton.setWantsKeyboardFocus (false);
    backButton.onClick = [this] { goBack(); };
    addChildComponent (backButton);

    // The toggle state is what the look draws in the accent colour.
    primaryButton.setToggleState (true, juce::dontSendNotification);
    // Clicks then leave it on, so it keeps the accent colour.
    primaryButton.setClickingTogglesState (false);

    setSize (520, 360);
    // The first check also tidies what an earlier update left, before looking up the latest
    // release.
    check (Tidy::first);
}

PatcherComponent::~PatcherComponent()
{
    // Stops work still running for this screen: its progress callback returns false from the next
    // call on.
    cancelled->store (true);
}

void PatcherComponent::paint (juce::Graphics& g)
{
    g.fillAll (colours::window);
}

void PatcherComponent::resized()
{
    // Example at the initial 520 by 360: a 480 by 320 area; title 26, gap 6, button row 30 (Close
    // 110 at the right, gap 8, primary 150, back 160 at the left), gap 14, message 54, gap 6,
    // leaving 184 pixels of notes, 162 with the progress bar and 22 less again with the link.
    auto area = getLocalBounds().reduced (20);

    titleLabel.setBounds (area.removeFromTop (26));
    area.removeFromTop (6);

    auto row = area.removeFromBottom (30);
    secondaryButton.setBounds (row.removeFromRight (110));
    row.removeFromRight (8);
    primaryButton.setBounds (row.removeFromRight (150));
    backButton.setBounds (row.removeFromLeft (160));
    area.removeFromBottom (14);

    messageLabel.setBounds (area.removeFromTop (54));

    // A hidden bar takes no room; showMessage calls resized, so the notes grow back once the bar
    // is hidden.
    if (progressBar.isVisible())
        progressBar.setBounds (area.removeFromTop (22));

    area.removeFromTop (6);
    // A zero-height slice when the link is hidden, so the notes reach the bottom.
    notesLink.setBounds (area.removeFromBottom (notesLink.isVisible() ? 22 : 0));
    notesEditor.setBounds (area);
}

bool PatcherComponent::keyPressed (const juce::KeyPress& key)
{
    auto* button = key == juce::KeyPress (juce::KeyPress::returnKey)   ? &primaryButton
                 : key == juce::KeyPress (juce::KeyPress::escapeKey) ? &secondaryButton
                                                                     : nullptr;

    // Returning false lets keys for hidden buttons, or buttons without an action, go on to other
    // handlers.
    if (button == nullptr || ! button->isVisible() || ! button->onClick)
        return false;

    // Run at once rather than posted, so that a second press finds the
    // state that the first one made. A copy, since the action may replace
    // the button's own ("Try again" does).
    const auto action = button->onClick;
    action();
    return true;
}

void PatcherComponent::showMessage (const juce::String& title, const juce::String& message, juce::Colour colour)
{
    titleLabel.setText (title, juce::dontSendNotification);
    messageLabel.setText (message, juce::dontSendNotification);
    messageLabel.setColour (juce::Label::textColourId, colour);
    // Laid out again because callers change which controls are visible around this call.
    resized();
}

void PatcherComponent::setButtons (const juce::String& primaryText, std::function<void()> primaryAction,
                                   const juce::String& secondaryText, std::function<void()> secondaryAction)
{
    primaryButton.setButtonText (primaryText);
    primaryButton.onClick = std::move (primaryAction);
    // Empty text hides the button, which also keeps keyPressed from firing it.
    primaryButton.setVisible (primaryText.isNotEmpty());

    secondaryButton.setButtonText (secondaryText);
    secondaryButton.onClick = std::move (secondaryAction);
    secondaryButton.setVisible (secondaryText.isNotEmpty());

    // Every screen starts without the back button; offerWayBack, called after setButtons, shows it
    // again when a way back exists.
    backButton.setVisible (false);
}

//==============================================================================
void PatcherComponent::check (Tidy tidy)
{
    // A new number drops notes from an earlier check that arrive late (askForNotesSince compares
    // it).
    ++checkNumber;
    progressBar.setVisible (false);
    notesEditor.setVisible (false);
    notesLink.setVisible (false);
    showMessage ("Checking for updates", "Asking GitHub for the latest Kelvo...", colours::text);
    setButtons ({}, {}, "Close", requestQuit);

    // The work lambda holds copies of the root and version and never this; only the result lambda
    // touches the component, storing wayBack before checkFinished reaches the offer screens that
    // read it.
    inBackground ([tidy, root = installRoot, installed = currentVersion] { return runCheck (tidy, root, installed); },
                  [this] (Found found)
                  {
                      wayBack = found.wayBack;
                      checkFinished (found.result, found.release, found.plan);
                  });
}

void PatcherComponent::startInstalling (const juce::String& title, const juce::String& status)
{
    progressValue = 0.0;
    transferMeter.reset();
    progressBar.setPercentageDisplay (true);
    progressBar.setVisible (true);
    showMessage (title, status, colours::text);
    setButtons ({}, {}, "Cancel", [this] { cancelled->store (true); });
    // Cleared for each run, so showUpdateFailed's cancelled message only follows a Cancel pressed
    // during this one.
    cancelled->store (false);
}

std::function<void (const juce::String&, const TransferProgress&)> PatcherComponent::progressReport()
{
    // A SafePointer, since the posted calls may arrive after the screen is gone; they then do
    // nothing.
    juce::Component::SafePointer<PatcherComponent> alive (this);

    return [alive] (const juce::String& status, const TransferProgress& progress)
    {
        // Posted to the message thread with status and progress captured by value, since the
        // callback's parameters are references that end with the call.
        juce::MessageManager::callAsync ([alive, status, progress]
        {
            if (auto* screen = alive.getComponent())
                screen->showProgress (status, progress);
        });
    };
}

void PatcherComponent::update()
{
    startInstalling ("Updating to Kelvo " + latest.version, "Downloading...");
    const auto report = progressReport();

    // The job copies latest, currentVersion and installRoot, so the worker sees no later change to
    // the component; it shares only the cancelled flag.
    inBackground ([job = UpdateJob { latest, currentVersion, installRoot, cancelled }, report] { return runUpdate (job, report); },
                  [this] (UpdateOutcome outcome) { updateFinished (outcome.result, outcome.wayBack); });
}

void PatcherComponent::goBack()
{
    // Nothing to do without a recorded version to return to.
    if (! wayBack.has_value())
        return;

    const auto version = *wayBack;
    ++checkNumber; // a list of newer releases' notes still on its way no longer belongs here
    startInstalling ("Going back to Kelvo " + version, "Asking GitHub for Kelvo " + version + "...");
    notesLink.setVisible (false);
    const auto report = progressReport();

    // No release is fetched beforehand: goBackTo looks the version up itself, so the job's release
    // stays empty and runGoBack never reads it.
    inBackground ([job = UpdateJob { {}, currentVersion, installRoot, cancelled }, version, report] { return runGoBack (job, version, report); },
                  [this, version] (juce::Result result) { goBackFinished (result, version); });
}

void PatcherComponent::showNotes (const kelvo::notes::FormattedNotes& notes)
{
    kelvo::notes::showFormatted (notesEditor, notes);
    notesEditor.setVisible (true);
}

void PatcherComponent::askForNotesSince()
{
    // The check that asked; a later check or goBack bumps checkNumber, and the answer is then
    // dropped.
    const auto number = checkNumber;

    inBackground ([offered = latest, installed = currentVersion] { return fetchNotesSince (offered, installed, repository); },
                  [this, number] (NotesSince since)
                  {
                      if (number == checkNumber)
                          showNotesSince (since);
                  });
}

void PatcherComponent::showNotesSince (const NotesSince& since)
{
    // Anything short of NotesCoverage::whole counts as incomplete and may show the link.
    auto incomplete = since.coverage != NotesCoverage::whole;

    // Without a list the latest release's notes stay as they are shown.
    if (since.coverage != NotesCoverage::unavailable)
    {
        std::vector<kelvo::notes::TitledNotes> releases;

        for (const auto& release : since.releases)
            releases.push_back ({ "Kelvo " + release.version, kelvo::notes::dateText (release.date), release.notes });

        const auto formatted = kelvo::notes::formatVersions (releases, notesStyle());
        // Also incomplete when the formatter shows fewer releases than it was given, for example 3
        // of 5.
        incomplete = incomplete || formatted.shown < releases.size();
        showNotes (formatted.notes);
    }

    // Shown only when some notes are missing and the page address passes canOpenInBrowser, since
    // the link opens that page.
    notesLink.setVisible (incomplete && canOpenInBrowser (latest.pageUrl));
    resized();
}

void PatcherComponent::checkFinished (const juce::Result& result, const Release& release, const UpdatePlan& plan)
{
    // Stored before the failure test, so latest always holds the last lookup's release.
    latest = release;

    if (result.failed())
        return showCheckFailed (result.getErrorMessage());

    // The latest release's notes show first, with a placeholder when they are empty;
    // askForNotesSince may replace them with every release since the installed one.
    showNotes (kelvo::notes::formatNotes (latest.notes.isNotEmpty() ? latest.notes : juce::String ("(No release notes.)"),
                                          notesStyle()));

    switch (plan.offer)
    {
        case UpdateOffer::noInstallation:
            return showReleasePageOnly ("The patcher couldn't find a Kelvo installation to update. It needs to stay next to Kelvo "
                                        "(inside Kelvo.app on the Mac). You can download the release from its page instead.");
        case UpdateOffer::upToDate:
            return showUpToDate();
        // A release that could not be installed here is not offered; its page still is.
        case UpdateOffer::pageOnly:
            return showReleasePageOnly (plan.why);
        case UpdateOffer::update:
            break;
    }

    // Only an offered update fetches the notes since the installed version.
    showOffer (plan);
    askForNotesSince();
}

void PatcherComponent::showCheckFailed (const juce::String& why)
{
    showMessage ("Couldn't check for updates", why, colours::error);
    setButtons ("Try again", [this] { check(); }, "Close", requestQuit);
    offerWayBack();
}

void PatcherComponent::showReleasePageOnly (const juce::String& why)
{
    showMessage ("Kelvo " + latest.version + " is available", why, colours::error);
    setButtons ("Open release page", [this] { openReleasePage(); }, "Close", requestQuit);
}

void PatcherComponent::showOffer (const UpdatePlan& plan)
{
    // No size in the text when the plan gives none: a downloadSize of 0 leaves out the
    // parentheses.
    const auto sizePart = plan.downloadSize > 0 ? " (" + sizeText (plan.downloadSize) + ")"
                                                : juce::String();

    showMessage ("Kelvo " + latest.version + " is available",
                 "You have " + currentVersion + ". Updating downloads " + plan.downloadName + sizePart
                     + " and replaces " + installRoot.getFullPathName()
                     + ". Your projects, settings and plug-ins aren't touched.",
                 colours::text);
    setButtons ("Update to " + latest.version, [this] { update(); }, "Not now", requestQuit);
    offerWayBack();
}

void PatcherComponent::showUpToDate()
{
    showMessage ("Kelvo is up to date", "You have Kelvo " + currentVersion + ", the latest version.", colours::text);
    setButtons ({}, {}, "Close", requestQuit);
    offerWayBack();
}

void PatcherComponent::offerWayBack()
{
    if (! wayBack.has_value())
        return;

    backButton.setButtonText ("Go back to " + *wayBack);
    backButton.setVisible (true);
}

void PatcherComponent::showProgress (const juce::String& status, const TransferProgress& progress)
{
    progressValue = progress.fraction;
    showTransfer (progress);

    if (status.isNotEmpty())
        messageLabel.setText (status, juce::dontSendNotification);
}

void PatcherComponent::showTransfer (const TransferProgress& progress)
{
    // Without a known total the bar falls back to its percentage and carries no description for
    // screen readers.
    if (progress.bytesTotal <= 0)
    {
        progressBar.setPercentageDisplay (true);
        progressBar.setDescription ({});
        return;
    }

    // transferMeter, reset by startInstalling, turns the bytes and the current millisecond count
    // into the bar's text, which replaces the percentage.
    const auto text = transferMeter.describe (progress.bytesDone, progress.bytesTotal, juce::Time::getMillisecondCounter());

    // Screen readers hear what the bar shows.
    progressBar.setTextToDisplay (text);
    progressBar.setDescription (text);
}

void PatcherComponent::updateFinished (const juce::Result& result, const std::optional<juce::String>& wayBackNow)
{
    progressBar.setVisible (false);
    // Taken from the outcome whether or not the update worked, so the failure screen offers the
    // way back the engine reported.
    wayBack = wayBackNow;

    if (result.failed())
        return showUpdateFailed ("The update didn't work", result.getErrorMessage());

    // The installation now holds latest, so a later check compares against it.
    currentVersion = latest.version;
    showInstalled (latest.version);
}

void PatcherComponent::goBackFinished (const juce::Result& result, const juce::String& version)
{
    progressBar.setVisible (false);

    if (result.failed())
        return showUpdateFailed ("Going back didn't work", result.getErrorMessage());

    // The record is gone with the older version in place: no way "back" to the newer one.
    currentVersion = version;
    wayBack.reset();
    showInstalled (version);
}

void PatcherComponent::showUpdateFailed (const juce::String& title, const juce::String& why)
{
    // The cancelled flag tells a Cancel apart from a real failure.
    if (cancelled->load())
        showMessage ("Update cancelled", "Nothing was changed.", colours::text);
    else
        showMessage (title, why + "\nYour current Kelvo is unchanged.", colours::error);

    setButtons ("Try again", [this] { check(); }, "Close", requestQuit);
    offerWayBack();
}

void PatcherComponent::showInstalled (const juce::String& version)
{
    // When Kelvo started the patcher, only Close is offered; otherwise the screen also offers to
    // open Kelvo.
    const auto fromKelvo = startedBy == StartedBy::kelvo;

    showMessage ("Kelvo " + version + " is installed",
                 fromKelvo ? "Quit Kelvo and open it again to start using the new version."
                           : "If Kelvo is open, quit it and open it again to start using the new version.",
                 colours::text);

    if (fromKelvo)
        setButtons ({}, {}, "Close", requestQuit);
    else
        setButtons ("Open Kelvo", [this] { openKelvo(); }, "Close", requestQuit);

    offerWayBack();
}

void PatcherComponent::openReleasePage()
{
    // Does nothing when the page address fails canOpenInBrowser.
    if (canOpenInBrowser (latest.pageUrl))
        juce::URL (latest.pageUrl).launchInDefaultBrowser();
}

void PatcherComponent::openKelvo()
{
    // Started from the file named Kelvo in the installation root, then the patcher quits whether
    // or not the start worked.
    startDetached (installRoot.getChildFile ("Kelvo"));
    requestQuit();
}

} // namespace kelvo::patcher
