// The two programs' own copies of the helpers around system calls, Kelvo
// Patcher's and KelvoMCP's, on one table of cases: each copy does as the table
// says, so that neither can drift from the other.
#include "TempFolder.h"

#include <assistant/SystemCalls.h>
#include <patcher/base/SystemCalls.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace
{
namespace patcher = kelvo::updater;
namespace mcp = kelvo::assistant;

// One copy's functions, as the table calls them.
struct Copy
{
    const char* name;
    std::function<bool (const juce::File&, const juce::File&, const std::string&, mode_t)> writeNewThenRename;
    std::function<std::optional<std::string> (int, size_t)> readAtMost;
    std::function<bool (int, const std::string&)> writeExactly;
};

// Each entry adapts one namespace's functions to the same signatures, passing a std::string as
// data pointer and size, so every test loops over both copies with identical code.
const Copy copies[] {
    { "Kelvo Patcher's",
      [] (const juce::File& temporary, const juce::File& target, const std::string& bytes, mode_t mode)
      { return patcher::writeNewThenRename (temporary, target, bytes.data(), bytes.size(), mode); },
      [] (int fd, size_t limit) { return patcher::readAtMost (fd, limit); },
      [] (int fd, const std::string& bytes) { return patcher::writeExactly (fd, bytes.data(), bytes.size()); } },
    { "KelvoMCP's",
      [] (const juce::File& temporary, const juce::File& target, const std::string& bytes, mode_t mode)
      { return mcp::writeNewThenRename (temporary, target, bytes.data(), bytes.size(), mode); },
      [] (int fd, size_t limit) { return mcp::readAtMost (fd, limit); },
      [] (int fd, const std::string& bytes) { return mcp::writeExactly (fd, bytes.data(), bytes.size()); } },
};

// Letters a to z in a cycle of 26 whose phase moves by one every 251 bytes: at i = 251 the letter
// is 'q' where the plain cycle would give 'p', so bytes from a wrong offset seldom match the
// expected ones.
std::string pattern (size_t size)
{
    std::string bytes (size, '\0');

    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char> ('a' + (i * 7 + i / 251) % 26);

    return bytes;
}

mode_t modeOf (const juce::File& file)
{
    struct stat info {};
    // lstat, so a link reports its own mode rather than its target's; 07777 keeps the permission
    // and special bits, and a missing file gives 0.
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Sets the umask for the life of one case.
struct ScopedUmask
{
    // umask answers the mask it replaces, which the destructor puts back so later cases and tests
    // see the process's usual mask.
    explicit ScopedUmask (mode_t mask) : previous (::umask (mask)) {}
    ~ScopedUmask() { ::umask (previous); }
    mode_t previous;
};

TEST (SystemCallsCopies, WriteNewThenRenameDoesAsTheTableSaysInBothCopies)
{
    // What stands at the two names before the call, and what the call leaves.
    enum class Before { nothing, oldFile, linkAtTarget, fileAtTemporary, linkAtTemporary, folderAtTarget, noFolder };

    // mode is what the call is asked for, umask is set around it, and modeAfter is checked only
    // when succeeds; for example 0666 under umask 027 is expected as 0666 & ~027 = 0640.
    struct Case { const char* what; Before before; mode_t mode, umask; bool succeeds; mode_t modeAfter; };
    // The owner row expects 0600 although 0600 & ~0277 would be 0400, so both copies must keep
    // owner read and write whatever the umask; the two failing rows check only the result, the
    // temporary name and elsewhere.txt.
    const Case cases[] {
        { "a new file",                                      Before::nothing,         0600, 022,  true,  0600 },
        { "over an old file",                                Before::oldFile,         0644, 022,  true,  0644 },
        { "the umask takes what it takes from others",       Before::nothing,         0666, 027,  true,  0640 },
        { "the owner keeps reading and writing",             Before::nothing,         0600, 0277, true,  0600 },
        { "a link at the target is replaced, not followed",  Before::linkAtTarget,    0600, 022,  true,  0600 },
        { "a file left at the temporary name goes first",    Before::fileAtTemporary, 0600, 022,  true,  0600 },
        { "a link at the temporary name is not followed",    Before::linkAtTemporary, 0600, 022,  true,  0600 },
        { "a folder at the target: fails, nothing is left",  Before::folderAtTarget,  0600, 022,  false, 0 },
        { "no folder to write in: fails",                    Before::noFolder,        0600, 022,  false, 0 },
    };

    for (const auto& copy : copies)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (copy.name) + ": " + c.what);
            kelvo::test::TempFolder folder;
            // For noFolder the target's parent is a child of the folder that is never created.
            const auto place = c.before == Before::noFolder ? folder / "missing" : folder.dir;
            const auto target = place.getChildFile ("settings.json");
            const auto temporary = place.getChildFile (".settings.json.new");
            // Every link the cases make points here; its unchanged text after the call shows that
            // no link was followed.
            const auto elsewhere = folder / "elsewhere.txt";
            ASSERT_TRUE (elsewhere.replaceWithText ("not to be touched"));

            switch (c.before)
            {
                case Before::oldFile:         ASSERT_TRUE (target.replaceWithText ("old")); break;
                // createSymbolicLink puts a link at its argument, pointing to elsewhere.
                case Before::linkAtTarget:    ASSERT_TRUE (elsewhere.createSymbolicLink (target, true)); break;
                case Before::fileAtTemporary: ASSERT_TRUE (temporary.replaceWithText ("a leftover")); break;
                case Before::linkAtTemporary: ASSERT_TRUE (elsewhere.createSymbolicLink (temporary, true)); break;
                // Creating target/inside makes target a folder, which renaming a file onto cannot
                // replace.
                case Before::folderAtTarget:  ASSERT_TRUE (target.getChildFile ("inside").create().wasOk()); break;
                case Before::nothing:
                case Before::noFolder:        break;
            }

            const auto bytes = pattern (10000);
            // The immediately invoked lambda limits the umask to the call itself; it is restored
            // before any check or ASSERT can leave the case.
            const auto written = [&] { ScopedUmask mask (c.umask); return copy.writeNewThenRename (temporary, target, bytes, c.mode); }();

            EXPECT_EQ (written, c.succeeds);
            // isSymbolicLink is checked too, since exists() on a link left at the temporary name
            // is answered from what it points to.
            EXPECT_FALSE (temporary.exists() || temporary.isSymbolicLink()) << "the temporary file is gone either way";
            EXPECT_EQ (elsewhere.loadFileAsString(), "not to be touched");

            if (c.succeeds)
            {
                EXPECT_FALSE (target.isSymbolicLink());
                EXPECT_EQ (target.loadFileAsString().toStdString(), bytes);
                EXPECT_EQ (modeOf (target), c.modeAfter);
            }
        }
    }
}

TEST (SystemCallsCopies, ReadAtMostAndWriteExactlyDoAsTheTableSaysInBothCopies)
{
    struct Case { size_t fileBytes, limit; };
    // Sizes around 4096 and 65536 with limits below, at and above them; the expected text is
    // bytes.substr(0, limit), so {4097, 4096} wants the first 4096 bytes, {100, 65537} the whole
    // file, and {1, 0} an empty but present result.
    const Case cases[] { { 0, 10 },        { 1, 0 },          { 1, 1 },         { 100, 65537 },
                         { 4095, 4096 },   { 4096, 4096 },    { 4097, 4096 },   { 4097, 4098 },
                         { 70000, 65536 }, { 70000, 65537 },  { 300000, 1000000 } };

    for (const auto& copy : copies)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (copy.name) + ": " + std::to_string (c.fileBytes) + " bytes, limit "
                          + std::to_string (c.limit));
            kelvo::test::TempFolder folder;
            const auto file = folder / "data";
            const auto bytes = pattern (c.fileBytes);

            {
                // Written through KelvoMCP's FileDescriptor and read back through Kelvo Patcher's,
                // whichever copy is under test; the block ends out's scope before the file is
                // reopened.
                mcp::FileDescriptor out (::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                ASSERT_TRUE (out.isOpen());
                EXPECT_TRUE (copy.writeExactly (out.get(), bytes));
            }

            patcher::FileDescriptor in (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE (in.isOpen());
            const auto read = copy.readAtMost (in.get(), c.limit);
            ASSERT_TRUE (read.has_value());
            EXPECT_EQ (*read, bytes.substr (0, c.limit));
        }

        SCOPED_TRACE (copy.name);
        // Descriptor -1 makes the underlying call fail, which each copy must report rather than
        // answer an empty read or a success.
        EXPECT_FALSE (copy.readAtMost (-1, 10).has_value()) << "a read error is no bytes";
        EXPECT_FALSE (copy.writeExactly (-1, "x")) << "a write error is false";
    }
}

} // namespace
