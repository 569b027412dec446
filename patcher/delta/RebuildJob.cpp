// A rebuild's settled facts: where the release roots are, what the staging
// folder is called, which mode bits stay, where each frame starts.
#include "RebuildJob.h"
#include "Installation.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace kelvo::updater
{

namespace
{
    // The process's umask, read from /proc without changing it: umask() can
    // only be read by setting it, which races with files made meanwhile on
    // other threads. Where /proc can't tell, it is set briefly to a strict mask.
    mode_t currentUmask()
    {
        std::ifstream status ("/proc/self/status");

        for (std::string line; std::getline (status, line);)
            if (line.rfind ("Umask:", 0) == 0)
                return (mode_t) (std::strtoul (line.c_str() + 6, nullptr, 8) & 0777);

        const auto mask = umask (077);
        umask (mask);
        return mask;
    }

    // The mode bits of a delta's entries that stay, as tar keeps an archive's
    // (told so when run by root): only the permission bits that the umask
    // leaves, never set-user-ID, set-group-ID or sticky.
    std::uint32_t keptModeBitsForThisUser()
    {
        return keptReleaseModeBits & ~(std::uint32_t) currentUmask();
    }

    // The staging folder's name, when it lies directly in the installation:
    // no installed file is ever taken from there.
    std::string stagingNameFor (const juce::File& installRoot, const juce::File& unpackedDir)
    {
        const auto staging = unpackedDir.getParentDirectory();
        return staging.getParentDirectory() == installRoot ? staging.getFileName().toStdString() : std::string();
    }

    std::vector<std::string> filesAndLinksOf (const DeltaManifest& manifest)
    {
        std::vector<std::string> paths;

        for (const auto& entry : manifest.entries)
            if (entry.kind != DeltaKind::folder)
                paths.push_back (entry.path);

        return paths;
    }
} // namespace

bool RebuildJob::mayHardLink (const DeltaEntry& entry) const
{
    return mayShareInstalledIdentity (entry.path, releaseRoots);
}

void prepareJob (RebuildJob& job, const juce::File& installRoot, const juce::File& unpackedDir)
{
    job.unpacked = unpackedDir.getFullPathName().toStdString();
    job.installRoot = installRoot.getFullPathName().toStdString();
    job.stagingName = stagingNameFor (installRoot, unpackedDir);
    job.releaseRoots = possibleReleaseRoots (filesAndLinksOf (job.manifest));
    job.keptModeBits = keptModeBitsForThisUser();
    job.owner = releaseEntryOwner (installRoot);
    job.frameAt.clear();

    auto at = job.manifest.payloadStart;

    for (const auto& entry : job.manifest.entries)
    {
        job.frameAt.push_back (at);
        at += entry.payloadBytes;
    }
}

bool MadeSoFar::upTo (std::uint64_t bytes)
{
    const auto more = bytes - std::exchange (counted, bytes);
    return more == 0 || work.made (more);
}

} // namespace kelvo::updater
