// Reaches an inner piece of the installation, unpackWithTarLimit, through UnpackTesting.h.
// A child program for the tests: runs one engine call in its own process, so a
// test can start it through PATH, symbolic links or another working directory,
// or with a preloaded shim that makes file-system calls fail.
//
//   where                               prints findInstall()
//   install UNPACKED ROOT folder|bundle prints "ok" or the failure message
//   unpack ARCHIVE DESTINATION [MS]     prints "ok" or the failure message; MS
//                                       replaces tar's time limit
//   move FROM TO                        juce::File::moveFileTo; prints "moved" or "failed"
//   cleanup ROOT folder|bundle          cleanUpOldFiles; prints "done"
//   delta DELTA ROOT UNPACKED           applyDelta; prints "ok", or "stops: " or
//                                       "falls back: " and the failure message

#include <Delta.h>
#include <Installation.h>
#include <UnpackTesting.h>

#include <iostream>

using namespace kelvo::updater;

namespace
{
    void print (const juce::Result& result)
    {
        std::cout << (result.wasOk() ? juce::String ("ok") : result.getErrorMessage()) << std::flush;
    }

    void print (const DeltaOutcome& outcome)
    {
        if (outcome.succeeded())
            std::cout << "ok" << std::flush;
        else
            std::cout << (stopsTheUpdate (outcome.failure) ? "stops: " : "falls back: ") << outcome.message << std::flush;
    }
}

int main (int argc, char* argv[])
{
    const juce::StringArray args (argv + 1, argc - 1);
    const auto command = args[0];

    if (command == "where" && args.size() == 1)
        std::cout << findInstall().getFullPathName() << std::flush;
    else if (command == "install" && args.size() == 4)
        print (install (juce::File (args[1]), juce::File (args[2]), args[3] == "bundle" ? Layout::macBundle : Layout::folder));
    else if (command == "unpack" && args.size() == 3)
        print (unpack (juce::File (args[1]), juce::File (args[2])));
    else if (command == "unpack" && args.size() == 4)
        print (unpackWithTarLimit (juce::File (args[1]), juce::File (args[2]), args[3].getIntValue()));
    else if (command == "cleanup" && args.size() == 3)
    {
        cleanUpOldFiles (juce::File (args[1]), args[2] == "bundle" ? Layout::macBundle : Layout::folder);
        std::cout << "done" << std::flush;
    }
    else if (command == "delta" && args.size() == 4)
        print (applyDelta (juce::File (args[1]), juce::File (args[2]), juce::File (args[3]), {}));
    else if (command == "move" && args.size() == 3)
        std::cout << (juce::File (args[1]).moveFileTo (juce::File (args[2])) ? "moved" : "failed") << std::flush;
    else
        return 2;

    return 0;
}
