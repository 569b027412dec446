// Times the engine's download and verify for bench/download/run.sh.
//
//   download_bench download URL TARGET SIZE
//   download_bench verify TARGET SIZE SHA256
//
// Prints one line: "<mode> seconds=<s> maxrss_kb=<peak resident set of this process>".

#include <Updater.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main (int argc, char** argv)
{
    using namespace kelvo::updater;

    if (argc != 5 || (std::strcmp (argv[1], "download") != 0 && std::strcmp (argv[1], "verify") != 0))
    {
        std::fprintf (stderr, "usage: %s download URL TARGET SIZE | verify TARGET SIZE SHA256\n", argv[0]);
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
