#pragma once

// Small build folders of Kelvo for KelvoRelease's tests: a few files of
// bytes that don't compress, each version a little different from the one
// before, so that a delta between two is far smaller than an archive.

#include <juce_core/juce_core.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kelvo::test
{

// The versions the tests release, oldest first; the last is the new one.
inline juce::StringArray releaseVersions()
{
    return { "0.1.0", "0.2.0", "0.3.0", "0.4.0", "0.5.0", "0.6.0", "1.0.0" };
}

inline std::string seededNoise (unsigned seed, size_t size)
{
    std::mt19937 random (seed);
    std::string bytes (size, '\0');

    for (auto& byte : bytes)
        byte = (char) (random() & 0xff);

    return bytes;
}

// Writes the build of Kelvo `version` at `folder`: the program "Kelvo", its
// version.txt, a library that changes a little with every version, samples
// that never change (and a link to them), and from 1.0.0 on a new plug-in.
inline juce::File writeBuild (const juce::File& folder, const juce::String& version)
{
    namespace fs = std::filesystem;
    const fs::path top (folder.getFullPathName().toStdString());
    fs::create_directories (top / "lib");
    fs::create_directories (top / "share");

    const auto write = [&] (const char* path, const std::string& bytes, fs::perms mode)
    {
        std::ofstream (top / path, std::ios::binary) << bytes;
        fs::permissions (top / path, mode);
    };

    const auto index = releaseVersions().indexOf (version);
    auto library = seededNoise (1, 96 * 1024);

    for (int i = 0; i <= index; ++i)
        for (size_t at = (size_t) i * 4096; at < (size_t) i * 4096 + 32; ++at)
            library[at] = (char) ~library[at];

    write ("Kelvo", "#!/bin/sh\necho Kelvo " + version.toStdString() + "\n", fs::perms (0755));
    write ("version.txt", version.toStdString() + "\n", fs::perms (0644));
    write ("lib/libkelvo.so", library, fs::perms (0755));
    write ("share/samples.bin", seededNoise (2, 64 * 1024), fs::perms (0644));
    fs::create_symlink ("samples.bin", top / "share/samples-link");

    if (version == "1.0.0")
        write ("share/plugin.bin", seededNoise (3, 8 * 1024), fs::perms (0644));

    return folder;
}

} // namespace kelvo::test
