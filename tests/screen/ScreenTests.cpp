// The patcher's screen driven through its real check and update flows against
// the local release host, on a running message loop.


#include "ScreenFixture.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace kelvo::test;

namespace
{

const juce::String checkingTitle { "Checking for updates" };

double progressValueOf (PatcherComponent& s)
{
    auto* handler = progressOf (s).getAccessibilityHandler();
    return handler != nullptr && handler->getValueInterface() != nullptr
               ? handler->getValueInterface()->getCurrentValue()
               : -1.0;
}

// What a state shows; a hidden button shows as empty text.
struct Shown
{
    juce::String title, message;
    juce::Colour colour;
    bool notes = false, progress = false;
    juce::String primary, secondary;
};

Shown shownBy (PatcherComponent& s)
{
    auto buttonText = [] (juce::TextButton& b)
    {
        EXPECT_EQ (b.isVisible(), b.getButtonText().isNotEmpty()) << b.getButtonText();
        return b.isVisible() ? b.getButtonText() : juce::String();
    };

    return { titleOf (s).getText(), messageOf (s).getText(),
             messageOf (s).findColour (juce::Label::textColourId),
             notesOf (s).isVisible(), progressOf (s).isVisible(),
             buttonText (primaryOf (s)), buttonText (secondaryOf (s)) };
}

void expectShown (PatcherComponent& s, const Shown& expected, const juce::String& context)
{
    const auto shown = shownBy (s);
    EXPECT_EQ (shown.title, expected.title) << context;
    EXPECT_EQ (shown.message, expected.message) << context;
    EXPECT_EQ (shown.colour, expected.colour) << context;
    EXPECT_EQ (shown.notes, expected.notes) << context;
    EXPECT_EQ (shown.progress, expected.progress) << context;
    EXPECT_EQ (shown.primary, expected.primary) << context;
    EXPECT_EQ (shown.secondary, expected.secondary) << context;

    // The title always keeps the look's label colour, error states included.
    EXPECT_FALSE (titleOf (s).isColourSpecified (juce::Label::textColourId)) << context;
    EXPECT_EQ (titleOf (s).findColour (juce::Label::textColourId), colours::text) << context;
}

const Shown checking { checkingTitle, "Asking GitHub for the latest Kelvo...", colours::text, false, false, "", "Close" };

juce::var scriptOf (std::initializer_list<std::pair<juce::String, juce::var>> entries)
{
    auto* object = new juce::DynamicObject();

    for (auto& [path, response] : entries)
        object->setProperty (path, response);

    return juce::var (object);
}

juce::var response (std::initializer_list<std::pair<juce::String, juce::var>> members)
{
    return scriptOf (members);
}

juce::var jsonBody (const juce::var& reply)
{
    return response ({ { "body", juce::JSON::toString (reply, true) } });
}

juce::String sha256Of (const juce::File& file)
{
    return "sha256:" + juce::SHA256 (file).toHexString();
}

// A download of about 8 seconds: 4 MB in chunks of 16 kB, 30 ms apart. Its
// bytes are no archive, so it is named as a zip, which is read only after the
// transfer: a .tar.gz would go to tar as it arrives and stop at its first bytes.
juce::var slowDownloadScript (const juce::String& assetName)
{
    const juce::int64 size = 4000000;
    return scriptOf ({ { "/latest", jsonBody (releaseReply ("v" KELVO_NEXT_VERSION, "Slow.", assetName, size, {}, "/download/slow")) },
                       { "/download/slow", response ({ { "body_size", size }, { "chunk_size", 16384 },
                                                       { "chunk_delay", 0.03 } }) } });
}

class Screen : public ScreenFixture
{
protected:
    void TearDown() override
    {
        ScreenFixture::TearDown();
        slowTar.reset();

        if (installRoot.exists())
            installRoot.setReadOnly (false);

        quitting = false; // for tests that run after this one in the same process
    }

    // Puts a `tar` first on the search path that waits a second before it
    // does the real work, which keeps the update in "Unpacking..." for a while.
    void useSlowTar()
    {
        slowTar.emplace (temp.dir.getChildFile ("bin"), "sleep 1");
    }

    // Puts the next release's archive in releaseDir and points the lookups at
    // `host`, which serves that folder.
    void offerRelease (const ReleaseHost& host)
    {
        ASSERT_TRUE (makeReleaseArchive (releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz"), KELVO_NEXT_VERSION));
        lookUpAt (host);
    }

    // Offers the next release from `host` (which serves releaseDir), starts the update and returns once
    // the slow tar holds it in "Unpacking...".
    void updateUntilUnpacking (const ReleaseHost& host)
    {
        useSlowTar();
        ASSERT_NO_FATAL_FAILURE (offerRelease (host));

        auto& s = open (installRoot);
        click (primaryOf (s));
        ASSERT_TRUE (runLoopUntil ([&] { return messageOf (s).getText() == "Unpacking..."; }, 10000));
    }

    // Offers a release from `host` whose download takes about 8 seconds, and
    // starts the update.
    PatcherComponent& startSlowDownload (const ReleaseHost& host)
    {
        host.script (slowDownloadScript ("Kelvo-" KELVO_NEXT_VERSION "-Linux.zip"));
        lookUpAt (host);
        auto& s = open (installRoot);
        click (primaryOf (s));
        return s;
    }

    // Opens the screen on the desktop, as the application does, and waits for
    // the first check to end.
    PatcherComponent& open (const juce::File& root, StartedBy startedBy = StartedBy::user)
    {
        auto& s = openScreen (root, startedBy);
        waitWhile (checkingTitle);
        return s;
    }

    // Runs the button's action at once, so that the state it shows can be
    // checked before any background work reports back.
    void click (juce::TextButton& button)
    {
        ASSERT_TRUE (button.isVisible()) << button.getButtonText();
        ASSERT_TRUE (static_cast<bool> (button.onClick)) << button.getButtonText();
        button.onClick();
    }

    void expectInstallationUnchanged()
    {
        EXPECT_TRUE (installRoot.getChildFile ("Kelvo").loadFileAsString().contains (KELVO_VERSION));
        EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_VERSION);
        EXPECT_EQ (installRoot.getChildFile ("notes.txt").loadFileAsString(), "my own notes");
        EXPECT_TRUE (installRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old").isEmpty());
    }

    juce::File staging() const { return installRoot.getChildFile (".kelvo-update"); }

    std::optional<TarFirstOnPath> slowTar;
};

//==============================================================================
TEST_F (Screen, FullSizePlacesEveryChildWithAndWithoutProgressBar)
{
    lookUpNowhere();
    auto& s = open (installRoot);

    EXPECT_EQ (s.getBounds(), juce::Rectangle<int> (0, 0, 520, 360));
    EXPECT_EQ (titleOf (s).getBounds(), juce::Rectangle<int> (20, 20, 480, 26));
    EXPECT_EQ (messageOf (s).getBounds(), juce::Rectangle<int> (20, 52, 480, 54));
    EXPECT_EQ (notesOf (s).getBounds(), juce::Rectangle<int> (20, 112, 480, 184));
    EXPECT_EQ (primaryOf (s).getBounds(), juce::Rectangle<int> (232, 310, 150, 30));
    EXPECT_EQ (secondaryOf (s).getBounds(), juce::Rectangle<int> (390, 310, 110, 30));

    progressOf (s).setVisible (true);
    s.resized();
    EXPECT_EQ (progressOf (s).getBounds(), juce::Rectangle<int> (20, 106, 480, 22));
    EXPECT_EQ (notesOf (s).getBounds(), juce::Rectangle<int> (20, 134, 480, 162));

    // Hidden again, the bar keeps its bounds and the notes move back up.
    progressOf (s).setVisible (false);
    s.resized();
    EXPECT_EQ (progressOf (s).getBounds(), juce::Rectangle<int> (20, 106, 480, 22));
    EXPECT_EQ (notesOf (s).getBounds(), juce::Rectangle<int> (20, 112, 480, 184));
}

TEST_F (Screen, SmallScreensGiveEmptyChildrenWithoutNegativeSizes)
{
    lookUpNowhere();
    auto& s = open (installRoot);
    progressOf (s).setVisible (true);

    const juce::Rectangle<int> sizes[] { { 0, 0, 0, 0 }, { 0, 0, 39, 360 }, { 0, 0, 520, 39 }, { 0, 0, 30, 12 },
                                         { 0, 0, 40, 40 } };

    for (auto size : sizes)
    {
        s.setBounds (size);

        for (auto* child : s.getChildren())
        {
            const auto b = child->getBounds();
            EXPECT_GE (b.getWidth(), 0) << size.toString();
            EXPECT_GE (b.getHeight(), 0) << size.toString();
            EXPECT_TRUE (b.isEmpty()) << size.toString() << " child " << b.toString();
            EXPECT_TRUE (size.reduced (20).contains (b)) << size.toString() << " child " << b.toString();
        }
    }

    // Cut from the bottom before the message: at 60 x 100 the working area
    // is 20 x 60, the title takes 26, the row 30 and the gaps what is left.
    s.setBounds (0, 0, 60, 100);
    EXPECT_EQ (titleOf (s).getBounds(), juce::Rectangle<int> (20, 20, 20, 26));
    EXPECT_EQ (secondaryOf (s).getBounds(), juce::Rectangle<int> (20, 52, 20, 28));
    EXPECT_EQ (primaryOf (s).getBounds(), juce::Rectangle<int> (20, 52, 0, 28));
    EXPECT_EQ (messageOf (s).getBounds(), juce::Rectangle<int> (20, 52, 20, 0));
}

TEST_F (Screen, ButtonsShowExactlyWhenTheyHaveText)
{
    lookUpNowhere();
    auto& s = open (installRoot);
    int clicks = 0;

    s.setButtons ({}, {}, "Right", [&] { ++clicks; });
    EXPECT_FALSE (primaryOf (s).isVisible());
    EXPECT_FALSE (static_cast<bool> (primaryOf (s).onClick));

    s.setButtons ("Left", [&] { clicks += 10; }, {}, {});
    EXPECT_TRUE (primaryOf (s).isVisible());
    EXPECT_FALSE (secondaryOf (s).isVisible());
    primaryOf (s).onClick();
    EXPECT_EQ (clicks, 10);

    // The primary button stays toggled on, which the look draws as the accent.
    EXPECT_TRUE (primaryOf (s).getToggleState());
    EXPECT_FALSE (secondaryOf (s).getToggleState());
}

//==============================================================================
TEST_F (Screen, FailedChecksShowTheLookupsMessageAndTryAgainAsksAgain)
{
    ReleaseHost host;
    const auto hostUrl = host.url ("/latest");

    struct Row { juce::var reply; juce::String url, message; };
    const Row rows[] {
        { response ({ { "status", 404 } }), hostUrl, "No published release yet." },
        { response ({ { "status", 403 } }), hostUrl, "GitHub's limit for anonymous requests was reached. Try again in an hour." },
        { response ({ { "status", 500 } }), hostUrl, "GitHub answered 500." },
        { juce::var(), "http://127.0.0.1:1/latest", "Couldn't reach GitHub. Check your internet connection." },
    };

    for (auto& row : rows)
    {
        host.script (scriptOf ({ { "/latest", row.reply } }));
        ::setenv ("KELVO_UPDATE_URL", row.url.toRawUTF8(), 1);

        auto& s = open (installRoot);
        expectShown (s, { "Couldn't check for updates", row.message, colours::error, false, false, "Try again", "Close" },
                     row.message);
    }

    // "Try again" shows Checking at once and asks the host again.
    host.script (scriptOf ({ { "/latest", response ({ { "status", 429 } }) } }));
    ::setenv ("KELVO_UPDATE_URL", hostUrl.toRawUTF8(), 1);
    auto& s = *screen;
    primaryOf (s).triggerClick();
    runLoopUntil ([&] { return titleOf (s).getText() == checkingTitle; }, 2000);
    expectShown (s, checking, "after Try again");

    waitWhile (checkingTitle);
    EXPECT_EQ (messageOf (s).getText(), "GitHub's limit for anonymous requests was reached. Try again in an hour.");
}

TEST_F (Screen, SuccessfulChecksOfferWhatFitsTheInstallation)
{
    const auto archive = releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz");
    ASSERT_TRUE (makeReleaseArchive (archive, KELVO_NEXT_VERSION));
    const auto sizeText = juce::File::descriptionOfSizeInBytes (archive.getSize());
    const auto missing = temp.dir.getChildFile ("nowhere");
    const auto path = installRoot.getFullPathName();

    // A folder without "Kelvo", such as one cut short after "Kelvo" went to
    // "Kelvo.old": its "*.old" entries are not left-overs to delete.
    const auto notInstalled = temp.dir.getChildFile ("interrupted");
    ASSERT_TRUE (notInstalled.createDirectory().wasOk());
    ASSERT_TRUE (notInstalled.getChildFile ("Kelvo.old").replaceWithText ("the only copy"));
    ASSERT_TRUE (notInstalled.getChildFile ("report.old").replaceWithText ("the user's own"));

    struct Row { juce::String tag, notes; juce::File root; Shown expected; juce::String notesShown; };
    const Row rows[] {
        { "v" KELVO_VERSION, "Same as before.", installRoot,
          { "Kelvo is up to date", "You have Kelvo " KELVO_VERSION ", the latest version.", colours::text, true, false, "", "Close" },
          "Same as before." },
        { "0.7.9", "", installRoot,
          { "Kelvo is up to date", "You have Kelvo " KELVO_VERSION ", the latest version.", colours::text, true, false, "", "Close" },
          "(No release notes.)" },
        { "v" KELVO_NEXT_VERSION, "Faster mixer.\nNew meters.", installRoot,
          { "Kelvo " KELVO_NEXT_VERSION " is available",
            "You have " KELVO_VERSION ". Updating downloads Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz (" + sizeText + ") and replaces " + path
                + ". Your projects, settings and plug-ins aren't touched.",
            colours::text, true, false, "Update to " KELVO_NEXT_VERSION, "Not now" },
          "Faster mixer.\nNew meters." },
        // Not an installation: offered the page even for an older release.
        { "v0.7.0", "Old.", missing,
          { "Kelvo 0.7.0 is available",
            "The patcher couldn't find a Kelvo installation to update. It needs to stay next to Kelvo (inside "
            "Kelvo.app on the Mac). You can download the release from its page instead.",
            colours::error, true, false, "Open release page", "Close" },
          "Old." },
        { "v" KELVO_NEXT_VERSION, "Newer.", notInstalled,
          { "Kelvo " KELVO_NEXT_VERSION " is available",
            "The patcher couldn't find a Kelvo installation to update. It needs to stay next to Kelvo (inside "
            "Kelvo.app on the Mac). You can download the release from its page instead.",
            colours::error, true, false, "Open release page", "Close" },
          "Newer." },
    };

    for (auto& row : rows)
    {
        ReleaseHost host (releaseDir, row.tag, row.notes);
        lookUpAt (host);
        auto& s = open (row.root);
        expectShown (s, row.expected, row.tag);
        EXPECT_EQ (notesOf (s).getText(), row.notesShown) << row.tag;
    }

    EXPECT_FALSE (missing.exists()); // nothing is cleaned up or created there
    EXPECT_EQ (notInstalled.getChildFile ("Kelvo.old").loadFileAsString(), "the only copy");
    EXPECT_EQ (notInstalled.getChildFile ("report.old").loadFileAsString(), "the user's own");
}

TEST_F (Screen, UpdateOfferWithoutPublishedSizeHasNoSizePart)
{
    ReleaseHost host;
    host.script (scriptOf ({ { "/latest", jsonBody (releaseReply ("v" KELVO_NEXT_VERSION, "", "Kelvo-Linux.zip", 0, {}, "/download/x")) } }));
    lookUpAt (host);

    auto& s = open (installRoot);
    expectShown (s, { "Kelvo " KELVO_NEXT_VERSION " is available",
                      "You have " KELVO_VERSION ". Updating downloads Kelvo-Linux.zip and replaces " + installRoot.getFullPathName()
                          + ". Your projects, settings and plug-ins aren't touched.",
                      colours::text, true, false, "Update to " KELVO_NEXT_VERSION, "Not now" }, "no size");
    EXPECT_EQ (notesOf (s).getText(), "(No release notes.)");
    EXPECT_TRUE (notesOf (s).isReadOnly());
}

TEST_F (Screen, UpdateOfferShowsMarkdownNotesFormatted)
{
    const juce::String notes { "## What's new\n\n- **Faster** mixer\n- `--scan` flag\n- [ ] later\n\n"
                               "| Key | Does |\n|---|---|\n| R | Record |\n\n"
                               "See [the page](https://example.com/notes) &amp; <b>enjoy</b>." };
    ReleaseHost host;
    host.script (scriptOf ({ { "/latest", jsonBody (releaseReply ("v" KELVO_NEXT_VERSION, notes, "Kelvo-Linux.zip", 0, {}, "/download/x")) } }));
    lookUpAt (host);

    auto& s = open (installRoot);
    ASSERT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is available") << messageOf (s).getText();
    const auto shown = notesOf (s).getText();

    for (auto* marker : { "#", "**", "`", "[", "](", "|", "---", "- ", "&amp;", "<b>" })
        EXPECT_FALSE (shown.contains (marker)) << marker << " in:\n" << shown;

    EXPECT_EQ (shown, juce::String::fromUTF8 ("What's new\n\n\xe2\x80\xa2 Faster mixer\n\xe2\x80\xa2 --scan flag\n"
                                              "\xe2\x98\x90 later\n\nKey   Does\nR   Record\n\n"
                                              "See the page & enjoy."));

    // The runs' fonts and colours stay theirs: the view keeps its own.
    EXPECT_FLOAT_EQ (notesOf (s).getFont().getHeight(), 12.5f);
    EXPECT_FALSE (notesOf (s).isColourSpecified (juce::TextEditor::textColourId));
    EXPECT_EQ (notesOf (s).getCaretPosition(), 0);
}

//==============================================================================
TEST_F (Screen, UpdateInstallsTheReleaseAndEndsAsAskedByTheCommandLine)
{
    // The first installation's folder name means something to a shell.
    struct Row { juce::String archiveName; bool fromKelvo; juce::String folder; };

    for (auto row : { Row { "Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz", false, "Kelvo (2) $HOME's" },
                      Row { "Kelvo-" KELVO_NEXT_VERSION "-Linux-x64.zip", true, "Kelvo" } })
    {
        SCOPED_TRACE (row.archiveName);
        TempFolder place;

        // A failed step ends this row only.
        [&]
        {
            installRoot = place.dir.getChildFile (row.folder);
            makeInstallation (installRoot, KELVO_VERSION);
            installRoot.getChildFile ("lib.old").createDirectory(); // left by an earlier update

            const auto archive = place.dir.getChildFile ("release").getChildFile (row.archiveName);
            ASSERT_TRUE (makeReleaseArchive (archive, KELVO_NEXT_VERSION));
            ReleaseHost host (archive.getParentDirectory(), "v" KELVO_NEXT_VERSION, "Faster mixer.");
            lookUpAt (host);

            auto& s = open (installRoot, row.fromKelvo ? StartedBy::kelvo : StartedBy::user);
            EXPECT_FALSE (installRoot.getChildFile ("lib.old").exists()) << "left-overs are removed at start";
            ASSERT_EQ (primaryOf (s).getButtonText(), "Update to " KELVO_NEXT_VERSION);

            click (primaryOf (s));
            expectShown (s, { "Updating to Kelvo " KELVO_NEXT_VERSION, "Downloading...", colours::text, true, true, "", "Cancel" },
                         row.archiveName);
            EXPECT_EQ (notesOf (s).getText(), "Faster mixer.");

            ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION));
            expectShown (s, { "Kelvo " KELVO_NEXT_VERSION " is installed",
                              row.fromKelvo ? "Quit Kelvo and open it again to start using the new version."
                                            : "If Kelvo is open, quit it and open it again to start using the new version.",
                              colours::text, true, false, row.fromKelvo ? "" : "Open Kelvo", "Close" },
                         row.archiveName);

            EXPECT_TRUE (installRoot.getChildFile ("Kelvo").loadFileAsString().contains (KELVO_NEXT_VERSION));
            EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_NEXT_VERSION);
            EXPECT_EQ (installRoot.getChildFile ("notes.txt").loadFileAsString(), "my own notes");
            EXPECT_TRUE (installRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old").isEmpty());
            EXPECT_FALSE (staging().exists());

            if (! row.fromKelvo)
            {
                // "Open Kelvo" starts the new Kelvo from the installation folder.
                click (primaryOf (s));
                const auto started = installRoot.getChildFile ("started.txt");
                EXPECT_TRUE (runLoopUntil ([&] { return started.loadFileAsString().contains ("Kelvo " KELVO_NEXT_VERSION); }, 5000));
            }
        }();

        screen.reset();
    }
}

// With a delta from the installed version published beside the archive, the
// offer names the delta and its size, and the update downloads only that.
TEST_F (Screen, UpdateFromADeltaNamesItAndInstallsFromIt)
{
    const auto oldArchive = temp.dir.getChildFile ("Kelvo-" KELVO_VERSION "-Linux.tar.gz");
    const auto archive = releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz");
    const auto delta = releaseDir.getChildFile ("Kelvo-" KELVO_VERSION "-to-" KELVO_NEXT_VERSION "-Linux.delta");
    ASSERT_TRUE (makeReleaseArchive (oldArchive, KELVO_VERSION));
    ASSERT_TRUE (makeReleaseArchive (archive, KELVO_NEXT_VERSION));
    ASSERT_TRUE (makeReleaseDelta (oldArchive, archive, delta));

    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    lookUpAt (host);
    auto& s = open (installRoot);
    expectShown (s, { "Kelvo " KELVO_NEXT_VERSION " is available",
                      "You have " KELVO_VERSION ". Updating downloads Kelvo-" KELVO_VERSION "-to-" KELVO_NEXT_VERSION "-Linux.delta ("
                          + juce::File::descriptionOfSizeInBytes (delta.getSize()) + ") and replaces "
                          + installRoot.getFullPathName() + ". Your projects, settings and plug-ins aren't touched.",
                      colours::text, true, false, "Update to " KELVO_NEXT_VERSION, "Not now" }, "delta offered");

    click (primaryOf (s));
    ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION));
    EXPECT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is installed") << messageOf (s).getText();
    EXPECT_TRUE (installRoot.getChildFile ("Kelvo").loadFileAsString().contains (KELVO_NEXT_VERSION));
    EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_NEXT_VERSION);
    EXPECT_EQ (installRoot.getChildFile ("notes.txt").loadFileAsString(), "my own notes");
    EXPECT_FALSE (staging().exists());

    EXPECT_EQ (host.downloads(), juce::StringArray (delta.getFileName()));
}

TEST_F (Screen, FailedUpdatesKeepTheInstallationAndOfferTryAgain)
{
    const auto good = releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz");
    ASSERT_TRUE (makeReleaseArchive (good, KELVO_NEXT_VERSION));
    const auto empty = releaseDir.getChildFile ("Kelvo-empty-Linux.tar.gz");
    TempFolder nothing;
    nothing.dir.getChildFile ("readme.txt").replaceWithText ("no program here");
    ASSERT_TRUE (run (Command ({ "tar", "czf", empty.getFullPathName(), "-C", nothing.dir.getFullPathName(), "readme.txt" })).succeeded());

    struct Row { juce::var reply; juce::String message; };
    const Row rows[] {
        { releaseReply ("v" KELVO_NEXT_VERSION, "", good.getFileName(), good.getSize(), "sha256:" + juce::String::repeatedString ("0", 64),
                        "/download/" + good.getFileName()),
          "The download doesn't match GitHub's checksum. Try again." },
        { releaseReply ("v" KELVO_NEXT_VERSION, "", good.getFileName(), good.getSize(), sha256Of (good), "/download/gone.tar.gz"),
          "Couldn't download Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz (HTTP 404)." },
        { releaseReply ("v" KELVO_NEXT_VERSION, "", empty.getFileName(), empty.getSize(), sha256Of (empty), "/download/" + empty.getFileName()),
          "The download doesn't contain Kelvo." },
    };

    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    lookUpAt (host);

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.message);

        // A failed step ends this row only.
        [&]
        {
            host.script (scriptOf ({ { "/latest", jsonBody (row.reply) } }));
            auto& s = open (installRoot);
            click (primaryOf (s));
            ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION));

            expectShown (s, { "The update didn't work", row.message + "\nYour current Kelvo is unchanged.", colours::error,
                              true, false, "Try again", "Close" }, row.message);
            expectInstallationUnchanged();
            EXPECT_FALSE (staging().exists()) << row.message;
        }();
    }

    // "Try again" starts a new check, not a new update.
    primaryOf (*screen).triggerClick();
    runLoopUntil ([&] { return titleOf (*screen).getText() == checkingTitle; }, 2000);
    expectShown (*screen, checking, "after a failed update");
    EXPECT_TRUE (waitWhile (checkingTitle));
    EXPECT_EQ (titleOf (*screen).getText(), "Kelvo " KELVO_NEXT_VERSION " is available");
}

TEST_F (Screen, AssetNameCannotPlaceTheArchiveOutsideTheStagingFolder)
{
    const auto archive = releaseDir.getChildFile ("Kelvo-" KELVO_NEXT_VERSION "-Linux.tar.gz");
    ASSERT_TRUE (makeReleaseArchive (archive, KELVO_NEXT_VERSION));
    const auto name = juce::String ("Kelvo-a/../../../escaped-Linux.tar.gz");

    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    host.script (scriptOf ({ { "/latest", jsonBody (releaseReply ("v" KELVO_NEXT_VERSION, "", name, archive.getSize(), sha256Of (archive),
                                                                  "/download/" + archive.getFileName())) } }));
    lookUpAt (host);

    auto& s = open (installRoot);
    click (primaryOf (s));
    ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION));

    EXPECT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is installed") << messageOf (s).getText();
    EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_NEXT_VERSION);
    EXPECT_TRUE (temp.dir.findChildFiles (juce::File::findFiles, true, "escaped-Linux.tar.gz").isEmpty());
}

TEST_F (Screen, CancelDuringASlowDownloadChangesNothing)
{
    ReleaseHost host;
    auto& s = startSlowDownload (host);
    EXPECT_EQ (progressValueOf (s), 0.0);

    // Download reports move only the bar, at most 0.85 of it.
    ASSERT_TRUE (runLoopUntil ([&] { return progressValueOf (s) > 0.02; }, 10000));
    EXPECT_LE (progressValueOf (s), 0.85);
    EXPECT_EQ (messageOf (s).getText(), "Downloading...");
    EXPECT_TRUE (staging().isDirectory());

    // "Cancel" changes nothing on the screen until the download has stopped.
    click (secondaryOf (s));
    EXPECT_EQ (titleOf (s).getText(), "Updating to Kelvo " KELVO_NEXT_VERSION);

    const auto cancelledAt = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION, 5000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - cancelledAt, 2000u);

    expectShown (s, { "Update cancelled", "Nothing was changed.", colours::text, true, false, "Try again", "Close" },
                 "cancelled");
    expectInstallationUnchanged();
    EXPECT_FALSE (staging().exists());
}

TEST_F (Screen, SlowDownloadShowsItsBytesTotalAndTimeLeft)
{
    ReleaseHost host;
    auto& s = startSlowDownload (host);

    // The bar's text is also its description, for screen readers.
    ASSERT_TRUE (runLoopUntil ([&] { return progressOf (s).getDescription().contains ("left"); }, 10000))
        << progressOf (s).getDescription().quoted();
    const auto text = progressOf (s).getDescription();
    const auto done = text.upToFirstOccurrenceOf (" of ", false, false).getDoubleValue();
    const auto secondsLeft = text.fromFirstOccurrenceOf ("about ", false, false).getIntValue();

    // 4,000,000 bytes at about 500 kB a second: about 8 s in all.
    EXPECT_TRUE (text.contains (" of 3.8 MB " + juce::String (juce::CharPointer_UTF8 ("\xc2\xb7")) + " about ")) << text;
    EXPECT_TRUE (text.endsWith (" s left")) << text;
    EXPECT_GT (done, 0.0) << text;
    EXPECT_LT (done, 3.8) << text;
    EXPECT_GE (secondsLeft, 1) << text;
    EXPECT_LE (secondsLeft, 12) << text;
    EXPECT_EQ (messageOf (s).getText(), "Downloading...");

    click (secondaryOf (s));
    ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION, 5000));
}

TEST_F (Screen, ScreenDeletedDuringACheckDropsTheLateResult)
{
    // The first lookup is answered after a second with a release on offer,
    // the second at once with 404.
    const auto slowOffer = response ({ { "delay", 1.0 },
                                       { "body", juce::JSON::toString (releaseReply ("v" KELVO_NEXT_VERSION, "", "Kelvo-Linux.zip", 10,
                                                                                     {}, "/download/x")) } });
    juce::var answers (juce::Array<juce::var> { slowOffer, response ({ { "status", 404 } }) });

    ReleaseHost host;
    host.script (scriptOf ({ { "/latest", answers } }));
    lookUpAt (host);

    screen = std::make_unique<PatcherComponent> (installRoot, StartedBy::user);
    ASSERT_TRUE (runLoopUntil ([&] { return ! host.requests().isEmpty(); }, 5000)) << "the first lookup reached the host";
    screen.reset();

    // A new screen, quite likely at the same address as the old one, must not
    // receive the first lookup's late offer.
    auto& s = open (installRoot);
    ASSERT_EQ (messageOf (s).getText(), "No published release yet.");
    runLoopFor (1500);
    EXPECT_EQ (host.requests().size(), 2);
    expectShown (s, { "Couldn't check for updates", "No published release yet.", colours::error, false, false,
                      "Try again", "Close" }, "after the late result");
}

TEST_F (Screen, ScreenDeletedDuringADownloadCancelsIt)
{
    ReleaseHost host;
    auto& s = startSlowDownload (host);
    ASSERT_TRUE (runLoopUntil ([&] { return progressValueOf (s) > 0.02; }, 10000));
    screen.reset();

    // The raised flag ends the download at its next chunk; the work then
    // removes its staging folder and posts a result that is dropped.
    EXPECT_TRUE (runLoopUntil ([&] { return ! staging().exists(); }, 3000));
    runLoopFor (200);
    expectInstallationUnchanged();
}

//==============================================================================
TEST_F (Screen, QuittingWhileUnpackingNeverStartsTheInstallation)
{
    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    ASSERT_NO_FATAL_FAILURE (updateUntilUnpacking (host));
    auto& s = *screen;
    EXPECT_DOUBLE_EQ (progressValueOf (s), 0.9);

    // What the application does on quitting: the window and screen go, then
    // it waits for a running installation step. None runs yet, so it returns
    // at once, and the step that would come next never starts.
    screen.reset();
    const auto before = juce::Time::getMillisecondCounter();
    waitForInstallSteps();
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 200u);

    EXPECT_TRUE (runLoopUntil ([&] { return ! staging().exists(); }, 10000)) << "the update's work ended";
    expectInstallationUnchanged();
}

TEST_F (Screen, CancelAfterTheDownloadLetsTheUpdateFinish)
{
    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    ASSERT_NO_FATAL_FAILURE (updateUntilUnpacking (host));
    auto& s = *screen;
    click (secondaryOf (s));

    ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION));
    EXPECT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is installed");
    EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_NEXT_VERSION);
}

TEST_F (Screen, InstallationThatCannotBeWrittenFailsBeforeTheDownload)
{
    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    ASSERT_NO_FATAL_FAILURE (offerRelease (host));
    auto& s = open (installRoot);

    // Read-only bits do not stop root; the immutable flag does where the
    // file system has it.
    installRoot.setReadOnly (true);
    run (Command ({ "chattr", "+i", installRoot.getFullPathName() }));
    const auto probe = installRoot.getChildFile ("probe");
    const bool writable = probe.createDirectory().wasOk() && probe.isDirectory();
    probe.deleteFile();

    if (! writable)
    {
        click (primaryOf (s));
        waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION);
    }

    run (Command ({ "chattr", "-i", installRoot.getFullPathName() }));
    installRoot.setReadOnly (false);

    if (writable)
        GTEST_SKIP() << "no way to make a folder unwritable here";

    expectShown (s, { "The update didn't work",
                      "Couldn't write next to " + installRoot.getFullPathName()
                          + ". Check that you can write to that folder.\nYour current Kelvo is unchanged.",
                      colours::error, true, false, "Try again", "Close" }, "unwritable");
    EXPECT_FALSE (juce::JSON::toString (host.requests()).contains ("/download/")) << "nothing was downloaded";
    expectInstallationUnchanged();
}

} // namespace

// An update killed right after "Kelvo" went aside leaves a folder without
// "Kelvo". The next start puts the old one back, so the check offers the
// update again instead of finding no installation.
TEST_F (Screen, UpdateCutShortIsUndoneAtStartAndOfferedAgain)
{
    const auto unpacked = staging().getChildFile ("unpacked");

    for (int k = 1; isInstall (installRoot, Layout::folder); ++k)
    {
        ASSERT_LT (k, 30) << "the installation never left the folder without Kelvo";
        installRoot.deleteRecursively (false);
        makeInstallation (installRoot, KELVO_VERSION);
        makeInstallation (unpacked.getChildFile ("Kelvo-Linux"), KELVO_NEXT_VERSION);
        unpacked.getChildFile ("Kelvo-Linux/notes.txt").deleteFile();

        // Killed right after its k-th change to the file system.
        run (Command ({ "env", "LD_PRELOAD=" KELVO_FAULT_SHIM, "KELVO_KILL_AFTER=" + juce::String (k), KELVO_PROBE,
                        "install", unpacked.getFullPathName(), installRoot.getFullPathName(), "folder" }));
    }

    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    ASSERT_NO_FATAL_FAILURE (offerRelease (host));

    auto& s = open (installRoot);
    EXPECT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is available");
    EXPECT_EQ (primaryOf (s).getButtonText(), "Update to " KELVO_NEXT_VERSION);
    expectInstallationUnchanged();
}

// A FIFO in place of the record of swaps would block whoever opens it for
// reading. The screen still comes up and checks; the update then names the
// file to remove, and nothing of the installation changes.
TEST_F (Screen, RecordThatCannotBeUsedIsNamedAndChangesNothing)
{
    const auto record = installRoot.getChildFile (".kelvo-swaps");
    ASSERT_EQ (::mkfifo (record.getFullPathName().toRawUTF8(), 0644), 0);

    ReleaseHost host (releaseDir, "v" KELVO_NEXT_VERSION);
    ASSERT_NO_FATAL_FAILURE (offerRelease (host));

    auto& s = open (installRoot);
    ASSERT_EQ (primaryOf (s).getButtonText(), "Update to " KELVO_NEXT_VERSION);

    click (primaryOf (s));
    ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION));
    const auto message = "An earlier update left a record that can't be used. Remove " + record.getFullPathName() + " and try again.";
    expectShown (s, { "The update didn't work", message + "\nYour current Kelvo is unchanged.", colours::error,
                      true, false, "Try again", "Close" }, "FIFO record");
    expectInstallationUnchanged();
}
