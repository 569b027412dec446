// Delta files: the input is the delta, applied to a small installation in a
// sandbox that also holds things outside it (a file, a link out of the
// sandbox). The manifest's checksum is made to fit first, so that mutations
// reach the reader's checks. After every run nothing but the "unpacked"
// folder may have changed, a failure leaves no "unpacked" behind and says
// why in a sentence, and a success rebuilt only what the manifest names.
#include "SandboxListing.h"
#include <Delta.h>
#include <Sha256.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

namespace fs = std::filesystem;

namespace
{
void write (const fs::path& path, const std::string& text, fs::perms mode)
{
    fs::create_directories (path.parent_path());
    std::ofstream (path, std::ios::binary) << text;
    fs::permissions (path, mode);
}

// The installation that the seeds in fuzz/corpus/delta were made against
// (see fuzz/make_delta_seeds.sh).
struct Sandbox
{
    Sandbox()
    {
        std::string program;

        for (int i = 0; i < 200; ++i)
            program += "kelvo program line " + std::to_string (i) + "\n";

        std::string library;

        for (int i = 0; i < 50; ++i)
            library += "library a\n";

        write (install / "Kelvo", program, fs::perms (0755));
        write (install / "lib/a.so", library, fs::perms (0644));
        write (install / "readme.txt", "Kelvo 0.8.0\n", fs::perms (0644));
        write (top / "victim.txt", "victim", fs::perms (0644));
        fs::create_symlink ("../victim.txt", install / "lib/out");
        fs::create_symlink ("/", install / "root");
        fs::create_directories (staging);
    }

    ~Sandbox()
    {
        std::error_code error;
        fs::remove_all (top, error);
    }

    const fs::path top = juce::File::createTempFile ("kelvo-fuzz-delta").getFullPathName().toStdString();
    const fs::path install = top / "install";
    const fs::path staging = install / ".kelvo-update";
    const fs::path unpacked = staging / "unpacked";
    const fs::path delta = staging / "Kelvo-0.8.0-to-0.9.0-Linux.delta";
};

// The header's manifest checksum, made to fit the manifest that follows it.
std::string withFittingChecksum (const uint8_t* data, size_t size)
{
    std::string bytes (reinterpret_cast<const char*> (data), size);

    if (size < 56)
        return bytes;

    const auto manifestBytes = juce::ByteOrder::littleEndianInt64 (bytes.data() + 16);

    if (manifestBytes <= size - 56)
        if (const auto digest = kelvo::updater::sha256Of (bytes.data() + 56, (size_t) manifestBytes))
            std::memcpy (bytes.data() + 24, digest->data(), digest->size());

    return bytes;
}

void stop (const std::string& why)
{
    std::cerr << why << "\n";
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Sandbox box;
    std::ofstream (box.delta, std::ios::binary | std::ios::trunc) << withFittingChecksum (data, size);
    const auto before = listing (box.top, box.unpacked, FolderTimes::ignored);

    const auto outcome = kelvo::updater::applyDelta (juce::File (box.delta.string()), juce::File (box.install.string()),
                                                     juce::File (box.unpacked.string()), {});

    if (listing (box.top, box.unpacked, FolderTimes::ignored) != before)
        stop ("applying changed something outside the unpacked folder");

    if (outcome.succeeded())
    {
        kelvo::updater::DeltaManifest manifest;

        if (kelvo::updater::readDeltaManifest (juce::File (box.delta.string()), manifest).failed())
            stop ("a delta the reader refuses was applied");

        if (listing (box.unpacked, {}).size() != manifest.entries.size())
            stop ("the rebuilt tree holds other entries than the manifest");

        return 0;
    }

    std::error_code error;

    if (fs::exists (fs::symlink_status (box.unpacked, error)))
        stop ("a failure left the unpacked folder behind");

    if (outcome.message.isEmpty() || ! outcome.message.endsWithChar ('.'))
        stop ("unexpected failure: " + outcome.message.toStdString());

    return 0;
}
