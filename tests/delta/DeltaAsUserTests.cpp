// A delta applied by an ordinary user, as the patcher mostly runs: in a child
// program with umask 022, as the user nobody when the tests run as root. It
// leaves the modes that the archive leaves, and entries named like a home
// folder ("~", "~root", "~/x") stay entries of the release.
#include "Releases.h"
#include "OrdinaryUser.h"
#include "HostileEndpoint.h"

namespace kelvo::test
{
namespace
{

juce::String probe (const juce::StringArray& args, const juce::File& home)
{
    juce::StringArray command { KELVO_PROBE };
    command.addArray (args);
    return run (asOrdinaryUser (Command (command).withHome (home).withErrorInOutput())).outText();
}

// `name` inside `folder`, joined without getChildFile, which would read a
// leading "~" as a home folder.
juce::File inside (const juce::File& folder, const std::string& name)
{
    return juce::File (folder.getFullPathName() + "/" + juce::String (name));
}

const auto program = noise (41, 100000);

// tar drops set-id bits and applies the umask for anyone but root; the
// vendor, making the delta as root, records the modes as they are stored.
TEST (DeltaAsUser, ModesAreTheArchivesForAnOrdinaryUser)
{
    if (const auto why = whyNoSecondUser(); ! why.empty())
        GTEST_SKIP() << why;

    const auto helper = noise (42, 20000);
    const std::vector<Item> oldRelease {
        file ("Kelvo-Linux/Kelvo", program, 0755), file ("Kelvo-Linux/tool", "tool 1", 0755),
        file ("Kelvo-Linux/data.txt", "data 1"), folder ("Kelvo-Linux/bin"), file ("Kelvo-Linux/bin/helper", helper, 04755),
    };
    const std::vector<Item> newRelease {
        file ("Kelvo-Linux/Kelvo", edited (program, 300), 0755), file ("Kelvo-Linux/tool", "tool 2", 06777),
        file ("Kelvo-Linux/data.txt", "data 2", 0666), folder ("Kelvo-Linux/bin"), file ("Kelvo-Linux/bin/helper", helper, 04755),
        folder ("Kelvo-Linux/shared", 02775), file ("Kelvo-Linux/shared/x", "x", 0640), folder ("Kelvo-Linux/tmp", 01777),
    };

    TempFolder box;
    const auto oldArchive = pack (box.dir, "old", oldRelease, Packer::tar);
    const auto newArchive = pack (box.dir, "new", newRelease, Packer::tar);
    const auto delta = box / "Kelvo-0.8.0-to-0.9.0-Linux.delta";
    ASSERT_TRUE (makeDeltaFile (oldArchive, newArchive, delta).succeeded());
    ASSERT_TRUE (handToOrdinaryUser (box.dir));

    const auto fromArchive = box / "from-archive", installed = box / "installed";
    const auto fromDelta = installed.getChildFile ("Kelvo-Linux/.kelvo-update/unpacked");
    ASSERT_EQ (probe ({ "unpack", newArchive.getFullPathName(), fromArchive.getFullPathName() }, box.dir), "ok");
    ASSERT_EQ (probe ({ "unpack", oldArchive.getFullPathName(), installed.getFullPathName() }, box.dir), "ok");
    ASSERT_EQ (probe ({ "delta", delta.getFullPathName(), installed.getChildFile ("Kelvo-Linux").getFullPathName(),
                        fromDelta.getFullPathName() }, box.dir), "ok");

    const auto expected = treeListing (fromArchive, Times::ignored);
    EXPECT_EQ (treeListing (fromDelta, Times::ignored), expected);
    EXPECT_EQ (expected.at ("Kelvo-Linux/tool").substr (0, 4), "755 ");
    EXPECT_EQ (expected.at ("Kelvo-Linux/data.txt").substr (0, 4), "644 ");
    EXPECT_EQ (expected.at ("Kelvo-Linux/bin/helper").substr (0, 4), "755 ");
    EXPECT_EQ (expected.at ("Kelvo-Linux/tmp").substr (0, 4), "755 ");
}

// Each row's entry lies at the top of the release, changed from the old
// release to the new: the delta reads the installed one and rebuilds it, and
// the installation replaces it in place. HOME is a sandbox holding a file.
TEST (DeltaAsUser, EntriesNamedLikeAHomeFolderStayInTheInstallation)
{
    struct Row { std::string top, path; };
    const Row rows[] { { "~", "~" }, { "~root", "~root" }, { "~nobody", "~nobody" }, { "~", "~/x" }, { "~.old", "~.old" } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        TempFolder box;
        const auto home = box / "home";
        home.createDirectory();
        EXPECT_TRUE (home.getChildFile ("keep.txt").replaceWithText ("the user's own file"));

        const auto data = noise (43, 30000);
        const auto oldArchive = pack (box.dir, "old", { file ("Kelvo", program, 0755), file (row.path, data) }, Packer::tar);
        const auto newArchive = pack (box.dir, "new", { file ("Kelvo", program, 0755), file (row.path, edited (data, 70)) }, Packer::tar);
        Installation installation (box.dir, oldArchive, "");
        ASSERT_TRUE (makeDeltaFile (oldArchive, newArchive, installation.delta).succeeded());
        ASSERT_TRUE (handToOrdinaryUser (box.dir));
        const auto homeBefore = treeListing (home, Times::shown);

        EXPECT_EQ (probe ({ "delta", installation.delta.getFullPathName(), installation.root.getFullPathName(),
                            installation.target.getFullPathName() }, home), "ok");
        EXPECT_EQ (inside (installation.target, row.path).getSize(), (juce::int64) data.size());
        EXPECT_EQ (probe ({ "install", installation.target.getFullPathName(), installation.root.getFullPathName(), "folder" }, home), "ok");

        juce::MemoryBlock installed;
        EXPECT_TRUE (inside (installation.root, row.path).loadFileAsData (installed));
        EXPECT_TRUE (std::string (static_cast<const char*> (installed.getData()), installed.getSize()) == edited (data, 70));
        EXPECT_FALSE (inside (installation.root, row.top + ".old").exists());
        EXPECT_EQ (treeListing (home, Times::shown), homeBefore);
    }
}

} // namespace
} // namespace kelvo::test
