// Zip unpacking: the input is the archive. A sandbox holds the archive, the
// destination and things outside it (a file, a folder, a link out of the
// sandbox); after every run nothing but the destination may have changed in
// content, mode, time or kind, and a failure is a message fit to show.
#include "SandboxListing.h"
#include <Installation.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

namespace fs = std::filesystem;

namespace
{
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
