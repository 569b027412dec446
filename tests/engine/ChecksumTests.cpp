#include "ReleaseHost.h"

#include <Updater.h>

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

using namespace kelvo::updater;
using namespace kelvo::test;

// verify hashes the file in large blocks; files that end just before, on and
// just after the usual block sizes must give the same digest as JUCE's own
// SHA-256 of the whole content, and a single changed last byte must not match.
TEST (Verify, DigestIsRightForFilesAroundBlockBoundaries)
{
    TempFolder files;
    const auto file = files.dir.getChildFile ("Kelvo-Linux.zip");

    const size_t sizes[] = { 0, 1, 63, 64, 65, 65535, 65536, 65537,
                             1048575, 1048576, 1048577, 3 * 1048576 + 17 };

    for (const auto size : sizes)
    {
        SCOPED_TRACE (juce::String ((juce::int64) size).toStdString() + " bytes");

        juce::MemoryBlock data (size);
        juce::Random ((juce::int64) size + 1).fillBitsRandomly (data.getData(), data.getSize());
        // replaceWithData deletes the file when given no data.
        EXPECT_TRUE (size == 0 ? file.deleteFile() && file.create().wasOk()
                               : file.replaceWithData (data.getData(), data.getSize()));
        EXPECT_EQ (file.getSize(), (juce::int64) size);

        if (file.getSize() != (juce::int64) size)
            continue;

        Release release;
        release.size = (juce::int64) size;
        release.sha256 = juce::SHA256 (data).toHexString();
        EXPECT_TRUE (verify (release, file).wasOk());

        if (size == 0)
            continue;

        static_cast<char*> (data.getData())[size - 1] ^= 1;
        EXPECT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
        EXPECT_EQ (verify (release, file).getErrorMessage(), "The download doesn't match GitHub's checksum. Try again.");
    }
}
