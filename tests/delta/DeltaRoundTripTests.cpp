// Release pairs through KelvoDelta and applyDelta: the rebuilt tree is what
// unpacking the new archive gives, the installation is untouched, and the
// rebuilt tree installs.
#include "Releases.h"

#include <sys/stat.h>

namespace kelvo::test
{
namespace
{

const auto program = noise (1, 300000);
const auto sample = noise (2, 200000);

struct Pair
{
    const char* name;
    std::vector<Item> oldItems, newItems;
    Packer packer = Packer::tar;
    std::string root = "Kelvo-Linux";
};

std::vector<Item> base (const std::string& r = "Kelvo-Linux/")
{
    return { folder (r + "lib"), file (r + "Kelvo", program, 0755), file (r + "lib/libkelvo.so.1", sample, 0755),
             link (r + "lib/libkelvo.so", "libkelvo.so.1"), file (r + "readme.txt", "Kelvo 0.8.0\n"),
             folder (r + "data"), file (r + "data/kit.wav", noise (3, 50000)) };
}

std::vector<Item> with (std::vector<Item> items, const std::vector<Item>& changes)
{
    for (const auto& change : changes)
    {
        const auto same = std::find_if (items.begin(), items.end(), [&] (const Item& i) { return i.path == change.path; });

        if (same != items.end())
            *same = change;
        else
            items.push_back (change);
    }

    return items;
}

std::vector<Item> without (std::vector<Item> items, const std::string& prefix)
{
    items.erase (std::remove_if (items.begin(), items.end(), [&] (const Item& i) { return i.path.rfind (prefix, 0) == 0; }), items.end());
    return items;
}

const std::vector<Pair> pairs {
    { "unchanged", base(), base() },
    { "changed", base(), with (base(), { file ("Kelvo-Linux/Kelvo", edited (program, 1000), 0755),
                                         file ("Kelvo-Linux/readme.txt", "Kelvo 0.9.0\n") }) },
    { "changed_zip", base(), with (base(), { file ("Kelvo-Linux/lib/libkelvo.so.1", edited (sample, 5000), 0755) }), Packer::zip },
    { "added_and_removed", base(), with (without (base(), "Kelvo-Linux/data"),
                                         { folder ("Kelvo-Linux/presets"), file ("Kelvo-Linux/presets/a.txt", "preset a"),
                                           file ("Kelvo-Linux/presets/empty", "") }) },
    { "renamed", base(), with (without (base(), "Kelvo-Linux/data"),
                               { folder ("Kelvo-Linux/kits"), file ("Kelvo-Linux/kits/kit.wav", noise (3, 50000)) }) },
    { "mode_changed", base(), with (base(), { file ("Kelvo-Linux/readme.txt", "Kelvo 0.8.0\n", 0600),
                                              folder ("Kelvo-Linux/data", 0700) }) },
    { "link_retargeted", base(), with (base(), { file ("Kelvo-Linux/lib/libkelvo.so.2", edited (sample, 9), 0755),
                                                 link ("Kelvo-Linux/lib/libkelvo.so", "libkelvo.so.2"),
                                                 link ("Kelvo-Linux/kits", "data") }) },
    { "links_leaving_the_tree", with (base(), { link ("Kelvo-Linux/lib/host", "/usr/lib") }),
      with (base(), { link ("Kelvo-Linux/lib/host", "/usr/lib/x86_64-linux-gnu"), link ("Kelvo-Linux/up", "../../.."),
                      link ("Kelvo-Linux/data/root", "/"), link ("Kelvo-Linux/data/kits", "../../kits") }) },
    { "folder_replaced_by_file", base(), with (without (base(), "Kelvo-Linux/data"), { file ("Kelvo-Linux/data", "now a file") }) },
    { "at_top_level", base (""), with (base (""), { file ("readme.txt", "moved up\n") }), Packer::tar, "" },
    { "new_release_empty", base(), {} },
    { "old_release_empty", {}, base(), Packer::tar, "" },
};

void PrintTo (const Pair& pair, std::ostream* out)
{
    *out << pair.name;
}

class RoundTrip : public ::testing::TestWithParam<Pair> {};

TEST_P (RoundTrip, RebuildsWhatUnpackingTheNewArchiveGives)
{
    const auto& pair = GetParam();
    TempFolder box;
    const auto oldArchive = pack (box.dir, "old", pair.oldItems, pair.packer);
    const auto newArchive = pack (box.dir, "new", pair.newItems, pair.packer);
    Installation install (box.dir, oldArchive, pair.root);
    const auto before = install.files();

    const auto made = makeDeltaFile (oldArchive, newArchive, install.delta);
    ASSERT_TRUE (made.succeeded()) << made.err;

    const auto expected = box.dir.getChildFile ("expected");
    ASSERT_TRUE (updater::unpack (newArchive, expected).wasOk());

    // On several threads, then on one: the same tree.
    for (const int threads : { 4, 1 })
    {
        SCOPED_TRACE (threads);
        std::vector<double> fractions;
        const auto applied = updater::applyDelta (install.delta, install.root, install.target,
                                                  [&] (double f) { fractions.push_back (f); return true; }, {}, threads);
        ASSERT_TRUE (applied.succeeded()) << applied.message;

        EXPECT_EQ (treeListing (install.target, Times::ignored), treeListing (expected, Times::ignored));
        EXPECT_EQ (install.files(), before) << "the installation changed";

        ASSERT_FALSE (fractions.empty());
        EXPECT_TRUE (std::is_sorted (fractions.begin(), fractions.end()));
        EXPECT_LE (fractions.back(), 1.0);
    }

    // Installing the rebuilt tree puts the new release in place; the user's
    // file, and what only the old release had, stay.
    if (! updater::isInstall (install.root, updater::Layout::folder) || pair.newItems.empty())
        return;

    install.root.getChildFile ("notes.txt").replaceWithText ("mine");
    ASSERT_TRUE (updater::install (install.target, install.root, updater::Layout::folder).wasOk());
    const auto installed = treeListing (install.root, Times::ignored, ".kelvo-update");
    EXPECT_EQ (installed.at ("notes.txt"), "644 file mine");

    const auto newRoot = pair.root.empty() ? expected : expected.getChildFile (pair.root);

    for (const auto& [path, line] : treeListing (newRoot, Times::ignored))
        EXPECT_EQ (installed.count (path) ? installed.at (path) : "(none)", line) << path;
}

INSTANTIATE_TEST_SUITE_P (Pairs, RoundTrip, ::testing::ValuesIn (pairs),
                          [] (const auto& info) { return std::string (info.param.name); });

// Unchanged files below the release's root share the installed file's inode
// when mode and owner fit; one whose mode changes gets a copy, so the
// installed file keeps its mode. Those directly in the root never do: install
// tells the entries it moved in by their inode.
TEST (RoundTrip, UnchangedFilesAreHardLinkedOnlyBelowTheRootAndWhenTheirModeFits)
{
    TempFolder box;
    const auto newItems = with (base(), { file ("Kelvo-Linux/data/kit.wav", noise (3, 50000), 0600) });
    const auto oldArchive = pack (box.dir, "old", base(), Packer::tar);
    const auto newArchive = pack (box.dir, "new", newItems, Packer::tar);
    Installation install (box.dir, oldArchive, "Kelvo-Linux");

    ASSERT_TRUE (makeDeltaFile (oldArchive, newArchive, install.delta).succeeded());
    ASSERT_TRUE (updater::applyDelta (install.delta, install.root, install.target, {}).succeeded());

    const auto inode = [] (const juce::File& f) { struct stat info {}; lstat (f.getFullPathName().toRawUTF8(), &info); return info.st_ino; };
    const auto rebuilt = install.target.getChildFile ("Kelvo-Linux");

    EXPECT_EQ (inode (rebuilt.getChildFile ("lib/libkelvo.so.1")), inode (install.root.getChildFile ("lib/libkelvo.so.1")));
    EXPECT_NE (inode (rebuilt.getChildFile ("data/kit.wav")), inode (install.root.getChildFile ("data/kit.wav")));
    EXPECT_EQ (treeListing (install.root, Times::ignored)["data/kit.wav"].substr (0, 4), "644 ");

    for (const auto* topLevel : { "Kelvo", "readme.txt" })
        EXPECT_NE (inode (rebuilt.getChildFile (topLevel)), inode (install.root.getChildFile (topLevel))) << topLevel;
}

// An installation of a rebuilt tree that fails half-way rolls back to the very
// files that were installed: the hard links below the root shared their
// inodes, and nothing wrote into them; the unchanged LICENSE beside "Kelvo",
// whose new entry a rollback may delete, is no link of the installed one.
// Each top-level entry in turn is the one that can't move in.
TEST (RoundTrip, AFailedInstallationOfARebuiltTreeRollsBackExactly)
{
    TempFolder box;
    const auto oldItems = with (base(), { file ("Kelvo-Linux/LICENSE", "the same licence\n") });
    const auto newItems = with (oldItems, { file ("Kelvo-Linux/Kelvo", edited (program, 1000), 0755),
                                            file ("Kelvo-Linux/readme.txt", "Kelvo 0.9.0\n") });
    const auto oldArchive = pack (box.dir, "old", oldItems, Packer::tar);
    const auto newArchive = pack (box.dir, "new", newItems, Packer::tar);
    Installation install (box.dir, oldArchive, "Kelvo-Linux");
    ASSERT_TRUE (makeDeltaFile (oldArchive, newArchive, install.delta).succeeded());
    const auto before = install.files();

    for (const auto* name : { "Kelvo", "LICENSE", "lib", "readme.txt", "data" })
    {
        SCOPED_TRACE (name);
        ASSERT_TRUE (updater::applyDelta (install.delta, install.root, install.target, {}).succeeded());

        const auto failing = install.target.getChildFile ("Kelvo-Linux").getChildFile (name);
        const auto installed = run (Command ({ "env", "LD_PRELOAD=" KELVO_FAULT_SHIM, "KELVO_FAIL_RENAME=" + failing.getFullPathName(),
                                               "KELVO_FAIL_ERRNO=EACCES", KELVO_PROBE, "install",
                                               install.target.getFullPathName(), install.root.getFullPathName(), "folder" }));

        EXPECT_EQ (installed.outText(), "Couldn't copy " + juce::String (name) + " into " + install.root.getFullPathName() + ". Nothing was changed.");
        EXPECT_EQ (install.files(), before);
    }
}

// The delta carries what changed: a few bytes changed in a large file make a
// patch far smaller than the file, and the output is the same every time,
// whatever the number of threads that made it.
TEST (RoundTrip, PatchesAreSmallAndTheOutputDeterministic)
{
    TempFolder box;
    const auto newItems = with (base(), { file ("Kelvo-Linux/Kelvo", edited (program, 150000), 0755),
                                          file ("Kelvo-Linux/lib/libkelvo.so.1", edited (sample, 3000), 0755) });
    const auto oldArchive = pack (box.dir, "old", base(), Packer::tar);
    const auto newArchive = pack (box.dir, "new", newItems, Packer::tar);
    const auto first = box.dir.getChildFile ("first.delta");

    ASSERT_TRUE (makeDeltaFile (oldArchive, newArchive, first).succeeded());

    juce::MemoryBlock a;
    first.loadFileAsData (a);

    for (const int threads : { 1, 3, 8 })
    {
        const auto again = box.dir.getChildFile ("again-" + juce::String (threads) + ".delta");
        ASSERT_TRUE (makeDeltaFile (oldArchive, newArchive, again, threads).succeeded());

        juce::MemoryBlock b;
        again.loadFileAsData (b);
        EXPECT_TRUE (a == b) << threads << " threads";
    }

    EXPECT_LT (first.getSize(), 8000) << "16-byte changes in a 300 kB and a 200 kB file";

    updater::DeltaManifest manifest;
    ASSERT_TRUE (updater::readDeltaManifest (first, manifest).wasOk());
    const auto kelvo = std::find_if (manifest.entries.begin(), manifest.entries.end(),
                                     [] (const auto& e) { return e.path == "Kelvo-Linux/Kelvo"; });
    ASSERT_NE (kelvo, manifest.entries.end());
    // Made against the old file, by zstd's patch or the binary diff, whichever is smaller.
    EXPECT_TRUE (kelvo->method == updater::DeltaMethod::patch || kelvo->method == updater::DeltaMethod::diff);
    EXPECT_EQ (kelvo->oldPath, "Kelvo");
}

} // namespace
} // namespace kelvo::test
