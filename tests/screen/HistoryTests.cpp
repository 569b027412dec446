// The screen with the releases around the installed one: the notes of every
// release since it once the host's list arrives (the offer never waits for
// it), and "Go back to <version>" after an update and at a later start.

#include "ScreenFixture.h"
#include "ReleaseLists.h"
#include "Trees.h"

#include <Installation.h>
#include <ReleaseHistory.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// The title shown while the host is being asked; open() waits until it is gone, so each test
// starts from the state the check leads to.
const juce::String checkingTitle { "Checking for updates" };
// The path the host serves the release list at; "/latest" under it serves the newest release
// alone, as the second test scripts.
const juce::String listPath { "/repos/quenbury/kelvo/releases" };

juce::HyperlinkButton& notesLinkOf (PatcherComponent& s) { return controlOf<juce::HyperlinkButton> (s, "notes-link"); }
juce::TextButton& backOf (PatcherComponent& s)           { return controlOf<juce::TextButton> (s, "back"); }

class History : public ScreenFixture
{
protected:
    // Opens the screen on the fixture's installation and returns the screen once the check is
    // over.
    PatcherComponent& open()
    {
        auto& s = openScreen (installRoot);
        waitWhile (checkingTitle);
        return s;
    }

    // Clicks as a user could: a hidden button fails the test, naming its text, before its action
    // runs.
    void click (juce::TextButton& button)
    {
        ASSERT_TRUE (button.isVisible()) << button.getButtonText();
        button.onClick();
    }

    // A release of `version` published from its own folder, as an archive.
    juce::File publish (const juce::String& version)
    {
        // The folder is named after the version, so a test can find the archive again by the same
        // path.
        const auto dir = temp / ("published-" + version);
        EXPECT_TRUE (makeReleaseArchive (dir.getChildFile ("Kelvo-" + version + "-Linux.tar.gz"), version));
        return dir;
    }
};

} // namespace

// The draft, the pre-release and the installed version's own notes are left out; the rest come
// newest version first, whatever the order of the list or the dates.
TEST_F (History, TheNotesOfEveryReleaseSinceTheInstalledOneUnderTheirHeadings)
{
    // The newest release with an archive, so it is the one offered.
    const auto newest = laterVersion (3);
    ReleaseHost host (juce::var (juce::Array<juce::var> {
        listedRelease ("v" + laterVersion (4), "Draft of what comes next.", "2026-04-01", {}, Listing::draft),
        listedRelease ("v" + newest + "-rc.1", "Candidate.", "2026-03-01", {}, Listing::preRelease),
        listedRelease ("v" + newest, "## Faster\n\nMixer is **faster**.", "2026-03-12", publish (newest)),
        listedRelease ("v" + laterVersion (1), "Fix.", "2026-02-20"),
        listedRelease ("v" + laterVersion (2), "New project format.", "2026-02-01"),
        listedRelease ("v" KELVO_VERSION, "What you have.", "2025-12-24") }));
    lookUpReleasesAt (host);

    auto& s = open();
    // The offer is already there; the draft of a later version and the candidate are not offered.
    ASSERT_EQ (titleOf (s).getText(), "Kelvo " + newest + " is available") << messageOf (s).getText();
    // The notes first show the latest release alone; the heading of laterVersion (1) appears only
    // once the list has arrived.
    ASSERT_TRUE (runLoopUntil ([&] { return notesOf (s).getText().contains ("Kelvo " + laterVersion (1)); }, 10000)) << notesOf (s).getText();

    // Headings carry the date spelled out after three spaces, and the "##" and "**" marks are
    // dropped. laterVersion (2), dated 1 February, comes before laterVersion (1), dated 20
    // February, so the order follows the version and not the date.
    EXPECT_EQ (notesOf (s).getText(), "Kelvo " + newest + "   12 March 2026\nFaster\n\nMixer is faster.\n\n"
                                      "Kelvo " + laterVersion (2) + "   1 February 2026\nNew project format.\n\n"
                                      "Kelvo " + laterVersion (1) + "   20 February 2026\nFix.");
    EXPECT_FALSE (notesLinkOf (s).isVisible()) << "the list reaches back to the installed version";
    EXPECT_FALSE (backOf (s).isVisible()) << "no earlier update to go back from";
    EXPECT_EQ (primaryOf (s).getButtonText(), "Update to " + newest);
}

TEST_F (History, AListThatFailsLeavesTheLatestNotesAndLinksToTheReleasePage)
{
    ReleaseHost host;
    // The reply for the latest release, given to the host as the JSON text of a "body".
    const auto latest = jsonObject ({ { "body", juce::JSON::toString (releaseReply ("v" KELVO_NEXT_VERSION, "Latest notes.",
                                                                               "Kelvo-Linux.zip", 10, {}, "/download/x")) } });
    lookUpReleasesAt (host);

    // Each way the list can fail runs on a freshly opened screen with the same latest reply.
    struct Row { const char* name; juce::var list; };
    const Row rows[] {
        { "error status", jsonObject ({ { "status", 500 } }) },
        { "too large", jsonObject ({ { "body_size", (juce::int64) kelvo::updater::maxReleaseListBytes + 1 }, { "fill", " " } }) },
        // Nothing comes: after 15 s the request counts as broken off.
        { "no answer", jsonObject ({ { "delay", 30 } }) },
    };

    for (const auto& row : rows)
    {
        // A new script replaces the whole script, so the latest reply is given again with each
        // row.
        host.script (jsonObject ({ { listPath + "/latest", latest }, { listPath, row.list } }));
        auto& s = open();

        // The offer and the latest notes as without a list, before the list is over.
        EXPECT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is available") << row.name;
        EXPECT_EQ (notesOf (s).getText(), "Latest notes.") << row.name;
        EXPECT_EQ (primaryOf (s).getButtonText(), "Update to " KELVO_NEXT_VERSION) << row.name;

        // 25 s outlasts the 15 s after which the silent request counts as broken off, well before
        // its 30 s delay ends.
        EXPECT_TRUE (runLoopUntil ([&] { return notesLinkOf (s).isVisible(); }, 25000)) << row.name;
        EXPECT_EQ (notesOf (s).getText(), "Latest notes.") << row.name;
        EXPECT_EQ (notesLinkOf (s).getButtonText(), "See the notes of every release on the release page") << row.name;
        EXPECT_EQ (notesOf (s).getBottom(), notesLinkOf (s).getY()) << "the line sits under the notes";
    }
}

TEST_F (History, AfterAnUpdateGoBackInstallsTheVersionYouHadAgain)
{
    // Both versions have archives, so going back has something to install.
    ReleaseHost host (juce::var (juce::Array<juce::var> {
        listedRelease ("v" KELVO_NEXT_VERSION, "Next.", "2026-03-12", publish (KELVO_NEXT_VERSION)),
        listedRelease ("v" KELVO_VERSION, "What you have.", "2025-12-24", publish (KELVO_VERSION)) }));
    lookUpReleasesAt (host);
    TempFolder expected;
    // The installed version's release, unpacked, to compare the installation with after going
    // back.
    ASSERT_TRUE (unpack (temp / ("published-" KELVO_VERSION "/Kelvo-" KELVO_VERSION "-Linux.tar.gz"), expected.dir).wasOk());

    auto& s = open();
    click (primaryOf (s));
    ASSERT_TRUE (waitWhile ("Updating to Kelvo " KELVO_NEXT_VERSION));
    ASSERT_EQ (titleOf (s).getText(), "Kelvo " KELVO_NEXT_VERSION " is installed") << messageOf (s).getText();
    EXPECT_EQ (backOf (s).getButtonText(), "Go back to " KELVO_VERSION);
    // A fixed place under the notes, beside the other buttons.
    EXPECT_EQ (backOf (s).getBounds(), juce::Rectangle<int> (20, 310, 160, 30));

    click (backOf (s));
    // The going-back state shows at once on the click, before the host answers.
    EXPECT_EQ (titleOf (s).getText(), "Going back to Kelvo " KELVO_VERSION);
    EXPECT_EQ (messageOf (s).getText(), "Asking GitHub for Kelvo " KELVO_VERSION "...");
    EXPECT_TRUE (progressOf (s).isVisible());
    EXPECT_EQ (secondaryOf (s).getButtonText(), "Cancel");
    EXPECT_FALSE (backOf (s).isVisible());
    EXPECT_FALSE (primaryOf (s).isVisible());

    ASSERT_TRUE (waitWhile ("Going back to Kelvo " KELVO_VERSION));
    EXPECT_EQ (titleOf (s).getText(), "Kelvo " KELVO_VERSION " is installed") << messageOf (s).getText();
    EXPECT_FALSE (backOf (s).isVisible());
    EXPECT_EQ (primaryOf (s).getButtonText(), "Open Kelvo");

    // Byte for byte the release's files, the user's own kept, nothing left over.
    EXPECT_EQ (installRoot.getChildFile ("notes.txt").loadFileAsString(), "my own notes");
    // File times are left out, and the user's notes.txt is removed since the archive has no such
    // file.
    auto installed = treeListing (installRoot, Times::ignored);
    installed.erase ("notes.txt");
    EXPECT_EQ (installed, treeListing (expected.dir.getChildFile ("Kelvo-Linux"), Times::ignored));

    // A later start of an installation that remembers an update offers the
    // way back beside the offer; a version that is gone fails as an update does.
    ASSERT_TRUE (versionChangeFileFor (installRoot, Layout::folder).replaceWithText ("had 0.0.1\ninstalled " KELVO_VERSION "\n"));
    // Dropping the screen makes open() build a new one, which reads the file as a later start
    // would.
    screen.reset();
    auto& again = open();
    ASSERT_EQ (titleOf (again).getText(), "Kelvo " KELVO_NEXT_VERSION " is available");
    EXPECT_EQ (backOf (again).getButtonText(), "Go back to 0.0.1");

    click (backOf (again));
    // The host lists no 0.0.1, so going back fails.
    ASSERT_TRUE (waitWhile ("Going back to Kelvo 0.0.1"));
    EXPECT_EQ (titleOf (again).getText(), "Going back didn't work");
    EXPECT_EQ (messageOf (again).getText(), "Kelvo 0.0.1 is no longer published.\nYour current Kelvo is unchanged.");
    EXPECT_EQ (primaryOf (again).getButtonText(), "Try again");
    EXPECT_EQ (backOf (again).getButtonText(), "Go back to 0.0.1");
    // The installed files still hold the version from before the failed attempt.
    EXPECT_EQ (installRoot.getChildFile ("lib/engine.txt").loadFileAsString(), "engine " KELVO_VERSION);
}
