// The steps of bench/delta/run.sh that need the engine.
//
//   delta_bench generate SEED OLD_ROOT NEW_ROOT OLD_PROGRAMS NEW_PROGRAMS
//       writes two release trees: OLD_ROOT with the files of the folder
//       OLD_PROGRAMS (the programs, "Kelvo" among them), libraries, ~1,000
//       samples of incompressible data and text presets; NEW_ROOT the same
//       with the files of NEW_PROGRAMS, every 20th other file changed and a
//       few files added. The same seed gives the same bytes.
//   delta_bench manifest DELTA
//       prints how the delta makes its files, where its frames start (the
//       header and manifest before them) and its largest patched or diffed file.
//   delta_bench files DELTA
//       prints a line for each file the delta does not take as it is
//       installed: its path, size, how it is made and its bytes in the delta.
//   delta_bench update delta|archive INSTALL_ROOT INSTALLED_VERSION
//       updates the installation from the host KELVO_UPDATE_URL names, as the
//       patcher does: lookup, then updateInstallation; "archive" ignores the
//       release's deltas. Prints one line of "<step>=<seconds>" figures.
//   delta_bench apply DELTA INSTALL_ROOT UNPACKED
//       applyDelta alone; on DELTA_BENCH_THREADS threads when that is set,
//       and then its seconds on standard error.

#include <Delta.h>
#include <Updater.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace kelvo::updater;

//==============================================================================
// Release trees

struct Counts
{
    int files = 0;
    juce::int64 bytes = 0;
};

void fillRandom (std::mt19937_64& rng, char* data, size_t size)
{
    size_t i = 0;
    for (; i + 8 <= size; i += 8)
    {
        const auto word = rng();
        std::memcpy (data + i, &word, 8);
    }
    for (; i < size; ++i)
        data[i] = (char) rng();
}

juce::MemoryBlock randomBytes (std::mt19937_64& rng, size_t size)
{
    juce::MemoryBlock block (size);
    fillRandom (rng, (char*) block.getData(), size);
    return block;
}

// Preset text: parameter lines, as compressible as real presets are.
juce::MemoryBlock presetText (std::mt19937_64& rng, int lines)
{
    static const char* names[] = { "cutoff", "resonance", "attack", "decay", "sustain", "release", "drive", "mix", "pan", "gain" };
    juce::String text;
    for (int i = 0; i < lines; ++i)
        text << names[rng() % 10] << "." << (int) (rng() % 16) << " = " << juce::String ((double) (rng() % 100000) / 1000.0, 3) << "\n";
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

bool writeFile (const juce::File& file, const juce::MemoryBlock& bytes, Counts& counts)
{
    if (! file.getParentDirectory().createDirectory() || ! file.replaceWithData (bytes.getData(), bytes.getSize()))
    {
        std::fprintf (stderr, "couldn't write %s\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    ++counts.files;
    counts.bytes += (juce::int64) bytes.getSize();
    return true;
}

// How a file of the old release differs in the new one.
enum class Change
{
    none,
    regionRewritten, // a stretch of the bytes replaced (a sample edited)
    bytesInserted,   // bytes inserted in the middle (a library rebuilt)
    allNew,          // other bytes throughout (a sample rendered again)
    linesAdded       // text appended (a preset edited)
};

juce::MemoryBlock changed (const juce::MemoryBlock& old, Change change, std::mt19937_64& rng)
{
    auto bytes = old;
    const auto size = old.getSize();
    const auto at = (size_t) (rng() % (size / 2)) + size / 4;
    if (change == Change::regionRewritten)
        fillRandom (rng, (char*) bytes.getData() + at, std::min<size_t> (size - at, 4096 + rng() % 28672));
    else if (change == Change::bytesInserted)
    {
        const auto inserted = randomBytes (rng, 512 + rng() % 4096);
        bytes.insert (inserted.getData(), inserted.getSize(), at);
    }
    else if (change == Change::linesAdded)
    {
        const auto lines = presetText (rng, 4);
        bytes.append (lines.getData(), lines.getSize());
    }
    else if (change == Change::allNew)
        bytes = randomBytes (rng, size);
    return bytes;
}

struct Planned
{
    juce::String path;
    juce::MemoryBlock bytes;
    Change change = Change::none;
};

// The files beside the program: libraries, samples in kits and presets; every
// 20th one changes in the new release.
std::vector<Planned> planRelease (std::mt19937_64& rng)
{
    std::vector<Planned> files;
    for (int i = 0; i < 20; ++i)
        files.push_back ({ "lib/libkelvo-part" + juce::String (i) + ".so", randomBytes (rng, 400000 + rng() % 1100000), Change::bytesInserted });
    for (int i = 0; i < 1000; ++i)
        files.push_back ({ "samples/kit" + juce::String (i / 50).paddedLeft ('0', 2) + "/sample" + juce::String (i).paddedLeft ('0', 4) + ".wav",
                           randomBytes (rng, 60000 + rng() % 240000),
                           i % 3 == 0 ? Change::allNew : Change::regionRewritten });
    for (int i = 0; i < 180; ++i)
        files.push_back ({ "presets/preset" + juce::String (i).paddedLeft ('0', 3) + ".kpreset", presetText (rng, 60 + (int) (rng() % 120)), Change::linesAdded });
    for (size_t i = 0; i < files.size(); ++i)
        if (i % 20 != 7)
            files[i].change = Change::none;
    return files;
}

// The programs' files, with their modes, below the release's root.
bool copyPrograms (const juce::File& programs, const juce::File& root, Counts& counts)
{
    const auto files = programs.findChildFiles (juce::File::findFiles, true);

    if (files.isEmpty() || ! programs.getChildFile ("Kelvo").existsAsFile())
    {
        std::fprintf (stderr, "%s holds no Kelvo\n", programs.getFullPathName().toRawUTF8());
        return false;
    }

    for (const auto& file : files)
    {
        juce::MemoryBlock bytes;
        const auto copy = root.getChildFile (file.getRelativePathFrom (programs));
        struct stat info {};

        if (stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! file.loadFileAsData (bytes) || ! writeFile (copy, bytes, counts)
            || ! copy.setExecutePermission ((info.st_mode & S_IXUSR) != 0))
            return false;
    }

    return true;
}

int generate (char** argv)
{
    std::mt19937_64 rng ((std::uint64_t) juce::String (argv[2]).getLargeIntValue());
    const juce::File oldRoot (argv[3]), newRoot (argv[4]);
    Counts oldCounts, newCounts;
    int changedFiles = 0;

    if (! copyPrograms (juce::File (argv[5]), oldRoot, oldCounts) || ! copyPrograms (juce::File (argv[6]), newRoot, newCounts))
        return 1;

    for (auto& file : planRelease (rng))
    {
        const auto newBytes = changed (file.bytes, file.change, rng);
        changedFiles += file.change != Change::none ? 1 : 0;
        if (! writeFile (oldRoot.getChildFile (file.path), file.bytes, oldCounts)
            || ! writeFile (newRoot.getChildFile (file.path), newBytes, newCounts))
            return 1;
    }

    for (int i = 0; i < 12; ++i)
        if (! writeFile (newRoot.getChildFile ("samples/kit20/added" + juce::String (i) + ".wav"), randomBytes (rng, 60000 + rng() % 240000), newCounts))
            return 1;
    for (int i = 0; i < 3; ++i)
        if (! writeFile (newRoot.getChildFile ("presets/added" + juce::String (i) + ".kpreset"), presetText (rng, 100), newCounts))
            return 1;

    std::printf ("old_files=%d old_bytes=%lld new_files=%d new_bytes=%lld changed=%d added=15\n", oldCounts.files,
                 (long long) oldCounts.bytes, newCounts.files, (long long) newCounts.bytes, changedFiles);
    return 0;
}

//==============================================================================
// The delta's manifest

bool readManifest (const char* path, DeltaManifest& m)
{
    const auto read = readDeltaManifest (juce::File (path), m);
    if (read.failed())
        std::fprintf (stderr, "manifest: %s\n", read.getErrorMessage().toRawUTF8());
    return read.wasOk();
}

int manifest (char** argv)
{
    DeltaManifest m;
    if (! readManifest (argv[2], m))
        return 1;

    int counts[4] = {};
    std::uint64_t payload[4] = {}, largestPatched = 0;
    for (const auto& e : m.entries)
    {
        if (e.kind != DeltaKind::file)
            continue;
        const auto method = (int) e.method;
        ++counts[method];
        payload[method] += e.payloadBytes;
        if (e.method == DeltaMethod::patch || e.method == DeltaMethod::diff)
            largestPatched = std::max ({ largestPatched, e.size, e.oldSize });
    }
    std::printf ("same=%d patch=%d diff=%d whole=%d manifest_bytes=%llu patch_bytes=%llu diff_bytes=%llu whole_bytes=%llu "
                 "largest_patched=%llu\n", counts[0], counts[1], counts[3], counts[2], (unsigned long long) m.payloadStart,
                 (unsigned long long) payload[1], (unsigned long long) payload[3], (unsigned long long) payload[2],
                 (unsigned long long) largestPatched);
    return 0;
}

int files (char** argv)
{
    DeltaManifest m;
    if (! readManifest (argv[2], m))
        return 1;

    static const char* names[] = { "same", "patch", "whole", "diff" };
    for (const auto& e : m.entries)
        if (e.kind == DeltaKind::file && e.method != DeltaMethod::same)
            std::printf ("%s %llu %s %llu\n", e.path.c_str(), (unsigned long long) e.size, names[(int) e.method],
                         (unsigned long long) e.payloadBytes);
    return 0;
}

//==============================================================================
// The update

using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

bool check (const juce::Result& result, const char* step)
{
    if (result.failed())
        std::fprintf (stderr, "%s failed: %s\n", step, result.getErrorMessage().toRawUTF8());
    return result.wasOk();
}

// When the update's status texts first came: where its download ends
// ("Checking the download..."), where its verify ends (the rebuild's or the
// unpacking's text) and where the installation starts ("Installing...").
// A status that says the delta did not fit is kept too.
struct StepTimes
{
    Clock::time_point checking, building, installing;
    juce::String fallback;
};

UpdateProgress recordSteps (StepTimes& times)
{
    return [&times] (const juce::String& status, double)
    {
        const auto now = Clock::now();
        if (status.startsWith ("Checking") && times.checking == Clock::time_point())
            times.checking = now;
        if ((status.startsWith ("Rebuilding") || status.startsWith ("Unpacking")) && times.building == Clock::time_point())
            times.building = now;
        if (status.startsWith ("Installing") && times.installing == Clock::time_point())
            times.installing = now;
        if (status.startsWith ("The delta didn't fit"))
            times.fallback = status;
        return true;
    };
}

double between (Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double> (to - from).count();
}

// The whole update as the patcher's screen runs it: lookup, then
// updateInstallation (download, verify, apply or unpack, install). "archive"
// drops the release's deltas from the record, as if none were published.
int update (char** argv)
{
    const bool useDelta = std::strcmp (argv[2], "delta") == 0;
    const juce::File root (argv[3]);

    const auto began = Clock::now();
    Release release;
    if (! check (fetchLatest (release, "kelvo/kelvo"), "lookup"))
        return 1;
    const auto looked = Clock::now();

    if (! useDelta)
        release.deltas.clear();
    else if (! deltaFor (release, argv[4]))
    {
        std::fprintf (stderr, "lookup: the release offers no delta from %s\n", argv[4]);
        return 1;
    }

    StepTimes times;
    if (! check (updateInstallation (release, argv[4], root, Layout::folder, recordSteps (times)).result, "update"))
        return 1;
    const auto installed = Clock::now();

    if (times.fallback.isNotEmpty())
        std::fprintf (stderr, "%s\n", times.fallback.toRawUTF8());

    // What the installed release came from: the delta, or after a fallback
    // (which empties the staging folder) the archive alone.
    const auto delta = deltaFor (release, argv[4]);
    const auto downloaded = delta && times.fallback.isEmpty() ? delta->size : release.size;

    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    std::printf ("lookup=%.3f download=%.3f verify=%.3f build=%.3f install=%.3f total=%.3f downloaded=%lld fell_back=%d maxrss_kb=%ld\n",
                 between (began, looked), between (looked, times.checking), between (times.checking, times.building),
                 between (times.building, times.installing), between (times.installing, installed), between (began, installed),
                 (long long) downloaded, times.fallback.isNotEmpty() ? 1 : 0, usage.ru_maxrss);
    return 0;
}

// applyDelta alone, for its time and peak memory.
int applyStep (char** argv)
{
    const char* const threads = std::getenv ("DELTA_BENCH_THREADS");
    const auto began = Clock::now();
    const auto outcome = applyDelta (juce::File (argv[2]), juce::File (argv[3]), juce::File (argv[4]), {}, {},
                                     threads != nullptr ? std::atoi (threads) : 0);
    if (threads != nullptr)
        std::fprintf (stderr, "applyDelta %.3f s\n", secondsSince (began));
    return check (outcome.result(), "apply") ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    const juce::String mode (argc > 1 ? argv[1] : "");
    if (mode == "generate" && argc == 7)
        return generate (argv);
    if (mode == "manifest" && argc == 3)
        return manifest (argv);
    if (mode == "files" && argc == 3)
        return files (argv);
    if (mode == "update" && argc == 5 && (std::strcmp (argv[2], "delta") == 0 || std::strcmp (argv[2], "archive") == 0))
        return update (argv);
    if (mode == "apply" && argc == 5)
        return applyStep (argv);

    std::fprintf (stderr, "usage: %s generate SEED OLD_ROOT NEW_ROOT OLD_PROGRAMS NEW_PROGRAMS | manifest DELTA | files DELTA\n"
                          "       | update delta|archive INSTALL_ROOT INSTALLED_VERSION\n"
                          "       | apply DELTA INSTALL_ROOT UNPACKED\n", argv[0]);
    return 2;
}
