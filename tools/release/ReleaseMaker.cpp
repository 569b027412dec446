/*
 * Builds a release folder from a build. makeRelease checks the request and creates the output
 * folder with a ".work" scratch folder inside it. makeInto then reads the signing key, finds the
 * previous releases, packs the archive, unpacks it with the patcher's code, makes and checks one
 * delta per previous release, signs the assets and writes release.json. MakeReport gathers the
 * assets in order: the archive first, then the kept deltas, with each asset followed by its
 * signature when a key is given. The scratch folder is always removed, and on failure the whole
 * output folder is removed too.
 */
#include "ReleaseMaker.h"

#include "DeltaCheck.h"
#include "PreviousReleases.h"
#include "ReleaseArchive.h"

#include <DeltaMaker.h>
#include <Installation.h>
#include <RemoveTree.h>
#include <Sha256.h>
#include <Updater.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::release
{

namespace
{
    constexpr juce::int64 maxNotesBytes = 125000; // what GitHub takes as a release's body

    // Unsigned 32-bit subtraction stays right across the counter's wrap: started at 4294967000 ms
    // and read at 200 ms, the difference is 496, so 0.496 seconds.
    double secondsSince (juce::uint32 startMs)
    {
        return (juce::Time::getMillisecondCounter() - startMs) / 1000.0;
    }

    bool isProgram (const juce::File& file)
    {
        struct stat info {};
        // lstat doesn't follow links, so a link named Kelvo fails. A regular file passes when any
        // one of its owner, group or other execute bits is set.
        return lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode) && (info.st_mode & 0111) != 0;
    }

    // The first entry of the build that a release may not hold: anything but
    // files, folders and links (a device, FIFO or socket). Empty when none.
    juce::String firstForeignEntry (const juce::File& buildDir)
    {
        namespace fs = std::filesystem;
        const fs::path top (buildDir.getFullPathName().toStdString());
        std::error_code error;

        // The iterator doesn't descend into linked folders, and symlink_status classifies a link
        // as a link rather than as its target. Any error stops the walk and returns ".", which
        // checkRequest reports as an entry that can't be read.
        for (auto it = fs::recursive_directory_iterator (top, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
        {
            const auto kind = it->symlink_status (error).type();

            if (kind != fs::file_type::regular && kind != fs::file_type::directory && kind != fs::file_type::symlink)
                return juce::String (it->path().lexically_relative (top).string());
        }

        return error ? juce::String (".") : juce::String();
    }

    juce::Result checkRequest (const MakeRequest& request)
    {
        if (! isReleaseVersion (request.version))
            return juce::Result::fail (request.version.quoted() + " is no version: give one such as 1.2.0 (no \"v\").");

        if (! isProgram (request.buildDir.getChildFile ("Kelvo")))
            return juce::Result::fail (request.buildDir.getFullPathName() + " is no Kelvo installation: it has no program \"Kelvo\".");

        // The output folder is created before packing, so one at or inside buildDir would be
        // packed into its own archive.
        if (request.out == request.buildDir || request.out.isAChildOf (request.buildDir))
            return juce::Result::fail ("The release can't be written inside the build folder " + request.buildDir.getFullPathName() + ".");

        const auto foreign = firstForeignEntry (request.buildDir);

        if (foreign.isNotEmpty())
            return juce::Result::fail ("The build folder holds " + foreign + ", which is neither a file, a folder nor a link"
                                       " (or can't be read): a release holds nothing else.");

        if (! request.notes.existsAsFile() || request.notes.getSize() > maxNotesBytes)
            return juce::Result::fail ("Couldn't read the notes " + request.notes.getFullPathName()
                                       + " (a file of at most " + juce::String (maxNotesBytes) + " bytes).");

        if (request.deltas < 0)
            return juce::Result::fail ("--deltas takes a number from 0.");

        // An existing empty folder is accepted and reused. Anything else that exists, a file or a
        // folder with entries, is refused, because makeRelease removes the whole output folder
        // when making fails.
        const bool emptyFolder = request.out.isDirectory() && request.out.getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0;

        if (request.out.exists() && ! emptyFolder)
            return juce::Result::fail (request.out.getFullPathName() + " already holds something: name a new folder for the release.");

        return juce::Result::ok();
    }

    // The older releases, newest first, at most request.deltas of them.
    juce::Result findPrevious (const MakeRequest& request, const juce::File& work, std::vector<PreviousRelease>& previous,
                               MakeReport& report)
    {
        // The host path downloads into .work/previous and compares newVersion itself. The folder
        // path compares versions below.
        if (request.previousRepo.isNotEmpty())
            return previousFromHost (request.api, request.previousRepo, request.version, request.deltas,
                                     work.getChildFile ("previous"), previous, report.notes);

        if (request.previousDir == juce::File())
            return juce::Result::ok();

        const auto listed = previousFromFolder (request.previousDir, request.architecture, previous);

        if (listed.failed())
            return listed;

        // Every archive found is compared before the cut to request.deltas. So a folder holding a
        // release at least as new fails the run even with --deltas 0.
        for (const auto& older : previous)
            if (updater::compareVersions (request.version, older.version) <= 0)
                return juce::Result::fail ("Kelvo " + request.version + " is not newer than the previous release "
                                           + older.version + " (" + older.archive.getFileName() + ").");

        // Both lists are newest first, so the cut keeps the newest: five found with deltas 2 keeps
        // the two newest.
        if ((int) previous.size() > request.deltas)
            previous.resize ((size_t) request.deltas);

        return juce::Result::ok();
    }

    MadeAsset assetOf (const juce::File& file, double seconds)
    {
        return { file.getFileName(), file.getSize(), sha256Hex (file), seconds };
    }

    // The delta from `older`, made, checked, and kept only when smaller than the archive.
    juce::Result makeCheckedDelta (const MakeRequest& request, const PreviousRelease& older, const juce::File& archive,
                                   const juce::File& newTree, const juce::File& work, MakeReport& report)
    {
        // For older 1.1.0, new 1.2.0 and architecture x86_64, this gives
        // "Kelvo-1.1.0-to-1.2.0-Linux-x86_64.delta".
        const auto name = "Kelvo-" + older.version + "-to-" + request.version + "-Linux"
                          + (request.architecture.isEmpty() ? juce::String() : "-" + request.architecture) + ".delta";
        const auto delta = request.out.getChildFile (name);
        const auto started = juce::Time::getMillisecondCounter();
        delta::DeltaSummary summary;
        const auto made = delta::makeDelta (older.archive, archive, delta, {}, summary);

        if (made.failed())
            return juce::Result::fail ("Couldn't make " + name + ": " + made.getErrorMessage());

        // checkDelta gets the delta, the older archive and the tree unpacked from the new archive,
        // with .work/check as its scratch folder. A delta that fails is removed and fails the run.
        const auto checked = checkDelta (delta, older.archive, newTree, work.getChildFile ("check"));

        if (checked.failed())
        {
            delta.deleteFile();
            return checked;
        }

        // A delta at least as large as the archive is dropped with a note instead of failing the
        // run.
        if (delta.getSize() >= archive.getSize())
        {
            report.notes.add (name + " was left out: it is not smaller than the archive (" + juce::String (delta.getSize())
                              + " bytes, the archive " + juce::String (archive.getSize()) + ").");
            delta.deleteFile();
            return juce::Result::ok();
        }

        report.assets.push_back (assetOf (delta, secondsSince (started)));
        return juce::Result::ok();
    }

    juce::Result signAssets (const MakeRequest& request, const SecretKey& key, MakeReport& report)
    {
        std::vector<MadeAsset> withSignatures;

        // Each asset is copied, and its signature follows it: [archive, delta] becomes [archive,
        // archive.minisig, delta, delta.minisig]. On failure, report.assets keeps the unsigned
        // list.
        for (const auto& asset : report.assets)
        {
            withSignatures.push_back (asset);
            const auto file = request.out.getChildFile (asset.name);
            const auto started = juce::Time::getMillisecondCounter();
            const auto signedNow = signAndCheck (key, file, request.version);

            if (signedNow.failed())
                return signedNow;

            withSignatures.push_back (assetOf (file.getSiblingFile (asset.name + ".minisig"), secondsSince (started)));
        }

        report.assets = withSignatures;
        return juce::Result::ok();
    }

    juce::Result writeReleaseJson (const MakeRequest& request, const MakeReport& report)
    {
        juce::Array<juce::var> assets;

        for (const auto& asset : report.assets)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("name", asset.name);
            entry->setProperty ("size", asset.size);
            entry->setProperty ("sha256", asset.sha256);
            assets.add (juce::var (entry));
        }

        auto* release = new juce::DynamicObject();
        // The tag is "v" plus the version, e.g. "v1.2.0", while the name reads "Kelvo 1.2.0". The
        // notes go in as their raw text, already bounded by maxNotesBytes.
        release->setProperty ("tag", "v" + request.version);
        release->setProperty ("name", "Kelvo " + request.version);
        release->setProperty ("notes", request.notes.loadFileAsString());
        release->setProperty ("assets", assets);

        const auto file = request.out.getChildFile ("release.json");
        return file.replaceWithText (juce::JSON::toString (juce::var (release)) + "\n")
                   ? juce::Result::ok()
                   : juce::Result::fail ("Couldn't write " + file.getFullPathName() + ".");
    }

    juce::Result makeInto (const MakeRequest& request, const PasswordSource& password, const juce::File& work, MakeReport& report)
    {
        // The key is read before anything else, so a wrong password or an unreadable key fails
        // before any download or packing.
        SecretKey key;

        if (request.key != juce::File())
        {
            const auto read = readSecretKey (request.key, password, key);

            if (read.failed())
                return read;
        }

        std::vector<PreviousRelease> previous;
        auto result = findPrevious (request, work, previous, report);

        if (result.failed())
            return result;

        const auto archive = request.out.getChildFile (archiveNameFor (request.version, request.architecture));
        const auto started = juce::Time::getMillisecondCounter();
        // The root folder is the archive's name without ".tar.gz": "Kelvo-1.2.0-Linux" for 1.2.0
        // with no architecture.
        result = packArchive (request.buildDir, archive.getFileName().upToLastOccurrenceOf (".tar.gz", false, false), archive);

        if (result.failed())
            return result;

        report.assets.push_back (assetOf (archive, secondsSince (started)));
        const auto newTree = work.getChildFile ("new");
        // Unpacking with the updater's own code fails the run when the patcher can't read the
        // archive. The tree it gives is also what every delta is checked against.
        result = updater::unpack (archive, newTree, request.version);

        if (result.failed())
            return juce::Result::fail ("The patcher can't unpack " + archive.getFileName() + ": " + result.getErrorMessage());

        for (const auto& older : previous)
            if ((result = makeCheckedDelta (request, older, archive, newTree, work, report)).failed())
                return result;

        // Signing comes after all deltas, so the kept deltas are signed too. Without a key nothing
        // is signed.
        if (request.key != juce::File() && (result = signAssets (request, key, report)).failed())
            return result;

        return writeReleaseJson (request, report);
    }
}

juce::String sha256Hex (const juce::File& file)
{
    // O_CLOEXEC keeps the descriptor out of child processes such as tar.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return {};

    std::uint64_t bytes = 0;
    const auto digest = updater::sha256OfFile (fd, bytes);
    ::close (fd);
    // Gives 64 hex digits with no separators (group size 0), or an empty string when the file
    // can't be opened or the digest fails.
    return digest ? juce::String::toHexString (digest->data(), (int) digest->size(), 0) : juce::String();
}

juce::Result makeRelease (const MakeRequest& request, const PasswordSource& password, MakeReport& report)
{
    // The report is reset, so a reused report carries nothing over from an earlier call.
    report = {};
    const auto checked = checkRequest (request);

    if (checked.failed())
        return checked;

    // createDirectory also succeeds on the existing empty folder that checkRequest allowed.
    if (! request.out.createDirectory())
        return juce::Result::fail ("Couldn't create " + request.out.getFullPathName() + ".");

    const auto work = request.out.getChildFile (".work");
    const auto made = work.createDirectory() ? makeInto (request, password, work, report)
                                             : juce::Result::fail ("Couldn't create " + work.getFullPathName() + ".");
    // .work is removed whatever the result. On failure the whole output folder goes as well,
    // including an empty folder that existed before the run.
    updater::removeTree (work);

    if (made.failed())
        updater::removeTree (request.out);

    return made;
}

juce::String madeTable (const MakeReport& report)
{
    // Shares are relative to the first asset, which makeInto always makes the archive. For
    // example, a 2,500,000-byte delta against a 50,000,000-byte archive shows "5.0 %". With no
    // assets, or an empty first asset, each share is "-".
    const auto archiveBytes = report.assets.empty() ? juce::int64 (0) : report.assets.front().size;
    juce::String table = juce::String ("asset").paddedRight (' ', 44) + juce::String ("bytes").paddedLeft (' ', 12)
                         + juce::String ("of archive").paddedLeft (' ', 12) + juce::String ("seconds").paddedLeft (' ', 10) + "\n";

    for (const auto& asset : report.assets)
    {
        const auto share = archiveBytes > 0 ? juce::String (100.0 * (double) asset.size / (double) archiveBytes, 1) + " %" : juce::String ("-");
        // Padding never cuts, so a name longer than 44 characters pushes the rest of its row to
        // the right.
        table << asset.name.paddedRight (' ', 44) << juce::String (asset.size).paddedLeft (' ', 12)
              << share.paddedLeft (' ', 12) << juce::String (asset.seconds, 2).paddedLeft (' ', 10) << "\n";
    }

    return table;
}

} // namespace kelvo::release
