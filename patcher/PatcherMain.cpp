// Kelvo Patcher: one window that checks for a newer Kelvo and installs it.
//
// Everything runs on JUCE's message thread except the slow work (lookup,
// download, checksum, unpacking, installation), which runs on one short-lived
// thread per task and posts its outcome back. Posted messages carry a
// SafePointer to the screen and do nothing once the screen is gone. The only
// state shared between threads is the update's atomic cancel flag and the
// process-wide count of installation steps that quitting waits for.

#include "KelvoVersion.h"
#include "ReleaseNotes.h"
#include "Updater.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <utility>

#include <dlfcn.h>
#include <unistd.h>

namespace
{

using namespace kelvo::updater;

namespace colours
{
    const juce::Colour window   { 0xFF2B2B2B };
    const juce::Colour panel    { 0xFF333333 };
    const juce::Colour control  { 0xFF4A4A4A };
    const juce::Colour border   { 0xFF1D1D1D };
    const juce::Colour text     { 0xFFDADADA };
    const juce::Colour textDark { 0xFF1E1E1E };
    const juce::Colour accent   { 0xFFE9A23B };
    const juce::Colour error    { 0xFFDB4B40 };
} // namespace colours

const juce::String ownVersion { KELVO_VERSION };
const juce::String repository { "quenbury/kelvo" };

juce::Font fontOf (float height, int style)
{
   #if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height, style));
   #else
    return juce::Font (height, style);
   #endif
}

//==============================================================================
// Quitting must never cut an installation in half. The installation step
// counts itself here while it runs; the application's shutdown raises
// `quitting` and waits until the count is back to zero. A step that would start
// after that refuses to. Both sides store first and load second (sequentially
// consistent), so at least one of them sees the other: either the step sees
// `quitting` and never starts, or the shutdown sees the step and waits for it.

std::atomic<int> runningInstallSteps { 0 };
std::atomic<bool> quitting { false };

template <typename Step>
juce::Result runToCompletion (Step&& step)
{
    ++runningInstallSteps;

    if (quitting.load())
    {
        --runningInstallSteps;
        return juce::Result::fail ("Cancelled.");
    }

    auto result = step();
    --runningInstallSteps;
    return result;
}

void waitForInstallSteps()
{
    quitting.store (true);

    while (runningInstallSteps.load() > 0)
        juce::Thread::sleep (5);
}

//==============================================================================
class Look : public juce::LookAndFeel_V4
{
public:
    Look()
    {
        setColour (juce::ResizableWindow::backgroundColourId, colours::window);
        setColour (juce::TextButton::buttonColourId, colours::control);
        setColour (juce::TextButton::buttonOnColourId, colours::accent);
        setColour (juce::TextButton::textColourOffId, colours::text);
        setColour (juce::TextButton::textColourOnId, colours::textDark);
        setColour (juce::ComboBox::outlineColourId, colours::border);
        setColour (juce::TextEditor::backgroundColourId, colours::panel);
        setColour (juce::TextEditor::textColourId, colours::text);
        setColour (juce::TextEditor::outlineColourId, colours::border);
        setColour (juce::TextEditor::focusedOutlineColourId, colours::border);
        setColour (juce::ProgressBar::backgroundColourId, colours::panel);
        setColour (juce::ProgressBar::foregroundColourId, colours::accent);
        setColour (juce::Label::textColourId, colours::text);
        setColour (juce::ScrollBar::thumbColourId, colours::control);
    }

    ~Look() override = default;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool isMouseOver, bool isButtonDown) override
    {
        auto bounds = button.getLocalBounds().toFloat();
        const juce::Rectangle<float> shape (bounds.getX() + 0.5f, bounds.getY() + 0.5f,
                                            juce::jmax (0.0f, bounds.getWidth() - 1.0f),
                                            juce::jmax (0.0f, bounds.getHeight() - 1.0f));

        auto colour = button.getToggleState() ? findColour (juce::TextButton::buttonOnColourId)
                                              : backgroundColour;

        if (! button.isEnabled())
            colour = colour.withAlpha (0.4f);
        else if (isButtonDown)
            colour = colour.darker (0.15f);
        else if (isMouseOver)
            colour = colour.brighter (0.08f);

        g.setColour (colour);
        g.fillRoundedRectangle (shape, 3.0f);
        g.setColour (colours::border);
        g.drawRoundedRectangle (shape, 3.0f, 1.0f);
    }
};

//==============================================================================
// What the update's thread works with: copies taken on the message thread.
struct UpdateJob
{
    Release release;
    juce::File installRoot, staging, archive, unpacked;
    Layout layout = Layout::folder;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

using Report = std::function<void (const juce::String& status, double fraction)>;

// Runs on the update's thread. Each step runs only when every step before it
// succeeded; the result is the first failure or the last success.
juce::Result runUpdate (const UpdateJob& job, const Report& report)
{
    job.staging.deleteRecursively (false);

    if (job.staging.createDirectory().failed())
        return juce::Result::fail ("Couldn't write next to " + job.installRoot.getFullPathName()
                                   + ". Check that you can write to that folder.");

    juce::uint32 lastReport = 0;
    const auto cancelled = job.cancelled;

    auto result = download (job.release, job.archive, [&lastReport, &report, cancelled] (double fraction)
    {
        if (juce::Time::getMillisecondCounter() - lastReport > 80)
        {
            lastReport = juce::Time::getMillisecondCounter();
            report ({}, fraction * 0.85);
        }

        return ! cancelled->load();
    });

    if (result.wasOk())
    {
        report ("Checking the download...", 0.87);
        result = verify (job.release, job.archive);
    }

    if (result.wasOk())
    {
        report ("Unpacking...", 0.9);
        result = unpack (job.archive, job.unpacked);
    }

    if (result.wasOk())
    {
        report ("Installing...", 0.97);
        result = runToCompletion ([&job] { return install (job.unpacked, job.installRoot, job.layout); });
    }

    job.staging.deleteRecursively (false);
    return result;
}

// JUCE opens a page through `sh -c` with the address in double quotes, where
// "$", "`", "\\" and '"' still act. The address comes from the release host,
// so only a plain web address is handed on.
bool canOpenInBrowser (const juce::String& address)
{
    return (address.startsWithIgnoreCase ("https://") || address.startsWithIgnoreCase ("http://"))
           && ! address.containsAnyOf ("\"$`\\\n\r");
}

// Starts a program on its own, as File::startAsProcess does, but without a
// shell in between: that one escapes only the spaces of the path, so a folder
// such as "Kelvo (2)" would not start.
bool startDetached (const juce::File& program)
{
    const auto path = program.getFullPathName().toStdString();
    const auto pid = ::fork();

    if (pid == 0)
    {
        ::setsid();
        ::execl (path.c_str(), path.c_str(), static_cast<char*> (nullptr));
        ::_exit (127);
    }

    return pid > 0;
}

// The archive is stored under the asset's published name; a name that carries
// a path separator must not place it outside the staging folder.
juce::String archiveFileName (const juce::String& assetName)
{
    return assetName.removeCharacters ("/\\");
}

//==============================================================================
class PatcherComponent : public juce::Component
{
public:
    PatcherComponent (const juce::File& root, bool startedByKelvo)
        : installRoot (root), fromKelvo (startedByKelvo)
    {
        // The names by which tests find each control, whatever the order of the children.
        titleLabel.setComponentID ("title");
        messageLabel.setComponentID ("message");
        notesEditor.setComponentID ("notes");
        progressBar.setComponentID ("progress");
        primaryButton.setComponentID ("primary");
        secondaryButton.setComponentID ("secondary");

        titleLabel.setFont (fontOf (17.0f, juce::Font::bold));
        addAndMakeVisible (titleLabel);

        messageLabel.setFont (fontOf (13.5f, juce::Font::plain));
        messageLabel.setJustificationType (juce::Justification::topLeft);
        messageLabel.setMinimumHorizontalScale (1.0f);
        addAndMakeVisible (messageLabel);

        notesEditor.setMultiLine (true, true);
        notesEditor.setReadOnly (true);
        notesEditor.setScrollbarsShown (true);
        notesEditor.setCaretVisible (false);
        notesEditor.setFont (fontOf (12.5f, juce::Font::plain));
        addChildComponent (notesEditor);

        addChildComponent (progressBar);

        for (auto* button : { &primaryButton, &secondaryButton })
        {
            button->setWantsKeyboardFocus (false);
            addAndMakeVisible (*button);
        }

        // The toggle state is what the look draws in the accent colour.
        primaryButton.setToggleState (true, juce::dontSendNotification);
        primaryButton.setClickingTogglesState (false);

        // Only an installation is tidied up, or one that an update cut short
        // and left a record to finish it by (its "Kelvo" may be moved aside);
        // the check then finds it whole. In any other folder a "*.old" entry
        // is not ours to delete: a folder named by hand may hold the user's own.
        if (isInstall (installRoot, defaultLayout()) || hasUnfinishedInstall (installRoot, defaultLayout()))
            cleanUpOldFiles (installRoot, defaultLayout());

        setSize (520, 360);
        check();
    }

    ~PatcherComponent() override
    {
        cancelled->store (true);
    }

    static void quit()
    {
        if (auto* app = juce::JUCEApplication::getInstance())
            app->systemRequestedQuit();
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (colours::window);
    }

    void resized() override
    {
        auto area = getLocalBounds().reduced (20);

        titleLabel.setBounds (area.removeFromTop (26));
        area.removeFromTop (6);

        auto row = area.removeFromBottom (30);
        secondaryButton.setBounds (row.removeFromRight (110));
        row.removeFromRight (8);
        primaryButton.setBounds (row.removeFromRight (150));
        area.removeFromBottom (14);

        messageLabel.setBounds (area.removeFromTop (54));

        if (progressBar.isVisible())
            progressBar.setBounds (area.removeFromTop (22));

        area.removeFromTop (6);
        notesEditor.setBounds (area);
    }

    // Return presses the primary button and Escape the secondary one, when
    // shown, as in any desktop dialog; the buttons never take the focus.
    bool keyPressed (const juce::KeyPress& key) override
    {
        auto* button = key == juce::KeyPress (juce::KeyPress::returnKey)   ? &primaryButton
                     : key == juce::KeyPress (juce::KeyPress::escapeKey) ? &secondaryButton
                                                                         : nullptr;

        if (button == nullptr || ! button->isVisible() || ! button->onClick)
            return false;

        // Run at once rather than posted, so that a second press finds the
        // state that the first one made. A copy, since the action may replace
        // the button's own ("Try again" does).
        const auto action = button->onClick;
        action();
        return true;
    }

    void showMessage (const juce::String& title, const juce::String& message, juce::Colour colour)
    {
        titleLabel.setText (title, juce::dontSendNotification);
        messageLabel.setText (message, juce::dontSendNotification);
        messageLabel.setColour (juce::Label::textColourId, colour);
        resized();
    }

    void setButtons (const juce::String& primaryText, std::function<void()> primaryAction,
                     const juce::String& secondaryText, std::function<void()> secondaryAction)
    {
        primaryButton.setButtonText (primaryText);
        primaryButton.onClick = std::move (primaryAction);
        primaryButton.setVisible (primaryText.isNotEmpty());

        secondaryButton.setButtonText (secondaryText);
        secondaryButton.onClick = std::move (secondaryAction);
        secondaryButton.setVisible (secondaryText.isNotEmpty());
    }

    //==============================================================================
    void check()
    {
        progressBar.setVisible (false);
        notesEditor.setVisible (false);
        showMessage ("Checking for updates", "Asking GitHub for the latest Kelvo...", colours::text);
        setButtons ({}, {}, "Close", quit);

        inBackground ([]
                      {
                          Release release;
                          auto result = fetchLatest (release, repository);
                          return std::make_pair (result, release);
                      },
                      [this] (std::pair<juce::Result, Release> outcome) { checkFinished (outcome.first, outcome.second); });
    }

    void update()
    {
        progressValue = 0.0;
        progressBar.setVisible (true);
        showMessage ("Updating to Kelvo " + latest.version, "Downloading...", colours::text);
        setButtons ({}, {}, "Cancel", [this] { cancelled->store (true); });
        cancelled->store (false);

        UpdateJob job;
        job.release = latest;
        job.installRoot = installRoot;
        job.layout = defaultLayout();
        job.staging = stagingDirFor (installRoot, job.layout);
        job.archive = job.staging.getChildFile (archiveFileName (latest.assetName));
        job.unpacked = job.staging.getChildFile ("unpacked");
        job.cancelled = cancelled;

        juce::Component::SafePointer<PatcherComponent> alive (this);

        Report report = [alive] (const juce::String& status, double fraction)
        {
            juce::MessageManager::callAsync ([alive, status, fraction]
            {
                if (auto* screen = alive.getComponent())
                    screen->showProgress (status, fraction);
            });
        };

        inBackground ([job, report] { return runUpdate (job, report); },
                      [this] (juce::Result result) { updateFinished (result); });
    }

private:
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

    void checkFinished (const juce::Result& result, const Release& release)
    {
        latest = release;

        if (result.failed())
        {
            showMessage ("Couldn't check for updates", result.getErrorMessage(), colours::error);
            setButtons ("Try again", [this] { check(); }, "Close", quit);
            return;
        }

        // Code is a cooler shade of the text, apart from the accent of links.
        const kelvo::notes::NotesStyle notesStyle { colours::text, juce::Colour (0xFFB4C8DA), colours::accent, 12.5f };
        kelvo::notes::showFormatted (notesEditor, kelvo::notes::formatNotes (latest.notes.isNotEmpty() ? latest.notes
                                                                             : juce::String ("(No release notes.)"),
                                                                             notesStyle));
        notesEditor.setVisible (true);

        if (! isInstall (installRoot, defaultLayout()))
        {
            showMessage ("Kelvo " + latest.version + " is available",
                         "The patcher couldn't find a Kelvo installation to update. It needs to stay next to Kelvo "
                         "(inside Kelvo.app on the Mac). You can download the release from its page instead.",
                         colours::error);
            setButtons ("Open release page", [this] { openReleasePage(); }, "Close", quit);
            return;
        }

        // A release this build would refuse is not offered; its page still is.
        if (const auto signature = checkSignaturePublished (latest);
            signature.failed() && compareVersions (latest.version, currentVersion) > 0)
        {
            showMessage ("Kelvo " + latest.version + " is available", signature.getErrorMessage(), colours::error);
            setButtons ("Open release page", [this] { openReleasePage(); }, "Close", quit);
            return;
        }

        if (compareVersions (latest.version, currentVersion) > 0)
        {
            const auto sizePart = latest.size > 0 ? " (" + juce::File::descriptionOfSizeInBytes (latest.size) + ")"
                                                  : juce::String();

            showMessage ("Kelvo " + latest.version + " is available",
                         "You have " + currentVersion + ". Updating downloads " + latest.assetName + sizePart
                             + " and replaces " + installRoot.getFullPathName()
                             + ". Your projects, settings and plug-ins aren't touched.",
                         colours::text);
            setButtons ("Update to " + latest.version, [this] { update(); }, "Not now", quit);
        }
        else
        {
            showMessage ("Kelvo is up to date", "You have Kelvo " + currentVersion + ", the latest version.",
                         colours::text);
            setButtons ({}, {}, "Close", quit);
        }
    }

    void showProgress (const juce::String& status, double fraction)
    {
        progressValue = fraction;

        if (status.isNotEmpty())
            messageLabel.setText (status, juce::dontSendNotification);
    }

    void updateFinished (const juce::Result& result)
    {
        progressBar.setVisible (false);

        if (result.failed())
        {
            if (cancelled->load())
                showMessage ("Update cancelled", "Nothing was changed.", colours::text);
            else
                showMessage ("The update didn't work", result.getErrorMessage() + "\nYour current Kelvo is unchanged.",
                             colours::error);

            setButtons ("Try again", [this] { check(); }, "Close", quit);
            return;
        }

        currentVersion = latest.version;
        showMessage ("Kelvo " + latest.version + " is installed",
                     fromKelvo ? "Quit Kelvo and open it again to start using the new version."
                               : "If Kelvo is open, quit it and open it again to start using the new version.",
                     colours::text);

        if (fromKelvo)
            setButtons ({}, {}, "Close", quit);
        else
            setButtons ("Open Kelvo", [this] { openKelvo(); }, "Close", quit);
    }

    void openReleasePage()
    {
        if (canOpenInBrowser (latest.pageUrl))
            juce::URL (latest.pageUrl).launchInDefaultBrowser();
    }

    void openKelvo()
    {
        startDetached (installRoot.getChildFile ("Kelvo"));
        quit();
    }

    juce::File installRoot;
    bool fromKelvo;
    juce::String currentVersion { ownVersion };
    Release latest;
    std::shared_ptr<std::atomic<bool>> cancelled { std::make_shared<std::atomic<bool>> (false) };
    double progressValue = 0.0;

    juce::Label titleLabel;
    juce::Label messageLabel;
    juce::TextEditor notesEditor;
    juce::ProgressBar progressBar { progressValue };
    juce::TextButton primaryButton;
    juce::TextButton secondaryButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatcherComponent)
};

//==============================================================================
// The installation root: the one found beside the patcher, unless the first
// "--install" on the command line names another.
juce::File installRootFrom (const juce::StringArray& args, const juce::File& found)
{
    const auto index = args.indexOf ("--install");

    // A relative folder counts from the working folder, as in a shell; an
    // empty one names no installation rather than the working folder itself.
    if (index >= 0 && index + 1 < args.size())
        return args[index + 1].isEmpty() ? juce::File()
                                         : juce::File::getCurrentWorkingDirectory().getChildFile (args[index + 1]);

    return found;
}

bool startedByKelvo (const juce::StringArray& args)
{
    return args.contains ("--from-kelvo");
}

// The system asks a program to end with SIGTERM (at log-out, for instance),
// but JUCE turns only SIGINT into a quit request. Passing SIGTERM on as SIGINT
// makes it an orderly quit, which waits for a running installation step.
void quitOnTerminate()
{
    struct sigaction action {};
    action.sa_handler = [] (int) { ::raise (SIGINT); };
    sigemptyset (&action.sa_mask);
    ::sigaction (SIGTERM, &action, nullptr);
}

class PatcherApplication : public juce::JUCEApplication
{
public:
    ~PatcherApplication() override = default;

    const juce::String getApplicationName() override    { return "Kelvo Patcher"; }
    const juce::String getApplicationVersion() override { return ownVersion; }
    bool moreThanOneInstanceAllowed() override          { return false; }

    void initialise (const juce::String&) override
    {
        juce::LookAndFeel::setDefaultLookAndFeel (&look);
        quitOnTerminate();

        const auto args = getCommandLineParameterArray();
        auto* screen = new PatcherComponent (installRootFrom (args, findInstall()), startedByKelvo (args));

        auto newWindow = std::make_unique<Window> ("Kelvo Patcher", colours::window, juce::DocumentWindow::closeButton);
        newWindow->setUsingNativeTitleBar (true);
        newWindow->setContentOwned (screen, true);
        newWindow->setResizable (false, false);
        newWindow->centreWithSize (newWindow->getWidth(), newWindow->getHeight());
        newWindow->setVisible (true);
        window = std::move (newWindow);
    }

    void shutdown() override
    {
        window.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);

        // The window is gone already; the process ends only once a running
        // installation step has put the whole release in place or rolled back.
        waitForInstallSteps();
    }

    void systemRequestedQuit() override
    {
        quit();
    }

    class Window : public juce::DocumentWindow
    {
    public:
        using juce::DocumentWindow::DocumentWindow;

        void closeButtonPressed() override
        {
            if (auto* app = juce::JUCEApplication::getInstance())
                app->systemRequestedQuit();
        }

        // The window itself has the focus unless the notes do; either way the
        // screen answers the keys.
        bool keyPressed (const juce::KeyPress& key) override
        {
            auto* screen = getContentComponent();
            return screen != nullptr && screen->keyPressed (key);
        }
    };

private:
    Look look;
    std::unique_ptr<Window> window;
};

} // namespace

#ifndef KELVO_PATCHER_NO_MAIN

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new PatcherApplication(); }

namespace
{
// Whether the X server that DISPLAY names takes a connection, asked through
// the same library that JUCE loads at run time. Without one JUCE starts all
// the same and then fails on the first window. An unset DISPLAY means no
// desktop here (JUCE would try ":0.0", someone else's session at best).
bool canOpenDisplay()
{
    const auto* name = std::getenv ("DISPLAY");

    if (name == nullptr || *name == 0)
        return false;

    auto* x11 = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);

    if (x11 == nullptr)
        return false;

    using InitThreads = int (*)();
    using OpenDisplay = void* (*) (const char*);
    using CloseDisplay = int (*) (void*);
    const auto initThreads = reinterpret_cast<InitThreads> (::dlsym (x11, "XInitThreads"));
    const auto openDisplay = reinterpret_cast<OpenDisplay> (::dlsym (x11, "XOpenDisplay"));
    const auto closeDisplay = reinterpret_cast<CloseDisplay> (::dlsym (x11, "XCloseDisplay"));

    if (initThreads == nullptr || openDisplay == nullptr || closeDisplay == nullptr)
        return false;

    // JUCE asks for Xlib's thread support before its first call; so must the
    // first call here. The library stays loaded for JUCE.
    initThreads();
    auto* display = openDisplay (name);

    if (display == nullptr)
        return false;

    closeDisplay (display);
    return true;
}
} // namespace

int main (int argc, char* argv[])
{
    // Answered before anything needs a display. The folder after "--install"
    // is a folder, whatever its name.
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);

        if (arg == "--install")
        {
            ++i;
        }
        else if (arg == "--version")
        {
            std::cout << "Kelvo Patcher " << ownVersion << "\n" << std::flush;
            return 0;
        }
        else if (arg == "--help")
        {
            std::cout << "Usage: KelvoPatcher [--install FOLDER] [--from-kelvo]\n"
                         "Checks for a newer Kelvo and, when you agree, installs it.\n"
                         "  --install FOLDER  update the Kelvo installation in FOLDER instead of the one\n"
                         "                    the patcher sits in\n"
                         "  --from-kelvo      the patcher was started by Kelvo: once the update is done,\n"
                         "                    it asks you to restart Kelvo instead of offering to open it\n"
                      << std::flush;
            return 0;
        }
    }

    if (! canOpenDisplay())
    {
        std::cerr << "Kelvo Patcher needs a desktop session to show its window.\n" << std::flush;
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}

#endif
