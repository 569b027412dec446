// Times one engine call on prepared data and prints the seconds it took.
//
//   kelvo_install_bench unpack ARCHIVE DESTINATION
//   kelvo_install_bench install UNPACKED INSTALL_ROOT

#include <Installation.h>
#include <Updater.h>

#include <chrono>
#include <iostream>

using namespace kelvo::updater;

int main (int argc, char* argv[])
{
    const juce::StringArray args (argv + 1, argc - 1);

    if (args.size() != 3 || (args[0] != "unpack" && args[0] != "install"))
    {
        std::cerr << "usage: kelvo_install_bench unpack ARCHIVE DESTINATION | install UNPACKED INSTALL_ROOT\n";
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    const auto result = args[0] == "unpack" ? unpack (juce::File (args[1]), juce::File (args[2]))
                                            : install (juce::File (args[1]), juce::File (args[2]), Layout::folder);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    if (result.failed())
    {
        std::cerr << result.getErrorMessage() << "\n";
        return 1;
    }

    std::cout << took.count() << "\n";
    return 0;
}
