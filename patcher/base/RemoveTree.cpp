/*
 * Removes a tree with std::filesystem. Folders below are first given owner rights so their entries
 * can be unlinked, then remove_all deletes the tree, and errors are swallowed into an error_code.
 */
#include "RemoveTree.h"

#include <filesystem>

namespace kelvo::updater
{

void removeTree (const juce::File& root)
{
    namespace fs = std::filesystem;
    const fs::path top (root.getFullPathName().toStdString());
    std::error_code error;

    // symlink_status keeps a link at the top from being followed into its target.
    if (fs::is_directory (fs::symlink_status (top, error)))
    {
        fs::permissions (top, fs::perms::owner_all, fs::perm_options::add, error);

        for (auto it = fs::recursive_directory_iterator (top, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
            if (it->is_directory (error) && ! it->is_symlink (error))
                fs::permissions (it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }

    fs::remove_all (top, error);
}

} // namespace kelvo::updater
