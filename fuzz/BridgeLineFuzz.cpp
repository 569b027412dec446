// KelvoMCP's line handling: the input is what arrives on standard input, split
// into lines as the program splits it, with no Kelvo to forward to. Every line
// gets at most one answer, and every answer is one line of JSON.
#include "Bridge.h"
#include "JsonGuard.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // A private, empty settings folder: no endpoint file, so no Kelvo is reached.
    static const auto home = juce::File::createTempFile ("kelvo-fuzz-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    unsetenv ("XDG_CONFIG_HOME");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    std::stringstream in (std::string (reinterpret_cast<const char*> (data), size));
    std::ostringstream out;
    auto* const original = std::cout.rdbuf (out.rdbuf());

    for (std::string line; std::getline (in, line);)
    {
        out.str ({});
        kelvo::assistant::handleLine (line);
        std::cout.flush();

        const auto answer = out.str();

        if (answer.empty())
            continue;

        // One line, ending in its line feed, holding JSON that reads back.
        juce::var parsed;
        if (answer.find ('\n') != answer.size() - 1
            || kelvo::assistant::parseJson (answer.data(), answer.size() - 1, parsed).failed()
            || ! (parsed.isObject() || parsed.isArray()))
        {
            std::cout.rdbuf (original);
            std::cerr << "answer is not one line of JSON: " << answer << "\n";
            std::abort();
        }
    }

    std::cout.rdbuf (original);
    return 0;
}
