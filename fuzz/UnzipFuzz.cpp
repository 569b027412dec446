// Zip unpacking: the input is the archive. A sandbox holds the archive, the
// destination and things outside it (a file, a folder, a link out of the
// sandbox); after every run nothing but the destination may have changed in
// content, mode, time or kind, and a failure is a message fit to show.
#include <Updater.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

namespace fs = std::filesystem;

namespace
{
// Everything below `root`, links not followed, except the subtree `skip`.
std::map<std::string, std::string> listing (const fs::path& root, const fs::path& skip)
{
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
        line = std::to_string (info.st_mode) + " " + std::to_string (info.st_size) + " "
             + std::to_string (info.st_mtim.tv_sec) + "." + std::to_string (info.st_mtim.tv_nsec);

        if (S_ISLNK (info.st_mode))
            line += " -> " + fs::read_symlink (path, error).string();
        else if (S_ISREG (info.st_mode))
            line += " " + juce::File (path.string()).loadFileAsString().toStdString();
    }

    return entries;
}

struct Sandbox
{
    Sandbox()
    {
        root.createDirectory();
        (root.getChildFile ("outside")).createDirectory();
        root.getChildFile ("victim.txt").replaceWithText ("victim");
        root.getChildFile ("outside/keep.txt").replaceWithText ("keep");
        fs::create_symlink ("../victim.txt", (root.getFullPathName() + "/outside/link").toStdString());
        fs::create_symlink ("/", (root.getFullPathName() + "/outside/top").toStdString());
    }

    const juce::File root = juce::File::createTempFile ("kelvo-fuzz-unzip");
    const juce::File parent = root.getParentDirectory();
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Sandbox box;
    const auto archive = box.root.getChildFile ("Kelvo-Linux.zip");
    const auto destination = box.root.getChildFile ("dest");
    const auto rootPath = fs::path (box.root.getFullPathName().toStdString());

    archive.replaceWithData (data, size);
    const auto before = listing (rootPath, rootPath / "dest");

    const auto result = kelvo::updater::unpack (archive, destination);
    const auto after = listing (rootPath, rootPath / "dest");

    if (before != after)
    {
        std::cerr << "unpacking changed something outside the destination\n";
        std::abort();
    }

    if (result.failed())
    {
        const auto message = result.getErrorMessage();

        if (! (message.startsWith ("Couldn't unpack: ") || message == "The download isn't a readable zip file."))
        {
            std::cerr << "unexpected failure: " << message << "\n";
            std::abort();
        }
    }

    return 0;
}
