// Zip entries whose names or link targets could harm JUCE's file code: each
// is refused with a reason before any juce::File sees it, and nothing outside
// the destination changes.
#include "HostileData.h"
#include "InstallHelpers.h"

using namespace kelvo::updater;
using namespace kelvo::test;

namespace
{
    // Looks up a stored hostile archive by name through hostileInput under "unzip"; the copied
    // cases copy it before use.
    juce::File hostile (const char* name) { return hostileInput ("unzip", name); }

    // A zip with one link entry "l" whose declared size, in the central
    // directory, is about 4 GiB while the stored target is one byte.
    juce::File linkDeclaringFourGiB (const TempFolder& box)
    {
        // make_zip.py builds a one-link archive, whose bytes are then patched in memory and
        // written back over the file.
        const auto archive = makeZip (box / "archives/big-link.zip", { "link=l=x" });
        juce::MemoryBlock bytes;
        archive.loadFileAsData (bytes);
        auto* data = static_cast<unsigned char*> (bytes.getData());

        // Each ZIP central directory header starts with "PK\1\2", and bytes 24 to 27 after it hold
        // the entry's uncompressed size. Setting all four to 0xff declares 0xFFFFFFFF bytes. The
        // bound i + 28 < size keeps every index inside the buffer.
        for (size_t i = 0; i + 28 < bytes.getSize(); ++i)
            if (data[i] == 'P' && data[i + 1] == 'K' && data[i + 2] == 1 && data[i + 3] == 2)
                for (size_t field = i + 24; field < i + 28; ++field)
                    data[field] = 0xff;

        archive.replaceWithData (bytes.getData(), bytes.getSize());
        return archive;
    }

    // Builds a name of `count` components: count - 1 folders "d/" and a final "f". For example,
    // levels (3) gives "d/d/f", and a count of 1 or less gives just "f".
    juce::String levels (int count)
    {
        juce::String name;
        for (int i = 1; i < count; ++i)
            name << "d/";
        return name + "f";
    }
}

TEST (HostileNames, EntriesAreRefusedBeforeTheyAreUnpacked)
{
    // Four 201-byte parts plus 220 bytes make a name of exactly 1024 bytes, the longest accepted.
    // One more byte ("z") makes it too long.
    const auto fourParts = juce::String::repeatedString ("x", 200) + "/";
    const auto longestName = fourParts + fourParts + fourParts + fourParts + juce::String::repeatedString ("y", 220);
    const auto nameTooLong = "Couldn't unpack: Entry 1 has a name that is too long";
    const auto control = "Couldn't unpack: Entry 1 has a control character in its name";
    const auto notUtf8 = "Couldn't unpack: Entry 1 has a name that isn't valid UTF-8";

    // Each case pairs an archive maker, called with the case's own TempFolder, with the exact
    // probe output expected: an error message or "ok".
    struct Case { const char* what; std::function<juce::File (const TempFolder&)> archive; juce::String expected; };
    const auto made = [] (juce::StringArray entries)
    {
        // The entry specs are captured by value, so the maker still holds them when the loop calls
        // it.
        return [entries] (const TempFolder& box) { return makeZip (box / "archives/made.zip", entries); };
    };
    // The fixture is copied into the case's folder, creating archives/ first, so the listing taken
    // before unpacking includes it.
    const auto copied = [] (const char* name)
    {
        return [name] (const TempFolder& box)
        {
            const auto copy = box / "archives/copy.zip";
            copy.getParentDirectory().createDirectory();
            hostile (name).copyFileTo (copy);
            return copy;
        };
    };

    const Case cases[] {
        // Archives whose names or links would crash, overrun a buffer or hang JUCE's unpacking.
        { "name of thousands of levels", copied ("name-thousands-of-levels.zip"), notUtf8 },
        { "name that is not UTF-8", copied ("name-invalid-utf8.zip"), notUtf8 },
        { "name that gave a negative size", copied ("name-invalid-utf8-short.zip"), notUtf8 },
        { "name that is not UTF-8, unminimised", copied ("name-invalid-utf8-long.zip"), notUtf8 },
        { "name that took seconds to resolve", copied ("name-slow-to-resolve.zip"), notUtf8 },
        { "link declaring 4 GiB with a control character in its name", copied ("link-declares-4GiB.zip"), control },
        // Names at and beyond each bound.
        { "C0 control", made ({ "file=a\x01" "b=x" }), control },
        { "escape", made ({ "file=\x1b[2J=x" }), control },
        { "DEL", made ({ "file=a\x7f=x" }), control },
        { "C1 control", made ({ juce::String::fromUTF8 ("file=a\xc2\x85=x") }), control },
        { "second entry refused, the first stays", made ({ "file=first.txt=1", "file=tab\t.txt=2" }),
          "Couldn't unpack: Entry 2 has a control character in its name" },
        { "non-ASCII letters", made ({ juce::String::fromUTF8 ("file=caf\xc3\xa9/\xe2\x99\xab.txt=x") }), "ok" },
        { "64 levels", made ({ "file=" + levels (64) + "=x" }), "ok" },
        { "65 levels", made ({ "file=" + levels (65) + "=x" }), nameTooLong },
        { "65 levels with backslashes", made ({ "file=" + levels (65).replaceCharacter ('/', '\\') + "=x" }), nameTooLong },
        { "1024 bytes", made ({ "file=" + longestName + "=x" }), "ok" },
        { "1025 bytes", made ({ "file=" + longestName + "z=x" }), nameTooLong },
        // Link targets: PATH_MAX bytes with the terminating NUL.
        { "link target of 4095 bytes", made ({ "link=l=" + juce::String::repeatedString ("t", 4095) }), "ok" },
        { "link target of 4096 bytes", made ({ "link=l=" + juce::String::repeatedString ("t", 4096) }),
          "Couldn't unpack: Entry l is a link with an unusable target" },
        { "link declaring 4 GiB", linkDeclaringFourGiB, "Couldn't unpack: Entry l is a link with an unusable target" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Every case runs in a fresh folder holding a victim file and an outside folder. After the
        // probe, everything except dest, the archive included, must match the listing taken
        // before.
        TempFolder box;
        write (box / "victim.txt", "victim");
        write (box / "outside/keep.txt", "keep");
        const auto archive = c.archive (box);
        const auto before = listing (box.dir);

        // In a child process with a time limit, so that a hang fails the case.
        EXPECT_EQ (probe ({}, { "unpack", archive.getFullPathName(), (box / "dest").getFullPathName() }), c.expected);
        // listingWithout drops every path starting with "dest", so anything written there,
        // including a partial result, is ignored.
        EXPECT_EQ (before, listingWithout (box.dir, "dest"));
    }
}

TEST (HostileNames, WhatIsUnpackedBeforeARefusedEntryStays)
{
    TempFolder box;
    const auto dest = box / "dest";
    // Runs unpack in-process and ignores its result. first.txt was written before entry 2 was
    // refused and is kept, and dest holds nothing else.
    unpack (makeZip (box / "r.zip", { "file=first.txt=1", "file=tab\t.txt=2" }), dest);

    EXPECT_EQ (dest.getChildFile ("first.txt").loadFileAsString(), "1");
    EXPECT_EQ (dest.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}
