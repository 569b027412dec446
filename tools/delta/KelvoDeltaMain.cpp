// KelvoDelta OLD-ARCHIVE NEW-ARCHIVE OUT.delta: makes the delta that updates
// an installation of the old release to the new one.
#include "DeltaMaker.h"

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc != 4)
    {
        std::cerr << "usage: KelvoDelta OLD-ARCHIVE NEW-ARCHIVE OUT.delta\n"
                     "  Archives are .zip, .tar.gz or .tgz; name the output Kelvo-<from>-to-<to>-Linux.delta.\n";
        return 2;
    }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto target = cwd.getChildFile (argv[3]);
    kelvo::delta::DeltaSummary summary;
    const auto made = kelvo::delta::makeDelta (cwd.getChildFile (argv[1]), cwd.getChildFile (argv[2]), target, summary);

    if (made.failed())
    {
        std::cerr << "KelvoDelta: " << made.getErrorMessage() << "\n";
        return 1;
    }

    std::cout << target.getFileName() << ": " << summary.deltaBytes << " bytes, " << summary.entries << " entries; files: "
              << summary.same << " same, " << summary.patched << " patched, " << summary.diffed << " diffed, " << summary.whole
              << " whole\n";
    return 0;
}
