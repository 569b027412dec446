// A child program for the tests: runs one engine call in its own process, so a
// test can start it through PATH, symbolic links or another working directory,
// or with a preloaded shim that makes file-system calls fail.
//
//   where                               prints findInstall()
//   install UNPACKED ROOT folder|bundle prints "ok" or the failure message
//   unpack ARCHIVE DESTINATION [MS]     prints "ok" or the failure message; MS
//                                       replaces tar's time limit
//   move FROM TO                        juce::File::moveFileTo; prints "moved" or "failed"

#include <Updater.h>
#include <UnpackTesting.h>

#include <iostream>

using namespace kelvo::updater;

namespace
{
    void print (const juce::Result& result)
    {
        std::cout << (result.wasOk() ? juce::String ("ok") : result.getErrorMessage()) << std::flush;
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
    else if (command == "move" && args.size() == 3)
        std::cout << (juce::File (args[1]).moveFileTo (juce::File (args[2])) ? "moved" : "failed") << std::flush;
    else
        return 2;

    return 0;
}
