// Times the engine's download and verify, and a whole update, for
// bench/download/run.sh.
//
//   download_bench download URL TARGET SIZE
//   download_bench verify TARGET SIZE SHA256
//   download_bench update INSTALL_ROOT [WRITER_FILE]
//       the update as the patcher runs it from the host KELVO_UPDATE_URL names:
//       lookup, then updateInstallation (no delta: the archive); with
//       WRITER_FILE, another process (dd) starts writing 1 GiB of zeros to it
//       as the install begins, as a recording on the same file system would
//
// Prints one line: "<mode> seconds=<s> maxrss_kb=<peak resident set of this process>",
// and for "update" the time up to the end of each step too.

#include <Installation.h>
#include <Updater.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
using namespace kelvo::updater;
using Clock = std::chrono::steady_clock;

double secondsBetween (Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double> (to - from).count();
}

bool check (const juce::Result& result, const char* step)
{
    if (result.failed())
        std::fprintf (stderr, "%s failed: %s\n", step, result.getErrorMessage().toRawUTF8());

    return result.wasOk();
}

// A process writing 1 GiB to `file`, started by the first call; waited for
// when this goes.
struct Writer
{
    explicit Writer (juce::String file) : path (std::move (file)) {}

    ~Writer()
    {
        int status = 0;

        if (pid > 0)
            waitpid (pid, &status, 0);
    }

    void start()
    {
        if (path.isEmpty() || pid > 0)
            return;

        const auto target = "of=" + path;
        char* const args[] = { const_cast<char*> ("dd"), const_cast<char*> ("if=/dev/zero"), const_cast<char*> (target.toRawUTF8()),
                               const_cast<char*> ("bs=1M"), const_cast<char*> ("count=1024"), const_cast<char*> ("status=none"), nullptr };

        if (posix_spawnp (&pid, "dd", nullptr, nullptr, args, environ) != 0)
            pid = -1;
    }

    const juce::String path;
    pid_t pid = -1;
};

int update (const juce::File& root, const juce::String& writerFile)
{
    const auto began = Clock::now();
    Release release;

    if (! check (fetchLatest (release, "kelvo/kelvo"), "lookup"))
        return 1;

    release.deltas.clear();
    const auto looked = Clock::now();
    Clock::time_point checking, unpacking, ready;
    Writer writer (writerFile);

    // The engine's one call, timed by the statuses it reports on the way.
    const auto updated = updateInstallation (release, {}, root, Layout::folder,
                                             [&] (const juce::String& status, const TransferProgress&)
                                             {
                                                 if (status.startsWith ("Checking"))
                                                     checking = Clock::now();
                                                 else if (status.startsWith ("Unpacking"))
                                                     unpacking = Clock::now();
                                                 else if (status.startsWith ("Installing"))
                                                 {
                                                     ready = Clock::now();
                                                     writer.start();
                                                 }

                                                 return true;
                                             }).result;

    if (! check (updated, "updateInstallation"))
        return 1;

    if (writerFile.isNotEmpty() && writer.pid <= 0)
    {
        std::fprintf (stderr, "the writer did not start\n");
        return 1;
    }

    const auto installed = Clock::now();
    cleanUpOldFiles (root, Layout::folder);

    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    std::printf ("update seconds=%.3f lookup=%.3f download=%.3f verify=%.3f unpack=%.3f install=%.3f maxrss_kb=%ld\n",
                 secondsBetween (began, installed), secondsBetween (began, looked), secondsBetween (looked, checking),
                 secondsBetween (checking, unpacking), secondsBetween (unpacking, ready), secondsBetween (ready, installed),
                 usage.ru_maxrss);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if ((argc == 3 || argc == 4) && std::strcmp (argv[1], "update") == 0)
        return update (juce::File (argv[2]), argc == 4 ? juce::String (argv[3]) : juce::String());

    if (argc != 5 || (std::strcmp (argv[1], "download") != 0 && std::strcmp (argv[1], "verify") != 0))
    {
        std::fprintf (stderr, "usage: %s download URL TARGET SIZE | verify TARGET SIZE SHA256 | update INSTALL_ROOT [WRITER_FILE]\n", argv[0]);
        return 2;
    }

    const bool isDownload = std::strcmp (argv[1], "download") == 0;
    Release release;
    release.assetName = "Kelvo-bench-Linux.tar.gz";

    juce::File target;
    if (isDownload)
    {
        release.downloadUrl = argv[2];
        target = juce::File (argv[3]);
        release.size = juce::String (argv[4]).getLargeIntValue();
    }
    else
    {
        target = juce::File (argv[2]);
        release.size = juce::String (argv[3]).getLargeIntValue();
        release.sha256 = argv[4];
    }

    // Progress is reported as the update screen would receive it.
    double lastFraction = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto result = isDownload ? download (release, target, [&] (double f) { lastFraction = f; return true; })
                                   : verify (release, target);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);

    if (result.failed())
    {
        std::fprintf (stderr, "%s failed: %s\n", argv[1], result.getErrorMessage().toRawUTF8());
        return 1;
    }

    if (isDownload && lastFraction != 1.0)
    {
        std::fprintf (stderr, "download ended at fraction %f\n", lastFraction);
        return 1;
    }

    std::printf ("%s seconds=%.3f maxrss_kb=%ld\n", argv[1], elapsed.count(), usage.ru_maxrss);
    return 0;
}
