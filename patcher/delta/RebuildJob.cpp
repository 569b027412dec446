// A rebuild's settled facts: where the release roots are, what the staging
// folder is called, which mode bits stay, where each frame starts.
#include "RebuildJob.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace kelvo::updater
{

namespace
{
    // The folder that holds `path` ("" for the top), and its name.
    std::string folderOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        return slash == std::string::npos ? std::string() : path.substr (0, slash);
    }

    std::string nameOf (const std::string& path)
    {
        return path.substr (path.rfind ('/') + 1);
    }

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

    // The folders holding a file "Kelvo": install() takes the shallowest as
    // the release's root, so none of them may hold a hard link.
    std::set<std::string> releaseRootsOf (const DeltaManifest& manifest)
    {
        std::set<std::string> roots;

        // A link named "Kelvo" counts: install() follows it to tell a file.
        for (const auto& entry : manifest.entries)
            if (entry.kind != DeltaKind::folder && nameOf (entry.path) == "Kelvo")
                roots.insert (folderOf (entry.path));

        return roots;
    }
} // namespace

bool RebuildJob::mayHardLink (const DeltaEntry& entry) const
{
    return releaseRoots.count (folderOf (entry.path)) == 0;
}

void prepareJob (RebuildJob& job, const juce::File& installRoot, const juce::File& unpackedDir)
{
    job.unpacked = unpackedDir.getFullPathName().toStdString();
    job.installRoot = installRoot.getFullPathName().toStdString();
    job.stagingName = stagingNameFor (installRoot, unpackedDir);
    job.releaseRoots = releaseRootsOf (job.manifest);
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
