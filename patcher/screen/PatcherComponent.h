#pragma once

// Kelvo Patcher's screen: it checks for a newer Kelvo, offers it, and runs the
// update, showing where each step is.
//
// Everything runs on JUCE's message thread except the slow work (lookup and
// the engine's plan for the release found, download, checksum, unpacking or
// applying a delta, installation), which runs on one short-lived thread per
// task and posts its outcome back. Posted messages carry a SafePointer to the
// screen and do nothing once the screen is gone. The only state shared
// between threads is the update's atomic cancel flag (the engine counts its
// own installation steps, which quitting waits for: InstallSteps.h).

#include "ProgressText.h"
#include "ReleaseHistory.h"
#include "StartedBy.h"
#include "Updater.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelvo::notes { struct FormattedNotes; }

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace kelvo::patcher
{

/** Asks the running application to quit, as its window's close button does;
    nothing when there is none. Message thread. */
void requestQuit();

/** The screen of the installation in `installRoot` (the empty File: none).
    Opening it tidies up what an earlier update left, when the folder is an
    installation or one an update cut short, and starts the first check. Its
    controls carry the component IDs "title", "message", "notes",
    "notes-link" (the line under the notes that opens the release page),
    "progress", "primary", "secondary" and "back" (going back to the
    version the installation had before its last update). Message thread
    only. */
class PatcherComponent : public juce::Component
{
public:
    PatcherComponent (const juce::File& installRoot, StartedBy startedBy);
    ~PatcherComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Return presses the primary button and Escape the secondary one, when
        shown, as in any desktop dialog; the buttons never take the focus. */
    bool keyPressed (const juce::KeyPress& key) override;

    /** Whether a check first tidies up after an earlier update (see tidyUpAfterUpdate). */
    enum class Tidy { no, first };

    /** Asks for the latest release and shows what it found, as the engine
        plans an update to it (planUpdate). With Tidy::first it first
        finishes or cleans up after an earlier update, on the same worker
        thread: that may move and delete whole folders, and the window must
        not wait for it. */
    void check (Tidy tidy = Tidy::no);

    /** Updates the installation to the release the last check found (from
        the delta for the installed version when one is published and fits,
        else from the archive: updateInstallation), with a Cancel button while
        it runs. */
    void update();

    /** Installs again the version the installation had before its last update
        (goBackTo), when the screen offers it ("Go back to <version>"), with a
        Cancel button while it runs. */
    void goBack();

    /** Shows `title`, and `message` in `colour`. */
    void showMessage (const juce::String& title, const juce::String& message, juce::Colour colour);

    /** Gives each button its text and action; a button without text is
        hidden. The "Go back" button is hidden too: the states that offer it
        show it afterwards. */
    void setButtons (const juce::String& primaryText, std::function<void()> primaryAction,
                     const juce::String& secondaryText, std::function<void()> secondaryAction);

private:
    // The states the screen shows.
    void showCheckFailed (const juce::String& why);
    void showReleasePageOnly (const juce::String& why);
    void showOffer (const kelvo::updater::UpdatePlan& plan);
    void showUpToDate();
    void showUpdateFailed (const juce::String& title, const juce::String& why);
    void showInstalled (const juce::String& version);
    void offerWayBack();

    void checkFinished (const juce::Result& result, const kelvo::updater::Release& release,
                        const kelvo::updater::UpdatePlan& plan);
    void showProgress (const juce::String& status, const kelvo::updater::TransferProgress& progress);
    void showTransfer (const kelvo::updater::TransferProgress& progress);
    void showNotes (const kelvo::notes::FormattedNotes& notes);
    void askForNotesSince();
    void showNotesSince (const kelvo::updater::NotesSince& since);
    void startInstalling (const juce::String& title, const juce::String& status);

    // What the update's thread calls with its status and progress: posted to
    // the screen, and dropped once it is gone. The function it returns may be
    // called on any thread.
    std::function<void (const juce::String&, const kelvo::updater::TransferProgress&)> progressReport();
    void updateFinished (const juce::Result& result, const std::optional<juce::String>& wayBackNow);
    void goBackFinished (const juce::Result& result, const juce::String& version);
    void openReleasePage();
    void openKelvo();

    // Runs `work` on a thread of its own and hands its value to `done` on the
    // message thread, unless the screen has been deleted in the meantime.
    template <typename Work, typename Done>
    void inBackground (Work work, Done done)
    {
        juce::Component::SafePointer<PatcherComponent> alive (this);

        juce::Thread::launch ([work, done, alive]
        {
            auto value = work();

            juce::MessageManager::callAsync ([done, alive, value]
            {
                if (alive != nullptr)
                    done (value);
            });
        });
    }

    juce::File installRoot;
    StartedBy startedBy;
    juce::String currentVersion;
    kelvo::updater::Release latest;
    std::optional<juce::String> wayBack; // the version to offer going back to
    int checkNumber = 0;                 // which check a late list of notes belongs to
    std::shared_ptr<std::atomic<bool>> cancelled { std::make_shared<std::atomic<bool>> (false) };
    double progressValue = 0.0;

    // The file being downloaded: what its rate and time left are reckoned from.
    kelvo::updater::TransferMeter transferMeter;

    juce::Label titleLabel;
    juce::Label messageLabel;
    juce::TextEditor notesEditor;
    juce::HyperlinkButton notesLink;
    juce::ProgressBar progressBar { progressValue };
    juce::TextButton primaryButton;
    juce::TextButton secondaryButton;
    juce::TextButton backButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatcherComponent)
};

} // namespace kelvo::patcher
