#pragma once

// Shared helpers for the unpacking, layout and installation tests:
// small file makers, the probe and fault shim in child processes, and
// a listing of a tree that shows any change of content, mode, time or link.

#include "Process.h"
#include "TempFolder.h"

#include <Installation.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kelvo::test
{

namespace fs = std::filesystem;

inline juce::File write (const juce::File& file, const juce::String& text, fs::perms mode = fs::perms (0644))
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text, false, false, nullptr);
    fs::permissions (file.getFullPathName().toStdString(), mode);
    return file;
}

inline juce::File makeLink (const juce::File& link, const juce::String& target)
{
    link.getParentDirectory().createDirectory();
    fs::create_symlink (target.toStdString(), link.getFullPathName().toStdString());
    return link;
}

inline unsigned modeOf (const juce::File& file)
{
    return (unsigned) fs::symlink_status (file.getFullPathName().toStdString()).permissions() & 07777u;
}

// One line per entry below `root`, links not followed: kind, mode, and the
// content and modification time of files or the text of links. The entry at
// the relative path `skip` is left out unread (it may be a FIFO).
inline std::map<std::string, std::string> listing (const juce::File& root, const std::string& skip = {})
{
    std::map<std::string, std::string> entries;
    const fs::path top (root.getFullPathName().toStdString());

    for (const auto& entry : fs::recursive_directory_iterator (top))
    {
        if (! skip.empty() && entry.path().lexically_relative (top).string() == skip)
            continue;

        const auto status = entry.symlink_status();
        std::ostringstream line;
        line << std::oct << (unsigned) status.permissions() << std::dec << ' ';

        if (fs::is_symlink (status))
        {
            line << "link " << fs::read_symlink (entry.path()).string();
        }
        else if (fs::is_directory (status))
        {
            line << "dir";
        }
        else
        {
            std::ifstream in (entry.path(), std::ios::binary);
            line << "file " << fs::last_write_time (entry.path()).time_since_epoch().count() << ' ' << in.rdbuf();
        }

        entries[entry.path().lexically_relative (top).string()] = line.str();
    }

    return entries;
}

// The listing without the entries whose path below `root` starts with `prefix`
// (a folder the operation under test is allowed to change).
inline std::map<std::string, std::string> listingWithout (const juce::File& root, const std::string& prefix)
{
    auto entries = listing (root);

    for (auto it = entries.begin(); it != entries.end();)
        it = it->first.rfind (prefix, 0) == 0 ? entries.erase (it) : std::next (it);

    return entries;
}

inline juce::String probePath()      { return KELVO_PROBE; }
inline juce::String shimPath()       { return KELVO_FAULT_SHIM; }
inline juce::String sourceFolder()   { return KELVO_TEST_SOURCE_DIR; }

// The probe program in a child process, with extra environment settings.
inline juce::String probe (const juce::StringArray& environment, const juce::StringArray& args)
{
    juce::StringArray command { "env" };
    command.addArray (environment);
    command.add (probePath());
    command.addArray (args);
    return run (Command (command).withErrorInOutput()).outText();
}

inline juce::File makeZip (const juce::File& archive, const juce::StringArray& entries)
{
    archive.getParentDirectory().createDirectory();
    juce::StringArray command { "python3", sourceFolder() + "/make_zip.py", archive.getFullPathName() };
    command.addArray (entries);
    EXPECT_EQ (run (Command (command).withErrorInOutput()).status, 0);
    return archive;
}

} // namespace kelvo::test
