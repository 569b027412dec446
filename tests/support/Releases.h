#pragma once

// Release pairs for the delta tests: trees written from a list of items,
// packed with the real tar or zip, an "installation" of the old one, and the
// vendor's program run on the pair.

#include "Process.h"
#include "TempFolder.h"
#include "Trees.h"

#include <Delta.h>
#include <Installation.h>
#include <Updater.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kelvo::test
{

namespace fs = std::filesystem;

struct Item
{
    enum class Kind { file, folder, link } kind;
    std::string path, content; // a link's content is its target
    unsigned mode = 0644;
};

inline Item file (const std::string& path, const std::string& content, unsigned mode = 0644) { return { Item::Kind::file, path, content, mode }; }
inline Item folder (const std::string& path, unsigned mode = 0755) { return { Item::Kind::folder, path, {}, mode }; }
inline Item link (const std::string& path, const std::string& target) { return { Item::Kind::link, path, target, 0 }; }

// Bytes that don't compress: `size` of them from `seed`.
inline std::string noise (unsigned seed, size_t size)
{
    std::mt19937 random (seed);
    std::string bytes (size, '\0');

    for (auto& byte : bytes)
        byte = (char) (random() & 0xff);

    return bytes;
}

// `bytes` with a few bytes changed near `at`.
inline std::string edited (std::string bytes, size_t at)
{
    for (size_t i = at; i < at + 16 && i < bytes.size(); ++i)
        bytes[i] = (char) ~bytes[i];

    return bytes;
}

inline void writeTree (const juce::File& root, const std::vector<Item>& items)
{
    const fs::path top (root.getFullPathName().toStdString());
    fs::create_directories (top);

    for (const auto& item : items)
    {
        const auto place = top / item.path;
        fs::create_directories (place.parent_path());

        if (item.kind == Item::Kind::folder)
            fs::create_directories (place);
        else if (item.kind == Item::Kind::link)
            fs::create_symlink (item.content, place);
        else
            std::ofstream (place, std::ios::binary) << item.content;

        if (item.kind != Item::Kind::link)
            fs::permissions (place, fs::perms (item.mode));
    }
}

enum class Packer { tar, zip };

// Packs the items with the real tar (.tar.gz) or zip (.zip, links kept).
inline juce::File pack (const juce::File& folder, const juce::String& name, const std::vector<Item>& items, Packer packer)
{
    const auto source = folder.getChildFile ("src-" + name);
    writeTree (source, items);
    const auto archive = folder.getChildFile (name + (packer == Packer::tar ? ".tar.gz" : ".zip"));
    const auto made = packer == Packer::tar
        ? run (Command ({ "tar", "-czf", archive.getFullPathName(), "-C", source.getFullPathName(), "." }))
        : run (Command ({ "zip", "-q", "-r", "-y", archive.getFullPathName(), "." }).inFolder (source));
    EXPECT_TRUE (made.succeeded()) << made.err;
    return archive;
}

// KelvoDelta OLD NEW OUT, run as the vendor runs it; with --threads when
// `threads` is given.
inline Outcome makeDeltaFile (const juce::File& oldArchive, const juce::File& newArchive, const juce::File& delta, int threads = 0)
{
    juce::StringArray args { KELVO_DELTA_PROGRAM };

    if (threads > 0)
        args.addArray ({ "--threads", juce::String (threads) });

    args.addArray ({ oldArchive.getFullPathName(), newArchive.getFullPathName(), delta.getFullPathName() });
    return run (Command (args));
}

// An installation of a release: the archive unpacked as the engine does, its
// root (`rootName` inside it) being the installation. The staging folder
// sits inside, with the delta in it, as the update flow lays them out.
struct Installation
{
    Installation (const juce::File& folder, const juce::File& archive, const std::string& rootName)
        : unpacked (folder.getChildFile ("installed")),
          root (rootName.empty() ? unpacked : unpacked.getChildFile (rootName)),
          staging (root.getChildFile (".kelvo-update")),
          delta (staging.getChildFile ("Kelvo-0.8.0-to-0.9.0-Linux.delta")),
          target (staging.getChildFile ("unpacked"))
    {
        EXPECT_TRUE (updater::unpack (archive, unpacked).wasOk());
        staging.createDirectory();
    }

    std::map<std::string, std::string> files() const { return treeListing (root, Times::shown, ".kelvo-update"); }

    juce::File unpacked, root, staging, delta, target;
};

inline bool isEmptyOrAbsent (const juce::File& folder)
{
    return ! folder.exists() || folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*") == 0;
}

} // namespace kelvo::test
