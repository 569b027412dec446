// The real KelvoPatcher started where there is no desktop (over SSH, say):
// DISPLAY unset or naming an X server that is not there. It says so in one
// line and touches nothing; --help and --version need no display at all.

#include "KelvoVersion.h"
#include "PatcherHarness.h"
#include "Process.h"

#include <gtest/gtest.h>

namespace
{
using namespace kelvo::test;

// The patcher run through `env` with `environment` (such as "-u DISPLAY").
kelvo::test::Outcome runPatcher (const juce::StringArray& environment, const juce::StringArray& arguments)
{
    juce::StringArray command { "env" };
    command.addArray (environment);
    command.add (KELVO_PATCHER);
    command.addArray (arguments);
    return kelvo::test::run (kelvo::test::Command (command).withTimeLimit (20000));
}

// A display number with no X server behind it: no socket and no lock file.
juce::String deadDisplay()
{
    for (int n = 77; n < 200; ++n)
        if (! juce::File ("/tmp/.X11-unix/X" + juce::String (n)).exists()
            && ! juce::File ("/tmp/.X" + juce::String (n) + "-lock").exists())
            return ":" + juce::String (n);

    return {};
}

// Every entry below `root` with its size, one per line.
juce::String listing (const juce::File& root)
{
    juce::StringArray lines;

    for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFilesAndDirectories))
        lines.add (entry.getFile().getRelativePathFrom (root) + " " + juce::String (entry.getFileSize()));

    lines.sort (false);
    return lines.joinIntoString ("\n");
}

TEST (NoDesktop, OneLineAndExitStatusOneWithNothingTouched)
{
    TempFolder temp;
    const auto root = temp.dir.getChildFile ("Kelvo");
    makeInstallation (root, KELVO_VERSION);
    // What the start-up would tidy away with a window to show.
    for (const auto* path : { "lib.old/engine.txt", ".kelvo-update/Kelvo-Linux.zip" })
    {
        const auto file = root.getChildFile (path);
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (file.replaceWithText ("left from before"));
    }
    const auto before = listing (root);

    // A release host that logs any request made to it.
    ReleaseHost host;
    lookUpAt (host);

    const auto dead = deadDisplay();
    ASSERT_TRUE (dead.isNotEmpty());

    struct Case { const char* what; juce::StringArray environment; };
    const Case cases[] = {
        { "DISPLAY unset", { "-u", "DISPLAY" } },
        { "DISPLAY empty", { "DISPLAY=" } },
        { "no X server at the display", { "DISPLAY=" + dead } },
    };

    for (const auto& c : cases)
    {
        for (const auto& arguments : { juce::StringArray { "--install", root.getFullPathName() },
                                       juce::StringArray { "--from-kelvo" } })
        {
            const auto run = runPatcher (c.environment, arguments);
            EXPECT_TRUE (run.exited) << c.what;
            EXPECT_EQ (run.status, 1) << c.what;
            EXPECT_EQ (juce::String (run.err), "Kelvo Patcher needs a desktop session to show its window.\n") << c.what;
            EXPECT_EQ (juce::String (run.out), "") << c.what;
        }
    }

    EXPECT_EQ (listing (root), before);
    EXPECT_EQ (host.requests().size(), 0) << "no lookup was made";
}

TEST (NoDesktop, HelpAndVersionNeedNoDisplay)
{
    const auto dead = deadDisplay();
    ASSERT_TRUE (dead.isNotEmpty());

    for (const auto& environment : { juce::StringArray { "-u", "DISPLAY" }, juce::StringArray { "DISPLAY=" + dead } })
    {
        const auto context = environment.joinIntoString (" ");

        const auto version = runPatcher (environment, { "--version" });
        EXPECT_EQ (version.status, 0) << context;
        EXPECT_EQ (version.outText(), "Kelvo Patcher " KELVO_VERSION "\n") << context;
        EXPECT_EQ (juce::String (version.err), "") << context;

        // Found among the other arguments too, but a folder named "--help" is a folder.
        const auto help = runPatcher (environment, { "--from-kelvo", "--help" });
        EXPECT_EQ (help.status, 0) << context;
        EXPECT_TRUE (help.outText().startsWith ("Usage: KelvoPatcher [--install FOLDER] [--from-kelvo]\n")) << help.outText();
        EXPECT_TRUE (help.outText().contains ("\n  --install FOLDER ")) << help.outText();
        EXPECT_TRUE (help.outText().contains ("\n  --from-kelvo ")) << help.outText();
        // Every flag of the face without a window, with its statuses.
        for (const auto* flag : { "--check ", "--json ", "--update ", "--go-back ", "--wait ", "--quiet ", "--version " })
            EXPECT_TRUE (help.outText().contains (juce::String ("\n  ") + flag)) << flag;
        for (const auto* status : { "status 0 up to\n", "100 an update is available", "1 the check failed", "75 Kelvo is running",
                                    "(status 130, 143, 129)", "and status 1" })
            EXPECT_TRUE (help.outText().contains (status)) << status;
        EXPECT_EQ (juce::String (help.err), "") << context;

        const auto folder = runPatcher (environment, { "--install", "--help" });
        EXPECT_EQ (folder.status, 1) << context;
        EXPECT_EQ (folder.outText(), "") << context;
    }
}

} // namespace
