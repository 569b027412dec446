#pragma once

// What the fuzz targets that write into a sandbox compare before and after a
// run: every entry of the sandbox, by path.

#include <juce_core/juce_core.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

// Whether a listing shows folders' times. A folder's time changes with its
// entries, so a target whose own folder comes and goes leaves them out.
enum class FolderTimes { shown, ignored };

// Everything below `root`, links not followed, except the subtree `skip`:
// kind and mode, and size, time and bytes, or a link's target.
inline std::map<std::string, std::string> listing (const std::filesystem::path& root, const std::filesystem::path& skip,
                                                   FolderTimes folderTimes = FolderTimes::shown)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    std::error_code error;

    for (auto it = fs::recursive_directory_iterator (root, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
    {
        const auto& path = it->path();

        if (path == skip)
        {
            it.disable_recursion_pending();
            continue;
        }

        struct stat info {};
        lstat (path.c_str(), &info);
        auto& line = entries[path.string()];
        line = std::to_string (info.st_mode);

        if (folderTimes == FolderTimes::shown || ! S_ISDIR (info.st_mode))
            line += " " + std::to_string (info.st_size) + " " + std::to_string (info.st_mtim.tv_sec) + "."
                  + std::to_string (info.st_mtim.tv_nsec);

        if (S_ISLNK (info.st_mode))
            line += " -> " + fs::read_symlink (path, error).string();
        else if (S_ISREG (info.st_mode))
            line += " " + juce::File (path.string()).loadFileAsString().toStdString();
    }

    return entries;
}
