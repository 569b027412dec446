/*
 * Builds a comparable listing of a folder tree for tests: each entry below the root becomes one
 * map line keyed by its relative path, so two listings taken before and after an operation compare
 * with one equality and any difference names its path.
 */
#include "Trees.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

namespace kelvo::test
{

namespace fs = std::filesystem;

std::map<std::string, std::string> treeListing (const juce::File& root, Times times, const std::string& skip)
{
    std::map<std::string, std::string> entries;
    const fs::path top (root.getFullPathName().toStdString());
    std::error_code error;

    // An error from opening or advancing the iterator ends the walk, and the listing then holds
    // only what was seen before it.
    for (auto it = fs::recursive_directory_iterator (top, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
    {
        const auto relative = it->path().lexically_relative (top).string();

        if (! skip.empty() && relative.rfind (skip, 0) == 0)
        {
            // A skipped folder is not descended into, so nothing below it is listed either.
            it.disable_recursion_pending();
            continue;
        }

        const auto status = it->symlink_status();
        std::ostringstream line;
        // Permission bits are written in octal, so a folder with mode 0755 gives the line "755
        // dir".
        line << std::oct << (unsigned) status.permissions() << std::dec << ' ';

        if (fs::is_symlink (status))
            line << "link " << fs::read_symlink (it->path(), error).string();
        else if (fs::is_directory (status))
            line << "dir";
        else
        {
            std::ifstream in (it->path(), std::ios::binary);
            const std::string bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
            line << "file ";

            if (times == Times::shown)
                line << fs::last_write_time (it->path(), error).time_since_epoch().count() << ' ';

            // Short contents as they are; long ones by length and hash, so
            // that a difference stays readable.
            if (bytes.size() <= 64)
                line << bytes;
            else
                line << bytes.size() << " bytes, hash " << std::hash<std::string>() (bytes);
        }

        entries[relative] = line.str();
    }

    return entries;
}

} // namespace kelvo::test
