// Delta files: the input is the delta, applied to a small installation in a
// sandbox that also holds things outside it (a file, a link out of the
// sandbox). Its seeds make files in every way, binary patches included, and
// links that lead anywhere. A manifest stored plain (not starting with zstd's magic number)
// is compressed first, and the manifest's checksum is made to fit, so that
// mutations of the plain seeds reach the reader's checks past the digest and
// the decompression, and those of the compressed seeds the decompression. After every run nothing but the "unpacked"
// folder may have changed, a failure leaves no "unpacked" behind and says
// why in a sentence, and a success rebuilt only what the manifest names.
#include "SandboxListing.h"
#include <Delta.h>
#include <Sha256.h>

#include <sys/stat.h>
#include <zstd.h>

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

// Code as a compiler lays it out: 5-byte instructions holding addresses of
// others, which `inserted` bytes in the middle move (make_delta_seeds.sh
// writes the same bytes).
std::string code (size_t inserted)
{
    std::string bytes;

    for (std::uint32_t i = 0; i < 1024; ++i)
    {
        if (i == 512)
            bytes.append (inserted, '\x90');

        const auto target = (i * 97) % 1024;
        const auto address = 0x1000 + target * 5 + (target >= 512 ? (std::uint32_t) inserted : 0);
        bytes.push_back ((char) (i % 7));

        for (int b = 0; b < 4; ++b)
            bytes.push_back ((char) ((address >> (8 * b)) & 0xff));
    }

    return bytes;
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
        write (install / "lib/code.so", code (0), fs::perms (0755));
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

constexpr size_t manifestAt = 56, lengthAt = 16, digestAt = 24;

// A plain manifest stored as a zstd frame, with the header's length to match.
void packPlainManifest (std::string& bytes)
{
    const auto manifestBytes = juce::ByteOrder::littleEndianInt64 (bytes.data() + lengthAt);

    if (manifestBytes < 4 || manifestBytes > bytes.size() - manifestAt
        || juce::ByteOrder::littleEndianInt (bytes.data() + manifestAt) == ZSTD_MAGICNUMBER)
        return;

    std::string frame (ZSTD_compressBound ((size_t) manifestBytes), '\0');
    const auto written = ZSTD_compress (frame.data(), frame.size(), bytes.data() + manifestAt, (size_t) manifestBytes, 1);

    if (ZSTD_isError (written))
        return;

    frame.resize (written);
    bytes.replace (manifestAt, (size_t) manifestBytes, frame);

    for (size_t i = 0; i < 8; ++i)
        bytes[lengthAt + i] = (char) ((written >> (8 * i)) & 0xff);
}

// The header's manifest checksum, made to fit the stored manifest that follows it.
std::string withFittingManifest (const uint8_t* data, size_t size)
{
    std::string bytes (reinterpret_cast<const char*> (data), size);

    if (size < manifestAt)
        return bytes;

    packPlainManifest (bytes);
    const auto manifestBytes = juce::ByteOrder::littleEndianInt64 (bytes.data() + lengthAt);

    if (manifestBytes <= bytes.size() - manifestAt)
        if (const auto digest = kelvo::updater::sha256Of (bytes.data() + manifestAt, (size_t) manifestBytes))
            std::memcpy (bytes.data() + digestAt, digest->data(), digest->size());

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
    std::ofstream (box.delta, std::ios::binary | std::ios::trunc) << withFittingManifest (data, size);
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
