// KelvoDelta [--threads N] OLD-ARCHIVE NEW-ARCHIVE OUT.delta: makes the delta
// that updates an installation of the old release to the new one.
#include "DeltaMaker.h"

#include <iostream>

// The option is taken only when exactly five arguments are given and N is all digits and above
// zero; "--threads 0" or "--threads -2" leaves five arguments, which fails the count check below
// and prints the usage.
int main (int argc, char* argv[])
{
    kelvo::delta::MakerOptions options;
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.size() == 5 && args[0] == "--threads" && args[1].containsOnly ("0123456789") && args[1].getIntValue() > 0)
    {
        options.threads = args[1].getIntValue();
        args.removeRange (0, 2);
    }

    if (args.size() != 3)
    {
        std::cerr << "usage: KelvoDelta [--threads N] OLD-ARCHIVE NEW-ARCHIVE OUT.delta\n"
                     "  Archives are .zip, .tar.gz or .tgz; name the output Kelvo-<from>-to-<to>-Linux.delta.\n"
                     "  --threads N: make N candidates at a time (default: one per core); the output is the same.\n";
        // Exit status 2 marks wrong arguments, 1 a delta that couldn't be made, and 0 success.
        return 2;
    }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    // All three paths are resolved against the working directory.
    const auto target = cwd.getChildFile (args[2]);
    kelvo::delta::DeltaSummary summary;
    const auto made = kelvo::delta::makeDelta (cwd.getChildFile (args[0]), cwd.getChildFile (args[1]), target, options, summary);

    if (made.failed())
    {
        std::cerr << "KelvoDelta: " << made.getErrorMessage() << "\n";
        return 1;
    }

    // Each new file is counted under exactly one of same, patched, diffed or whole.
    std::cout << target.getFileName() << ": " << summary.deltaBytes << " bytes, " << summary.entries << " entries; files: "
              << summary.same << " same, " << summary.patched << " patched, " << summary.diffed << " diffed, " << summary.whole
              << " whole\n";
    return 0;
}
